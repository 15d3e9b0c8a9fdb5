# All of zstd (compressor with its worker threads, and decoder), built from the
# pinned sources in .deps/zstd for a packer that carries its own: the static
# Linux packer and the Windows one.
set(ZSTD_SOURCE_DIR ${CMAKE_SOURCE_DIR}/.deps/zstd CACHE PATH "zstd upstream sources")
if(NOT EXISTS ${ZSTD_SOURCE_DIR}/lib/zstd.h)
  message(FATAL_ERROR "zstd sources not found in ${ZSTD_SOURCE_DIR}: run ./scripts/setup")
endif()
file(GLOB _zstd_sources ${ZSTD_SOURCE_DIR}/lib/common/*.c ${ZSTD_SOURCE_DIR}/lib/compress/*.c
     ${ZSTD_SOURCE_DIR}/lib/decompress/*.c)
add_library(zstd_full STATIC ${_zstd_sources})
target_include_directories(zstd_full PUBLIC ${ZSTD_SOURCE_DIR}/lib)
target_compile_definitions(zstd_full PRIVATE NDEBUG ZSTD_MULTITHREAD ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE
                           ZSTD_DISABLE_ASM)
target_compile_options(zstd_full PRIVATE -O3)
find_package(Threads REQUIRED)
target_link_libraries(zstd_full PUBLIC Threads::Threads)
