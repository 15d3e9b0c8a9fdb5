# The test application the end-to-end tests run inside launchers: testapp.dll
# (the library with run_code), helper.dll (which it imports), plugin.dll
# (which it loads by name), and decoys of the same names built to lie
# elsewhere. The folder to pack is laid out in out/win/testapps/bundle; the
# tests pack it and link their launchers themselves.
set(TESTAPP_DIR ${CMAKE_BINARY_DIR}/testapps)
set(TESTAPP_SRC ${CMAKE_SOURCE_DIR}/tests/apps)

function(testapp_library target name source dir)
  add_library(${target} SHARED ${TESTAPP_SRC}/${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} PREFIX "" SUFFIX ".dll"
    RUNTIME_OUTPUT_DIRECTORY ${TESTAPP_DIR}/${dir} ARCHIVE_OUTPUT_DIRECTORY ${TESTAPP_DIR}/lib/${target})
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE ${ARGN})
  target_compile_options(${target} PRIVATE -O2 -Wall)
  target_link_options(${target} PRIVATE -static -s)
endfunction()

testapp_library(testapp_helper helper helper.cpp bin)
testapp_library(testapp_plugin plugin plugin.cpp bin)
testapp_library(testapp testapp testapp.cpp bin)
# ADVAPI32 for --folder-sddl.
target_link_libraries(testapp PRIVATE testapp_helper advapi32)
testapp_library(testapp_decoy_helper helper helper.cpp decoy "HELPER_TAG=L\"decoy\"")
testapp_library(testapp_decoy_plugin plugin plugin.cpp decoy "PLUGIN_TAG=L\"decoy\"")

add_custom_command(
  OUTPUT ${TESTAPP_DIR}/bundle/testapp.dll
  COMMAND /usr/bin/python3 ${TESTAPP_SRC}/make_folder.py ${TESTAPP_DIR}/bundle
          $<TARGET_FILE:testapp> $<TARGET_FILE:testapp_helper> $<TARGET_FILE:testapp_plugin>
  DEPENDS ${TESTAPP_SRC}/make_folder.py testapp testapp_helper testapp_plugin
  COMMENT "Laying out the test application's folder")
add_custom_target(testapp_folder ALL
  DEPENDS ${TESTAPP_DIR}/bundle/testapp.dll testapp_decoy_helper testapp_decoy_plugin)

# The application kit's three ways of running a program's main, each as the
# main DLL of a folder of its own (out/win/testapps/kit_*/), compiled as C
# with warnings as errors.
foreach(variant acp utf8 wide)
  string(TOUPPER ${variant} upper)
  add_library(kit_${variant} SHARED ${TESTAPP_SRC}/kitapp.c)
  set_target_properties(kit_${variant} PROPERTIES OUTPUT_NAME kit_${variant} PREFIX "" SUFFIX ".dll"
    RUNTIME_OUTPUT_DIRECTORY ${TESTAPP_DIR}/kit_${variant} ARCHIVE_OUTPUT_DIRECTORY ${TESTAPP_DIR}/lib/kit_${variant})
  target_compile_definitions(kit_${variant} PRIVATE KIT_${upper})
  target_include_directories(kit_${variant} PRIVATE ${CMAKE_SOURCE_DIR}/sdk)
  target_compile_options(kit_${variant} PRIVATE -O2 -Wall -Wextra -Werror)
  target_link_options(kit_${variant} PRIVATE -static -s)
endforeach()

# What a C program sees through its own C library (tests/apps/viewapp.c):
# out/win/testapps/view_msvcrt/viewapp.dll against msvcrt (mingw-w64's
# default), view_ucrt/viewapp.dll against the UCRT, and the same program
# plain, testapps/view_plain/viewapp.exe. This GCC has no -mcrtdll: the UCRT
# build takes the driver's own specs with msvcrt swapped for the UCRT.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs OUTPUT_VARIABLE VIEW_SPECS)
string(REPLACE "-lmsvcrt" "-lucrt" VIEW_SPECS "${VIEW_SPECS}")
file(WRITE ${TESTAPP_DIR}/ucrt.specs "${VIEW_SPECS}")
foreach(variant msvcrt ucrt plain)
  if(variant STREQUAL "plain")
    add_executable(view_${variant} ${TESTAPP_SRC}/viewapp.c)
    target_compile_definitions(view_${variant} PRIVATE VIEW_PLAIN)
    target_link_options(view_${variant} PRIVATE -municode)
    set_target_properties(view_${variant} PROPERTIES SUFFIX ".exe")
  else()
    add_library(view_${variant} SHARED ${TESTAPP_SRC}/viewapp.c)
    set_target_properties(view_${variant} PROPERTIES PREFIX "" SUFFIX ".dll"
      ARCHIVE_OUTPUT_DIRECTORY ${TESTAPP_DIR}/lib/view_${variant})
  endif()
  set_target_properties(view_${variant} PROPERTIES OUTPUT_NAME viewapp
    RUNTIME_OUTPUT_DIRECTORY ${TESTAPP_DIR}/view_${variant})
  target_include_directories(view_${variant} PRIVATE ${CMAKE_SOURCE_DIR}/sdk)
  target_compile_options(view_${variant} PRIVATE -O2 -Wall -Wextra -Werror)
  target_link_libraries(view_${variant} PRIVATE shell32)
  target_link_options(view_${variant} PRIVATE -static -s)
endforeach()
target_compile_definitions(view_ucrt PRIVATE _UCRT)
target_link_options(view_ucrt PRIVATE -specs=${TESTAPP_DIR}/ucrt.specs)

# A run_code library that lists the modules of its own process and of the
# Parent's (tests/e2e/test_loaded_modules.py): KERNEL32 alone and no C
# library, so what else a process holds is the launcher's doing.
add_library(modulesapp SHARED ${TESTAPP_SRC}/modulesapp.c)
set_target_properties(modulesapp PROPERTIES OUTPUT_NAME modulesapp PREFIX "" SUFFIX ".dll"
  RUNTIME_OUTPUT_DIRECTORY ${TESTAPP_DIR}/modules ARCHIVE_OUTPUT_DIRECTORY ${TESTAPP_DIR}/lib/modules)
target_compile_options(modulesapp PRIVATE -O2 -Wall -Wextra -Werror -ffreestanding)
target_link_options(modulesapp PRIVATE -nostdlib -Wl,--entry,DllEntry -s)
target_link_libraries(modulesapp PRIVATE kernel32 gcc)

# An application with a window, for the splash tests (tests/e2e/test_splash.py):
# out/win/testapps/windowapp/windowapp.dll, built against the kit header.
add_library(windowapp SHARED ${TESTAPP_SRC}/windowapp.c)
set_target_properties(windowapp PROPERTIES PREFIX "" SUFFIX ".dll"
  RUNTIME_OUTPUT_DIRECTORY ${TESTAPP_DIR}/windowapp ARCHIVE_OUTPUT_DIRECTORY ${TESTAPP_DIR}/lib/windowapp)
target_compile_definitions(windowapp PRIVATE UNICODE _UNICODE)
target_include_directories(windowapp PRIVATE ${CMAKE_SOURCE_DIR}/sdk)
target_compile_options(windowapp PRIVATE -O2 -Wall -Wextra -Werror)
target_link_options(windowapp PRIVATE -static -s)
