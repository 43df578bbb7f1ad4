#!/usr/bin/env bash
# Starts the real application with the module in a fresh per-user plugin folder, checks that the
# log lists the module as loaded without a load failure, stops it with SIGINT and checks that it
# exits cleanly without leaks.
# Usage: app_check.sh <obs executable> <quorvel.so>
set -euo pipefail
obs_app=$1
module=$2
[ -x "$obs_app" ] || { echo "app check: no obs executable at '$obs_app'" >&2; exit 1; }
[ -f "$module" ] || { echo "app check: no module at '$module'" >&2; exit 1; }

work=$(mktemp -d)
obs_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$obs_pid" ] && kill -KILL "$obs_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "app check: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "---- application log ----" >&2
    cat "$log" >&2
  fi
  exit 1
}

# A display of our own only when none is given.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 191 240); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        sleep 0.1
      done
      if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
        export DISPLAY=":$n"
        break
      fi
      xvfb_pid=""
    fi
  done
  [ -n "$xvfb_pid" ] || fail "no free display for Xvfb"
fi

export XDG_CONFIG_HOME="$work/config"
config="$XDG_CONFIG_HOME/obs-studio"
mkdir -p "$config/plugins/quorvel/bin/64bit" "$config/plugins/quorvel/data"
cp "$module" "$config/plugins/quorvel/bin/64bit/quorvel.so"
cat >"$config/global.ini" <<'EOF'
[General]
FirstRun=true
LastVersion=486539266
ConfirmOnExit=false
EnableAutoUpdates=false
EOF

cd "$work"
"$obs_app" --multi --disable-updater --disable-missing-files-check >"$work/stdout.txt" 2>&1 &
obs_pid=$!

log=""
for _ in $(seq 600); do
  kill -0 "$obs_pid" 2>/dev/null || break
  log=$(ls "$config/logs/"*.txt 2>/dev/null | head -n 1 || true)
  # Up once the default scene collection is loaded.
  if [ -n "$log" ] && grep -q "==== Startup complete" "$log" && grep -q "Switched to scene" "$log"; then
    break
  fi
  sleep 0.1
done
[ -n "$log" ] || { cat "$work/stdout.txt" >&2; fail "the application wrote no log"; }
grep -q "==== Startup complete" "$log" && grep -q "Switched to scene" "$log" ||
  fail "the application did not finish starting"

# The module's file is listed among the loaded modules, and nothing failed to load.
sed -n '/Loaded Modules:/,/^[^ ]*-----/p' "$log" | grep -q "quorvel.so" || fail "quorvel.so is not among the loaded modules"
if grep -i "quorvel" "$log" | grep -qiE "fail|error|not loaded"; then
  fail "the log reports a problem loading the module"
fi
registered=$(grep -c "\[Quorvel\] CPU, GPU Quorvel, Posterizer Vantrel, and Entropy Stretch filters registered" "$log" || true)
[ "$registered" = 1 ] || fail "the registration line appears $registered times, not once"

# Let it run a moment: interrupted while still setting up, the application itself may not stop.
sleep 1
kill -0 "$obs_pid" 2>/dev/null || fail "the application stopped by itself"
kill -INT "$obs_pid"
status=0
for _ in $(seq 300); do
  kill -0 "$obs_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$obs_pid" 2>/dev/null; then
  fail "the application did not stop after SIGINT"
fi
wait "$obs_pid" || status=$?
obs_pid=""
[ "$status" -eq 0 ] || fail "the application exited with status $status"
grep -q "Number of memory leaks: 0" "$log" || fail "the application reported memory leaks"
echo "app check: module loaded, clean exit, no leaks"
