# The layers and the arrows allowed between them. A library sees only the
# headers of its own folder and of the libraries it links, and when the build
# is configured the table below is checked over every library's link targets
# and every include of its sources: a new arrow back up fails the build with
# a line that names it. Tests, benchmarks and fuzzers are not layers; they
# may reach anything.
#
# Folders as includes name them ("protocol/frames.h", "app/cli/options.h");
# tarnwick_may_use_<folder, / as _> lists what a folder's code may use.
set(tarnwick_may_use_common "")
set(tarnwick_may_use_protocol common)
set(tarnwick_may_use_com_port common)
set(tarnwick_may_use_image_file common protocol)
set(tarnwick_may_use_main_form common protocol com_port image_file)
set(tarnwick_may_use_flasher common protocol com_port image_file)
set(tarnwick_may_use_sim common)
# The flasher's own commands and the per-board run every command shares. Its
# command table (commands.cpp) names the station and the doctor; the station
# runs its boards through board.h, and the doctor needs nothing of app/cli.
# The line's database sits below the station and the line command; the line
# command draws its page with the station's.
set(tarnwick_may_use_line common)
set(tarnwick_may_use_app_cli common protocol com_port image_file flasher app/cli/station app/cli/doctor app/cli/line)
set(tarnwick_may_use_app_cli_station common protocol com_port image_file flasher app/cli line)
set(tarnwick_may_use_app_cli_line common line app/cli/station)
set(tarnwick_may_use_app_cli_doctor common protocol com_port flasher)
set(tarnwick_may_use_app_qt common protocol com_port image_file main_form)
set(tarnwick_may_use_app_win32 common protocol com_port image_file main_form)
set(tarnwick_may_use_app_web common protocol com_port image_file main_form)
# The C library is a face like tarnwick-cli, over the same session and the
# same serial unit.
set(tarnwick_may_use_libtarnwick common protocol com_port image_file flasher)
# The Python module calls the C library alone.
set(tarnwick_may_use_python libtarnwick)

# Makes `target` the library (or one of the libraries) of `folder`: it
# exports that folder's headers alone, as "folder/header.h".
function(tarnwick_layer target folder)
  string(REPLACE "/" "_" key "${folder}")
  if(NOT DEFINED tarnwick_may_use_${key})
    message(FATAL_ERROR "${folder} is no layer of cmake/layering.cmake: add it to the table")
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${key})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
  set_property(GLOBAL APPEND PROPERTY tarnwick_layer_targets ${target})
  set_property(GLOBAL APPEND PROPERTY tarnwick_layer_folders ${folder})
  set_property(GLOBAL PROPERTY tarnwick_layer_of_${target} ${folder})
endfunction()

# The layer folder a header named in an include belongs to, or nothing.
function(tarnwick_layer_of_header out header folders)
  set(found "")
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" length)
    string(LENGTH "${found}" found_length)
    string(FIND "${header}" "${folder}/" at)
    if(at EQUAL 0 AND length GREATER found_length)
      set(found "${folder}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Checks every layer's link targets and includes against the table.
function(tarnwick_check_layers)
  get_property(targets GLOBAL PROPERTY tarnwick_layer_targets)
  get_property(folders GLOBAL PROPERTY tarnwick_layer_folders)
  list(REMOVE_DUPLICATES folders)
  set(problems "")
  foreach(target IN LISTS targets)
    get_property(folder GLOBAL PROPERTY tarnwick_layer_of_${target})
    string(REPLACE "/" "_" key "${folder}")
    set(allowed ${folder} ${tarnwick_may_use_${key}})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      get_property(link_folder GLOBAL PROPERTY tarnwick_layer_of_${link})
      if(link_folder AND NOT link_folder IN_LIST allowed)
        string(APPEND problems "  ${target} (${folder}/) links ${link} (${link_folder}/)\n")
      endif()
    endforeach()
  endforeach()

  set(include_line "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
  foreach(folder IN LISTS folders)
    string(REPLACE "/" "_" key "${folder}")
    set(allowed ${folder} ${tarnwick_may_use_${key}})
    file(GLOB_RECURSE sources RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/${folder}/*.h"
         "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    foreach(source IN LISTS sources)
      # A folder nested in this one is a layer of its own (app/ holds app/cli).
      tarnwick_layer_of_header(owner "${source}" "${folders}")
      if(NOT owner STREQUAL folder)
        continue()
      endif()
      file(STRINGS "${PROJECT_SOURCE_DIR}/${source}" lines REGEX "${include_line}")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "${include_line}.*" "\\1" header "${line}")
        tarnwick_layer_of_header(used "${header}" "${folders}")
        if(used AND NOT used IN_LIST allowed)
          string(APPEND problems "  ${source} includes ${header} (${used}/)\n")
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(problems)
    message(FATAL_ERROR "An arrow the layers do not allow (see cmake/layering.cmake):\n${problems}")
  endif()
endfunction()
