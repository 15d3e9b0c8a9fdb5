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
