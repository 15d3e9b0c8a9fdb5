# The application kit's header (sdk/onefile_app.h) compiles as C and as C++
# with the mingw-w64 compilers, warnings as errors, in the language versions
# and with the definitions applications commonly use.
set(SDK_FLAGS -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I${CMAKE_SOURCE_DIR}/sdk)
foreach(variant "C;c99" "C;c11" "C;c17;-DUNICODE;-D_UNICODE;-DWIN32_LEAN_AND_MEAN"
                "CXX;c++11" "CXX;c++17;-DUNICODE;-D_UNICODE;-DWIN32_LEAN_AND_MEAN" "CXX;c++20")
  list(POP_FRONT variant lang std)
  if(lang STREQUAL "C")
    set(compiler ${CMAKE_C_COMPILER})
    set(as c)
  else()
    set(compiler ${CMAKE_CXX_COMPILER})
    set(as c++)
  endif()
  string(REPLACE "+" "x" suffix "${std}")
  if(variant)
    string(APPEND suffix "_unicode")
  endif()
  add_test(NAME sdk.header_${suffix}
           COMMAND ${compiler} -x ${as} -std=${std} ${variant} ${SDK_FLAGS} ${CMAKE_SOURCE_DIR}/tests/sdk/header_use.c)
endforeach()
