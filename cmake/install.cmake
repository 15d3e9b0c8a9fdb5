# What `cmake --install` lays out from a packer build (BUNDLE_STANDALONE):
#
#   bin/bundle or bin/bundle.exe        the packer of this build's host
#   include/onefile_app.h               the application kit
#   lib/cmake/QeltraOnefile/            find_package(QeltraOnefile CONFIG)
#   share/QeltraOnefile/                a mingw-w64 toolchain file that finds the
#                                       package, and the kit's recipe for autotools
#
# The header and the package files are the same from either build, so the
# Linux and the Windows packer builds install into one prefix side by side:
# scripts/release installs both into dist/qeltra-onefile, and each alone
# into its archive. The package picks the packer of the host it runs on.
include(CMakePackageConfigHelpers)
set(QELTRA_ONEFILE_CMAKE_DIR lib/cmake/QeltraOnefile)
install(TARGETS bundle_tool RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/sdk/onefile_app.h DESTINATION include)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/package/mingw-w64.cmake ${CMAKE_SOURCE_DIR}/sdk/onefile_app.mk
        DESTINATION share/QeltraOnefile)
# The packer carries no compiler, so the version does not depend on the
# consumer's architecture.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QeltraOnefileConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/package/QeltraOnefileConfig.cmake
              ${CMAKE_BINARY_DIR}/QeltraOnefileConfigVersion.cmake
        DESTINATION ${QELTRA_ONEFILE_CMAKE_DIR})
