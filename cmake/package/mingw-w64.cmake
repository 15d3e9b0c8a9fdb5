# A toolchain file for 64-bit Windows with the mingw-w64 cross compilers
# (Debian's g++-mingw-w64-x86-64), installed with the package:
#
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/QeltraOnefile/mingw-w64.cmake
#
# Libraries, headers and packages are looked for under the compilers' own
# root only, as cross builds usually do (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE
# ONLY), and under this package's prefix, so find_package(QeltraOnefile)
# needs no CMAKE_PREFIX_PATH. With a toolchain file of your own, add that
# prefix to its CMAKE_FIND_ROOT_PATH as below, or give QeltraOnefile_DIR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
get_filename_component(_qeltra_onefile_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${_qeltra_onefile_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
