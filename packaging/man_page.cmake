# Writes a program's man page with help2man from its own --help (and, for
# programs with commands, each command's --help), so the page can never say
# other than the program does. Run as a build step:
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DNAME="one line" -DVERSION=X.Y.Z
#         [-DCOMMANDS="a;b"] -DOUTPUT=page.1 -P man_page.cmake
# writes page.1, and page.1.gz to install.
foreach(required HELP2MAN GZIP PROGRAM NAME VERSION OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "man_page.cmake: ${required} is not set")
  endif()
endforeach()

# The program's own --version when it has one; the project's version when
# it does not, so the page still builds.
execute_process(COMMAND ${PROGRAM} --version
  RESULT_VARIABLE version_status OUTPUT_VARIABLE version_text ERROR_QUIET)
# Only its first line: help2man adds the rest of --version's text to the
# page, where it would say the description a second time.
if(NOT version_status EQUAL 0 OR version_text STREQUAL "")
  get_filename_component(program_name ${PROGRAM} NAME_WE)
  set(version_options "--version-string=${program_name} ${VERSION}")
else()
  string(REGEX REPLACE "\n.*" "" version_line "${version_text}")
  set(version_options "--version-string=${version_line}")
endif()

# Each command's help goes into the page as it is printed, in its own
# subsection: man's formatting must not reflow the option tables.
set(include_options "")
if(COMMANDS)
  set(include_file ${OUTPUT}.include)
  set(include_options --include=${include_file})
  file(WRITE ${include_file} "[COMMANDS]\n")
  foreach(command IN LISTS COMMANDS)
    execute_process(COMMAND ${PROGRAM} ${command} --help
      RESULT_VARIABLE help_status OUTPUT_VARIABLE help_text ERROR_VARIABLE help_error)
    if(NOT help_status EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${help_status}): ${help_error}")
    endif()
    # roff: a backslash is \e, a hyphen that belongs to an option is \-, and a
    # line may not start with a control character.
    string(REPLACE "\\" "\\e" help_text "${help_text}")
    string(REPLACE "-" "\\-" help_text "${help_text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help_text "${help_text}")
    # At the left margin: the help is written for 80 columns, and the page
    # indent would push its longer lines past them.
    file(APPEND ${include_file} ".SS ${command}\n.in 0\n.nf\n${help_text}.fi\n.in\n")
  endforeach()
endif()

# The window's help names its buttons in Chinese: help2man runs the program
# and keeps its text only in a UTF-8 locale (in "C" every such character
# becomes '?'). C.UTF-8 is built into Debian's C library.
execute_process(COMMAND ${HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr --section=1
    "--name=${NAME}" ${version_options} ${include_options} --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "help2man failed for ${PROGRAM}: ${error}")
endif()

set(INPUT ${OUTPUT})
set(OUTPUT ${OUTPUT}.gz)
include(${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake)
