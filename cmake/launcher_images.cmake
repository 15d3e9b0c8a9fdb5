# The launcher images that the packer writes executables from: each variant
# linked once by build/record-launcher-images (which fails the build when the
# recorded places do not account for every difference between two links), and
# the icons drawn for the two products that have their own, and what the
# generic icon of any other product shares in every size.
set(LAUNCHER_IMAGES_DIR ${CMAKE_BINARY_DIR}/launcher-images)
set(_variants default-gui default-console cached-gui cached-console shell-gui default-gui-splash cached-gui-splash)
list(TRANSFORM _variants PREPEND ${LAUNCHER_IMAGES_DIR}/ OUTPUT_VARIABLE _images)
list(TRANSFORM _images APPEND .img)
add_custom_command(
  OUTPUT ${_images}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/build/record-launcher-images
          --out-dir ${LAUNCHER_IMAGES_DIR} --build-dir ${CMAKE_BINARY_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/build/record-launcher-images ${CMAKE_SOURCE_DIR}/build/link-launcher
          ${CMAKE_SOURCE_DIR}/build/launcher.ld ${CMAKE_SOURCE_DIR}/build/pe-fixup
          ${CMAKE_SOURCE_DIR}/build/build_config.h ${CMAKE_SOURCE_DIR}/build/launcher_slots.h
          ${CMAKE_SOURCE_DIR}/build/launcher_slots.py ${CMAKE_SOURCE_DIR}/build/pe_headers.py
          ${CMAKE_SOURCE_DIR}/launcher/main.cpp
          ${CMAKE_SOURCE_DIR}/launcher/shell_on_demand.cpp ${CMAKE_SOURCE_DIR}/launcher/own_split.cpp
          ${CMAKE_SOURCE_DIR}/launcher/show/splash_record.h
          launcher_core launcher_core_show runtime_core runtime_crt zstd_decoder
  COMMENT "Recording the launcher images")
set(_icons)
foreach(_product Halvaren Morrowquill)
  string(TOLOWER ${_product} _dir)
  foreach(_n 1 2 3 4 5 6 7)
    list(APPEND _icons ${LAUNCHER_IMAGES_DIR}/${_dir}/icon${_n}.png)
  endforeach()
  add_custom_command(
    OUTPUT ${LAUNCHER_IMAGES_DIR}/${_dir}/icon1.png ${LAUNCHER_IMAGES_DIR}/${_dir}/icon2.png
           ${LAUNCHER_IMAGES_DIR}/${_dir}/icon3.png ${LAUNCHER_IMAGES_DIR}/${_dir}/icon4.png
           ${LAUNCHER_IMAGES_DIR}/${_dir}/icon5.png ${LAUNCHER_IMAGES_DIR}/${_dir}/icon6.png
           ${LAUNCHER_IMAGES_DIR}/${_dir}/icon7.png
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/build/resources/make-resources
            --out-dir ${LAUNCHER_IMAGES_DIR}/${_dir} --product ${_product}
    DEPENDS ${CMAKE_SOURCE_DIR}/build/resources/make-resources
    COMMENT "Drawing the icons of ${_product}")
endforeach()
add_custom_command(
  OUTPUT ${LAUNCHER_IMAGES_DIR}/icon-tables.bin
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/build/resources/record-icon-tables
          ${LAUNCHER_IMAGES_DIR}/icon-tables.bin
  DEPENDS ${CMAKE_SOURCE_DIR}/build/resources/record-icon-tables ${CMAKE_SOURCE_DIR}/build/resources/make-resources
  COMMENT "Recording the generic icon's tables")
add_custom_target(launcher_images ALL DEPENDS ${_images} ${_icons} ${LAUNCHER_IMAGES_DIR}/icon-tables.bin)
