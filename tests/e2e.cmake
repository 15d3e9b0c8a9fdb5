# End-to-end tests: pytest files in tests/e2e, each one a CTest test, run by
# Debian's python3 (it sees python3-pytest and python3-pefile).
file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(test_file ${E2E_TESTS})
  get_filename_component(name ${test_file} NAME_WE)
  add_test(NAME e2e.${name}
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${test_file}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e.${name} PROPERTIES
    ENVIRONMENT "ROOT=${CMAKE_SOURCE_DIR};BUILD_WIN=${CMAKE_BINARY_DIR};WINEPREFIX=${CMAKE_SOURCE_DIR}/.wine;WINEDEBUG=-all"
    TIMEOUT 900)
endforeach()
