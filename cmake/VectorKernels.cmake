# The hand-vectorised kernels of a library: <dir>/x86/<stage>_<isa>.cpp, each compiled with the
# flags of its instruction set alone, and only on x86-64. The probe (engine/cpu_features.cpp) offers
# each kind of file only on processors that have its whole set.
#   *_sse2.cpp        the x86-64 baseline
#   *_avx2.cpp        AVX2 and FMA
#   *_avx512.cpp      AVX2, FMA and AVX-512 F, DQ, BW, VL
#   *_avx512vbmi.cpp  the above and AVX-512 VBMI
set(QVL_X86_64 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QVL_X86_64 ON)
endif()

function(qvl_add_x86_kernels target dir)
  if(NOT QVL_X86_64)
    return()
  endif()
  set(avx2 -mavx2 -mfma)
  set(avx512 ${avx2} -mavx512f -mavx512dq -mavx512bw -mavx512vl)
  set(avx512vbmi ${avx512} -mavx512vbmi)
  file(GLOB kernels CONFIGURE_DEPENDS ${dir}/x86/*.cpp)
  foreach(source ${kernels})
    get_filename_component(name ${source} NAME_WE)
    if(name MATCHES "_avx512vbmi$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${avx512vbmi}")
    elseif(name MATCHES "_avx512$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${avx512}")
    elseif(name MATCHES "_avx2$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${avx2}")
    elseif(NOT name MATCHES "_sse2$")
      message(FATAL_ERROR "${source}: a kernel file ends in _sse2, _avx2, _avx512 or _avx512vbmi")
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${kernels})
  target_compile_definitions(${target} PRIVATE QVL_X86_KERNELS=1)
endfunction()
