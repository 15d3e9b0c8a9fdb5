# zstd's decoder, built from the pinned upstream sources that scripts/setup
# unpacks into .deps/zstd. Optimised: decoding is the hot path of every start.
set(ZSTD_SOURCE_DIR ${CMAKE_SOURCE_DIR}/.deps/zstd CACHE PATH "zstd upstream sources")
if(NOT EXISTS ${ZSTD_SOURCE_DIR}/lib/zstd.h)
  message(FATAL_ERROR "zstd sources not found in ${ZSTD_SOURCE_DIR}: run ./scripts/setup")
endif()
set(ZSTD_LIB ${ZSTD_SOURCE_DIR}/lib)
add_library(zstd_decoder STATIC
  ${ZSTD_LIB}/common/entropy_common.c
  ${ZSTD_LIB}/common/error_private.c
  ${ZSTD_LIB}/common/fse_decompress.c
  ${ZSTD_LIB}/common/xxhash.c
  ${ZSTD_LIB}/common/zstd_common.c
  ${ZSTD_LIB}/decompress/huf_decompress.c
  ${ZSTD_LIB}/decompress/zstd_ddict.c
  ${ZSTD_LIB}/decompress/zstd_decompress.c
  ${ZSTD_LIB}/decompress/zstd_decompress_block.c)
target_include_directories(zstd_decoder PUBLIC ${ZSTD_LIB})
target_compile_definitions(zstd_decoder PRIVATE
  NDEBUG ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE ZSTD_DISABLE_ASM ZSTD_STRIP_ERROR_STRINGS)
target_compile_options(zstd_decoder PRIVATE -O3 -fno-stack-protector)
