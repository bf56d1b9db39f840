# Fails when the library's text is larger than the figure in LIMIT_FILE. With SKIP_REASON
# set, says why the figure does not apply to this build and checks nothing.
cmake_minimum_required(VERSION 3.25)
if(SKIP_REASON)
  message("text size check skipped: ${SKIP_REASON}")
  return()
endif()

file(STRINGS ${LIMIT_FILE} lines REGEX "^[0-9]+$")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${LIMIT_FILE} must hold exactly one line with the limit in octets")
endif()
set(limit ${lines})

find_program(SIZE size REQUIRED)
execute_process(COMMAND ${SIZE} --format=berkeley ${LIBRARY}
  OUTPUT_VARIABLE size_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT size_out MATCHES "\n[ \t]*([0-9]+)[ \t]")
  message(FATAL_ERROR "size failed on ${LIBRARY}")
endif()
set(text ${CMAKE_MATCH_1})

if(text GREATER limit)
  math(EXPR over "${text} - ${limit}")
  message(FATAL_ERROR "${LIBRARY} holds ${text} octets of text, ${over} over the limit of "
    "${limit}. Did something the library does not run reach it (docs/architecture.md, "
    "\"What each binary links\")? If the growth is meant, raise the figure in ${LIMIT_FILE} "
    "and say why in the commit.")
endif()
math(EXPR room "${limit} - ${text}")
message(STATUS "${text} octets of text, ${room} under the limit of ${limit}")
