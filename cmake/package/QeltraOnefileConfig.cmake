# find_package(QeltraOnefile CONFIG REQUIRED): single-file Windows
# executables from a CMake build.
#
#   QeltraOnefile_BUNDLE       the packer for the host CMake runs on
#                              (bin/bundle on Linux x86-64, bin/bundle.exe on
#                              Windows); set QELTRA_ONEFILE_BUNDLE to use another
#   QeltraOnefile_INCLUDE_DIR  the folder of onefile_app.h
#   QeltraOnefile::kit         interface target: onefile_app.h on the include path
#
#   qeltra_onefile_add_executable(<name> MAIN <dll target>
#       [FILES file...] [DIRECTORIES dir...] [CONSOLE] [CACHE] [ICON file.ico]
#       [PRODUCT text] [VERSION x.y.z] [OUTPUT_NAME base] [OPTIONS packer options...])
#     A target <name>, built by default, that stages the DLL, the DLLs it links
#     (TARGET_RUNTIME_DLLS), FILES at the top and each of DIRECTORIES as a
#     folder of its name ("dir/" puts its contents at the top, as install()
#     does) into a folder, and packs it into <OUTPUT_NAME or name>.exe in the
#     current binary folder (a folder per configuration with multi-config
#     generators). It packs again only when an input or an option changed;
#     a file added to or removed from DIRECTORIES is seen at the next build.
#     The target's property QELTRA_ONEFILE_OUTPUT holds the executable's path.
#     A name that another executable of the folder has, without regard to
#     case (prog and Prog: one file on Windows), is refused at configuration.
#     PRODUCT defaults to the output name; VERSION to the packer's 1.0.0.
#
#   qeltra_onefile_kit_library(<dll name> FROM <executable target>
#       MAIN_SOURCE file [ENTRY MAIN|MAIN_UTF8|WMAIN])
#     A DLL <dll name>.dll that runs the program of <executable target> in
#     the launcher: the file that defines main is compiled once more with main
#     renamed (nothing else sees that definition, so neither the program's
#     other files nor the build's own checks change), its other sources are
#     compiled with the program's settings, its libraries are linked, and
#     run_code calls the renamed main through onefile_app.h. Build the
#     program's code as a static or object library that the executable links,
#     and nothing but the file with main is compiled twice. ENTRY: how the
#     arguments arrive (onefile_app.h): MAIN (ANSI code page, the default),
#     MAIN_UTF8, or WMAIN for a program with wmain.
#
# Both need a build for 64-bit Windows: the mingw-w64 cross toolchain on
# Linux, MSVC (x64) or MinGW on Windows. The packer runs on the build host.
if(CMAKE_VERSION VERSION_LESS 3.21)
  set(QeltraOnefile_FOUND FALSE)
  set(QeltraOnefile_NOT_FOUND_MESSAGE "QeltraOnefile needs CMake 3.21 or later (this is ${CMAKE_VERSION})")
  return()
endif()
cmake_policy(PUSH)
cmake_policy(VERSION 3.21)

get_filename_component(_qeltra_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(QeltraOnefile_INCLUDE_DIR "${_qeltra_onefile_prefix}/include")

# The packer of this host: each is one static file built for x86-64.
if(QELTRA_ONEFILE_BUNDLE)
  set(QeltraOnefile_BUNDLE "${QELTRA_ONEFILE_BUNDLE}")
elseif(CMAKE_HOST_WIN32)
  set(QeltraOnefile_BUNDLE "${_qeltra_onefile_prefix}/bin/bundle.exe")
elseif(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QeltraOnefile_BUNDLE "${_qeltra_onefile_prefix}/bin/bundle")
else()
  set(QeltraOnefile_BUNDLE "")
endif()
if(NOT QeltraOnefile_BUNDLE OR NOT EXISTS "${QeltraOnefile_BUNDLE}" OR NOT EXISTS "${QeltraOnefile_INCLUDE_DIR}/onefile_app.h")
  file(GLOB _qeltra_onefile_packers "${_qeltra_onefile_prefix}/bin/bundle*")
  set(QeltraOnefile_FOUND FALSE)
  set(QeltraOnefile_NOT_FOUND_MESSAGE
      "no packer for this host (${CMAKE_HOST_SYSTEM_NAME} ${CMAKE_HOST_SYSTEM_PROCESSOR}) in ${_qeltra_onefile_prefix}: "
      "it has '${_qeltra_onefile_packers}'. Install the archive for this host (bin/bundle for Linux x86-64, "
      "bin/bundle.exe for Windows), or set QELTRA_ONEFILE_BUNDLE to the packer's path.")
  unset(_qeltra_onefile_packers)
  cmake_policy(POP)
  return()
endif()

if(NOT TARGET QeltraOnefile::kit)
  add_library(QeltraOnefile::kit INTERFACE IMPORTED)
  set_target_properties(QeltraOnefile::kit PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${QeltraOnefile_INCLUDE_DIR}")
endif()

# A fatal error unless this build makes 64-bit Windows code; `what` names the caller.
function(_qeltra_onefile_require_win64 what)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    message(FATAL_ERROR "${what}: this build makes code for ${CMAKE_SYSTEM_NAME} (${CMAKE_SIZEOF_VOID_P}-byte "
            "pointers), and the launcher loads 64-bit Windows DLLs only. Configure with a toolchain for 64-bit "
            "Windows: on Linux the mingw-w64 cross compilers (x86_64-w64-mingw32-gcc), on Windows MSVC x64 "
            "or MinGW-w64.")
  endif()
endfunction()

# Windows names files without regard to case: prog.exe and Prog.exe in one
# folder are one file there, and whichever is written last replaces the
# other. Run once every target is known (the end of the top folder's
# configuration): each packed executable against every executable of the
# project and every other packed one written into the same folder.
function(_qeltra_onefile_check_names)
  get_property(packed GLOBAL PROPERTY _QELTRA_ONEFILE_OUTPUTS)
  set(outputs "")
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type "${target}" TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(folder "${target}" RUNTIME_OUTPUT_DIRECTORY)
      if(NOT folder)
        get_target_property(folder "${target}" BINARY_DIR)
      endif()
      set(base "${target}")
      foreach(property OUTPUT_NAME RUNTIME_OUTPUT_NAME)
        get_target_property(value "${target}" ${property})
        if(value)
          set(base "${value}")
        endif()
      endforeach()
      get_target_property(suffix "${target}" SUFFIX)
      if(NOT suffix)
        set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
      endif()
      # A folder or name known only at build time is not compared.
      if(NOT "${folder}/${base}" MATCHES "\\$<")
        list(APPEND outputs "the executable of target '${target}'|${folder}/${base}${suffix}")
      endif()
    endforeach()
  endwhile()
  foreach(entry IN LISTS packed)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 label)
    list(GET entry 1 path)
    string(TOLOWER "${path}" lower)
    foreach(other IN LISTS outputs packed)
      string(REPLACE "|" ";" other "${other}")
      list(GET other 0 other_label)
      list(GET other 1 other_path)
      string(TOLOWER "${other_path}" other_lower)
      if(lower STREQUAL other_lower AND NOT other_label STREQUAL label)
        get_filename_component(folder "${path}" DIRECTORY)
        get_filename_component(file "${path}" NAME)
        get_filename_component(other_file "${other_path}" NAME)
        message(FATAL_ERROR "qeltra_onefile_add_executable: ${label} is '${file}' in ${folder}, and ${other_label} "
                "is '${other_file}' there: on Windows, which compares file names without regard to case, they "
                "are one file. Give the packed executable another name (OUTPUT_NAME).")
      endif()
    endforeach()
  endforeach()
endfunction()

function(qeltra_onefile_add_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE;CACHE" "MAIN;ICON;PRODUCT;VERSION;OUTPUT_NAME"
                        "FILES;DIRECTORIES;OPTIONS")
  set(what "qeltra_onefile_add_executable(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${what}: unknown arguments '${arg_UNPARSED_ARGUMENTS}'")
  endif()
  if(NOT arg_MAIN)
    message(FATAL_ERROR "${what}: MAIN <dll target> is required: the target of the DLL that exports run_code")
  endif()
  if(NOT TARGET "${arg_MAIN}")
    message(FATAL_ERROR "${what}: MAIN '${arg_MAIN}' is not a target; define it first, with add_library(${arg_MAIN} SHARED ...)")
  endif()
  get_target_property(type "${arg_MAIN}" TYPE)
  if(NOT type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "${what}: MAIN '${arg_MAIN}' is a ${type}, not a DLL: add_library(${arg_MAIN} SHARED ...)")
  endif()
  get_target_property(imported "${arg_MAIN}" IMPORTED)
  if(NOT imported)
    _qeltra_onefile_require_win64("${what}")
  endif()

  set(output_name "${name}")
  if(arg_OUTPUT_NAME)
    string(REGEX REPLACE "\\.[eE][xX][eE]$" "" output_name "${arg_OUTPUT_NAME}")
  endif()
  set(product "${output_name}")
  if(arg_PRODUCT)
    set(product "${arg_PRODUCT}")
  endif()
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(per_config "")
  if(multi_config)
    set(per_config "/$<CONFIG>")
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.onefile")
  set(stage "${work}${per_config}/app")
  set(out "${CMAKE_CURRENT_BINARY_DIR}${per_config}/${output_name}.exe")

  # What is staged, and what the staging depends on. Relative paths are the
  # current source folder's; generator expressions are taken as they are.
  set(copy "$<TARGET_FILE:${arg_MAIN}>")
  if(NOT imported)
    list(APPEND copy "$<TARGET_RUNTIME_DLLS:${arg_MAIN}>")
  endif()
  set(depends "${arg_MAIN}" "$<TARGET_FILE:${arg_MAIN}>" "${QeltraOnefile_BUNDLE}")
  foreach(file IN LISTS arg_FILES)
    if(NOT file MATCHES "^\\$<")
      get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(APPEND copy "${file}")
    list(APPEND depends "${file}")
  endforeach()
  set(folders "")
  foreach(dir IN LISTS arg_DIRECTORIES)
    set(contents_only FALSE)
    if(dir MATCHES "/$")
      set(contents_only TRUE)
    endif()
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "${what}: DIRECTORIES '${dir}' is not a folder")
    endif()
    # Checked again at every build: a file added or removed re-runs the
    # configuration, which gives the packing its new inputs.
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    list(APPEND depends ${found})
    if(contents_only)
      list(APPEND folders COMMAND "${CMAKE_COMMAND}" -E copy_directory "${dir}" "${stage}")
    else()
      get_filename_component(base "${dir}" NAME)
      list(APPEND folders COMMAND "${CMAKE_COMMAND}" -E copy_directory "${dir}" "${stage}/${base}")
    endif()
  endforeach()

  set(options --product "${product}")
  if(arg_VERSION)
    list(APPEND options --version "${arg_VERSION}")
  endif()
  if(arg_ICON)
    get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options --icon "${icon}")
    list(APPEND depends "${icon}")
  endif()
  if(arg_CONSOLE)
    list(APPEND options --console)
  endif()
  if(arg_CACHE)
    list(APPEND options --cache)
  endif()
  list(APPEND options ${arg_OPTIONS})
  # The options as a file that changes only when they do: a generator that
  # does not track command lines (Makefiles) packs again then too.
  file(CONFIGURE OUTPUT "${work}/options.txt" CONTENT "${options}\n" @ONLY)
  list(APPEND depends "${work}/options.txt")

  # Staged anew each time, so a file dropped from the inputs is gone too.
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${stage}"
    COMMAND "${CMAKE_COMMAND}" -E copy ${copy} "${stage}"
    ${folders}
    COMMAND "${QeltraOnefile_BUNDLE}" exe --app "${stage}" --main "$<TARGET_FILE_NAME:${arg_MAIN}>"
            ${options} --out "${out}"
    DEPENDS ${depends}
    COMMENT "Packing ${output_name}.exe"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name} ALL DEPENDS "${out}")
  set_property(GLOBAL APPEND PROPERTY _QELTRA_ONEFILE_OUTPUTS
               "the packed executable of target '${name}'|${CMAKE_CURRENT_BINARY_DIR}/${output_name}.exe")
  get_property(checking GLOBAL PROPERTY _QELTRA_ONEFILE_CHECKING)
  if(NOT checking)
    set_property(GLOBAL PROPERTY _QELTRA_ONEFILE_CHECKING TRUE)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _qeltra_onefile_check_names)
  endif()
  set_target_properties(${name} PROPERTIES QELTRA_ONEFILE_OUTPUT "${out}")
endfunction()

function(qeltra_onefile_kit_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FROM;MAIN_SOURCE;ENTRY" "")
  set(what "qeltra_onefile_kit_library(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${what}: unknown arguments '${arg_UNPARSED_ARGUMENTS}'")
  endif()
  if(NOT arg_FROM OR NOT TARGET "${arg_FROM}")
    message(FATAL_ERROR "${what}: FROM <executable target> is required: the program's add_executable(), defined first")
  endif()
  get_target_property(type "${arg_FROM}" TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "${what}: FROM '${arg_FROM}' is a ${type}, not an executable")
  endif()
  if(NOT arg_MAIN_SOURCE)
    message(FATAL_ERROR "${what}: MAIN_SOURCE <file> is required: the source of ${arg_FROM} that defines main")
  endif()
  _qeltra_onefile_require_win64("${what}")
  if(NOT arg_ENTRY)
    set(arg_ENTRY MAIN)
  endif()
  if(arg_ENTRY STREQUAL "MAIN" OR arg_ENTRY STREQUAL "MAIN_UTF8")
    set(rename "main=app_main")
    set(entry "ONEFILE_${arg_ENTRY}(app_main)")
  elseif(arg_ENTRY STREQUAL "WMAIN")
    set(rename "wmain=app_wmain")
    set(entry "ONEFILE_WMAIN(app_wmain)")
  else()
    message(FATAL_ERROR "${what}: ENTRY must be MAIN, MAIN_UTF8 or WMAIN, not '${arg_ENTRY}'")
  endif()

  # The program's sources as absolute paths, the one with main apart.
  get_target_property(sources "${arg_FROM}" SOURCES)
  get_target_property(source_dir "${arg_FROM}" SOURCE_DIR)
  get_target_property(binary_dir "${arg_FROM}" BINARY_DIR)
  get_filename_component(main_source "${arg_MAIN_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(others "")
  set(found FALSE)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${source}")
      if(EXISTS "${source_dir}/${source}")
        set(source "${source_dir}/${source}")
      else()
        set(source "${binary_dir}/${source}")
      endif()
    endif()
    if(source STREQUAL main_source)
      set(found TRUE)
    else()
      list(APPEND others "${source}")
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${what}: MAIN_SOURCE '${main_source}' is not among the sources of ${arg_FROM}")
  endif()

  # run_code, in the language of the file with main (its main has that
  # language's linkage).
  if(main_source MATCHES "\\.[cC]$" AND NOT main_source MATCHES "\\.C$")
    set(extension c)
  else()
    set(extension cpp)
  endif()
  set(run_code "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.kit/run_code.${extension}")
  file(CONFIGURE OUTPUT "${run_code}" CONTENT
       "/* Generated by qeltra_onefile_kit_library: run_code runs the main of ${arg_FROM}. */\n#include \"onefile_app.h\"\n${entry}\n"
       @ONLY)

  add_library(${name}_main OBJECT "${main_source}")
  target_compile_definitions(${name}_main PRIVATE "${rename}")
  add_library(${name} SHARED ${others} $<TARGET_OBJECTS:${name}_main> "${run_code}")
  # The program's settings, its libraries' usage requirements included.
  foreach(target ${name}_main ${name})
    target_include_directories(${target} PRIVATE "$<TARGET_PROPERTY:${arg_FROM},INCLUDE_DIRECTORIES>")
    target_compile_definitions(${target} PRIVATE "$<TARGET_PROPERTY:${arg_FROM},COMPILE_DEFINITIONS>")
    target_compile_options(${target} PRIVATE "$<TARGET_PROPERTY:${arg_FROM},COMPILE_OPTIONS>")
    foreach(property C_STANDARD C_STANDARD_REQUIRED C_EXTENSIONS CXX_STANDARD CXX_STANDARD_REQUIRED CXX_EXTENSIONS
                     MSVC_RUNTIME_LIBRARY)
      get_target_property(value "${arg_FROM}" ${property})
      if(NOT value STREQUAL "value-NOTFOUND")
        set_target_properties(${target} PROPERTIES ${property} "${value}")
      endif()
    endforeach()
  endforeach()
  target_link_libraries(${name} PRIVATE "$<TARGET_PROPERTY:${arg_FROM},LINK_LIBRARIES>" QeltraOnefile::kit)
  # <name>.dll, with MinGW's C and C++ run times inside: the launcher finds
  # DLLs only beside the main one and in the system folder.
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(MINGW)
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()

cmake_policy(POP)
