# Test-only support for the bundle tests: zstd's compressor (the decoder side
# comes from zstd_decoder, which launcher_core links) and a helper that builds
# record streams, frames and blobs in memory.
set(ZSTD_COMPRESS_LIB ${ZSTD_SOURCE_DIR}/lib)
file(GLOB ZSTD_COMPRESS_SOURCES ${ZSTD_COMPRESS_LIB}/compress/*.c)
add_library(zstd_test_compressor STATIC
  ${ZSTD_COMPRESS_SOURCES}
  ${ZSTD_COMPRESS_LIB}/common/debug.c
  ${ZSTD_COMPRESS_LIB}/common/pool.c
  ${ZSTD_COMPRESS_LIB}/common/threading.c)
target_compile_definitions(zstd_test_compressor PRIVATE NDEBUG ZSTD_NO_TRACE ZSTD_STRIP_ERROR_STRINGS)
target_compile_options(zstd_test_compressor PRIVATE -O2)
target_link_libraries(zstd_test_compressor PUBLIC zstd_decoder)

add_library(bundle_test_blob STATIC ${CMAKE_SOURCE_DIR}/tests/bundle/test_blob.cpp)
target_include_directories(bundle_test_blob PUBLIC ${CMAKE_SOURCE_DIR}/tests/bundle)
target_link_libraries(bundle_test_blob PUBLIC zstd_test_compressor)

target_link_libraries(unit_tests PRIVATE bundle_test_blob)
