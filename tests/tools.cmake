# Programs the end-to-end tests drive.
add_executable(spawn ${CMAKE_SOURCE_DIR}/tests/tools/spawn.cpp)
target_compile_definitions(spawn PRIVATE UNICODE _UNICODE)
target_link_options(spawn PRIVATE -static -municode)

# probe.exe is linked like a launcher: the runtime layer, no C library.
add_executable(probe WIN32 ${CMAKE_SOURCE_DIR}/tests/tools/probe.cpp)
target_include_directories(probe PRIVATE ${CMAKE_SOURCE_DIR})
launcher_compile_options(probe)
set_target_properties(probe PROPERTIES LINKER_LANGUAGE CXX)
target_link_options(probe PRIVATE -nostdlib -mwindows -municode -e wWinMainCRTStartup)
target_link_libraries(probe PRIVATE -Wl,--start-group launcher_core runtime_core runtime_crt zstd_decoder -Wl,--end-group kernel32 shell32 gcc)

# Sends real console events to a console launcher (tests of --console).
add_executable(console_event ${CMAKE_SOURCE_DIR}/tests/tools/console_event.cpp)
target_compile_definitions(console_event PRIVATE UNICODE _UNICODE)
target_link_options(console_event PRIVATE -static -municode)

# Changes the security of a cached folder or renames it, as another account
# or program could (tests of what a cached launcher trusts).
add_executable(tamper ${CMAKE_SOURCE_DIR}/tests/tools/tamper.cpp)
target_compile_definitions(tamper PRIVATE UNICODE _UNICODE)
target_link_options(tamper PRIVATE -static -municode)
target_link_libraries(tamper PRIVATE advapi32)

# The launcher's own command-line split against the system's
# CommandLineToArgvW under Wine: the corpus in the tree, then generated
# lines (a bounded count here; more by hand: split_differential.exe CORPUS
# COUNT SEED).
add_executable(split_differential ${CMAKE_SOURCE_DIR}/tests/tools/split_differential.cpp)
target_include_directories(split_differential PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(split_differential PRIVATE runtime_core shell32)
target_link_options(split_differential PRIVATE -static)
add_test(NAME split_differential
         COMMAND split_differential ${CMAKE_SOURCE_DIR}/tests/tools/command_lines.txt 50000 20261218)
set_tests_properties(split_differential PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 300)
