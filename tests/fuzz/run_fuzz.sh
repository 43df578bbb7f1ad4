#!/usr/bin/env bash
# Replays the saved regression inputs of a fuzz target, then fuzzes for a bounded time.
# Usage: run_fuzz.sh FUZZER REGRESSION_DIR SECONDS
set -euo pipefail
fuzzer=$1
regressions=$2
seconds=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"

shopt -s nullglob
saved=("$regressions"/*)
if [ ${#saved[@]} -gt 0 ]; then
  echo "replaying ${#saved[@]} regression inputs"
  "$fuzzer" -rss_limit_mb=4096 "${saved[@]}"
  cp "${saved[@]}" "$work/corpus/"
fi

# A new failing input is left in the build folder so it can be added to the regressions. Inputs may
# be long from the start: one call sequence with its settings and frames takes hundreds of bytes.
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=2048 -len_control=0 -seed=1 \
  -print_final_stats=1 -artifact_prefix="$PWD/" "$work/corpus"
