# Compresses one file as Debian installs man pages and changelogs:
#   cmake -DGZIP=... -DINPUT=file -DOUTPUT=file.gz -P gzip_file.cmake
# -n leaves the name and the time out of the header, so the same text always
# gives the same file.
foreach(required GZIP INPUT OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "gzip_file.cmake: ${required} is not set")
  endif()
endforeach()
execute_process(COMMAND ${GZIP} -9nc ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE gzip_status ERROR_VARIABLE gzip_error)
if(NOT gzip_status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed for ${INPUT}: ${gzip_error}")
endif()
