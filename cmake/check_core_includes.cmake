# Checks that the toolkit-free core includes nothing of the program entries,
# of Qt or of the Windows API, so that both windows and the flasher can keep
# sharing it. Run as a test:
#   cmake -DSOURCE_DIR=<tree> -P check_core_includes.cmake
#
# Per-OS backend files (*_posix.cpp, *_win32.cpp) are the one place a core
# folder talks to its system, so they may include the system's headers; they
# still may not reach into app/ or Qt.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "give -DSOURCE_DIR=<source tree>")
endif()

set(core_folders main_form protocol flasher image_file)
set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
set(program_or_toolkit "^(app|sim)/|^Qt?[A-Z]")
set(windows_api "^[Ww][Ii][Nn][Dd][Oo][Ww][Ss]\\.[Hh]$")

set(violations "")
foreach(folder IN LISTS core_folders)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    string(REGEX MATCH "_(posix|win32)\\.cpp$" backend "${source}")
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "${include_line}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "${include_line}.*" "\\1" header "${line}")
      if(header MATCHES "${program_or_toolkit}" OR (NOT backend AND header MATCHES "${windows_api}"))
        string(APPEND violations "  ${source}: ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "The core includes what it must not (app/, sim/, Qt, windows.h):\n${violations}")
endif()
message(STATUS "The core includes nothing of app/, sim/, Qt or windows.h")
