# Compile options shared by every launcher source, and the record of them that
# build/link-launcher reads, so that the per-build entry source is compiled
# exactly like the rest.
set(LAUNCHER_CXX_OPTIONS -O2 -fno-exceptions -fno-rtti -fno-stack-protector
    -fno-threadsafe-statics -municode -Wall -Wextra)
set(LAUNCHER_DEFINITIONS UNICODE _UNICODE WIN32_LEAN_AND_MEAN)

function(launcher_compile_options target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${LAUNCHER_CXX_OPTIONS}>)
  target_compile_definitions(${target} PRIVATE ${LAUNCHER_DEFINITIONS})
endfunction()

list(TRANSFORM LAUNCHER_DEFINITIONS PREPEND -D OUTPUT_VARIABLE _defs)
string(REPLACE ";" " " _flags "${LAUNCHER_CXX_OPTIONS};${_defs}")
file(WRITE ${CMAKE_BINARY_DIR}/launcher-cxxflags.txt "${_flags}\n")
