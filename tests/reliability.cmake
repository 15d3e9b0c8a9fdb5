# The reliability suite's Windows-side harness: the launcher's UnpackBundle run
# over damaged blobs, one process per case. Linked like the launcher.
add_executable(unpack_case WIN32 ${CMAKE_SOURCE_DIR}/tests/reliability/unpack_case.cpp)
target_include_directories(unpack_case PRIVATE ${CMAKE_SOURCE_DIR})
launcher_compile_options(unpack_case)
set_target_properties(unpack_case PROPERTIES LINKER_LANGUAGE CXX)
target_link_options(unpack_case PRIVATE -nostdlib -mwindows -municode -e wWinMainCRTStartup)
target_link_libraries(unpack_case PRIVATE -Wl,--start-group launcher_core runtime_core runtime_crt zstd_decoder -Wl,--end-group kernel32 shell32 gcc)
