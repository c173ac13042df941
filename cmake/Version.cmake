# The version text and the source revision are fixed at configure time.
set(QUILLET_VERSION ${PROJECT_VERSION})
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE QUILLET_GIT_SHA
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _git_result)
if(NOT _git_result EQUAL 0 OR QUILLET_GIT_SHA STREQUAL "")
  set(QUILLET_GIT_SHA "0000000")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)
