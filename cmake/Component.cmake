# quillet_component(NAME DIR <dir> [SHARED] [INCLUDE_DIR <dir>]
#                   [OUTPUT_DIRECTORY <dir>] [RPATH <path>] [SUBDIRS ...]
#                   [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# One library per component directory: every *.cpp in DIR except
# *_test.cpp. Tests beside the code (*_test.cpp in DIR) form one test
# executable NAME_test. New files are picked up at the next build.
# SUBDIRS (relative to DIR) belong to the same library and test executable:
# a group of files with a folder of its own that is not a layer of its own.
#
# The library is static unless SHARED is given. Its users include its headers
# relative to INCLUDE_DIR (by default the quillet source root, plus the
# generated headers). DEPS are linked publicly, PRIVATE_DEPS privately.
# OUTPUT_DIRECTORY places a shared library; RPATH is its run-time search
# path, used in the build tree as it is (e.g. $ORIGIN, to find the libraries
# beside it wherever they are copied together).
function(quillet_component name)
  cmake_parse_arguments(C "SHARED" "DIR;INCLUDE_DIR;OUTPUT_DIRECTORY;RPATH"
    "SUBDIRS;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(_globs ${C_DIR}/*.cpp)
  set(_test_globs ${C_DIR}/*_test.cpp)
  foreach(_sub ${C_SUBDIRS})
    list(APPEND _globs ${C_DIR}/${_sub}/*.cpp)
    list(APPEND _test_globs ${C_DIR}/${_sub}/*_test.cpp)
  endforeach()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
  file(GLOB _tests CONFIGURE_DEPENDS ${_test_globs})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(C_SHARED)
    add_library(${name} SHARED ${_srcs})
  else()
    add_library(${name} STATIC ${_srcs})
  endif()
  if(C_INCLUDE_DIR)
    target_include_directories(${name} PUBLIC ${C_INCLUDE_DIR})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/quillet ${CMAKE_BINARY_DIR}/generated)
  endif()
  target_link_libraries(${name} PUBLIC ${C_DEPS})
  if(C_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${C_PRIVATE_DEPS})
  endif()
  if(C_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${C_OUTPUT_DIRECTORY})
  endif()
  if(DEFINED C_RPATH)
    set_target_properties(${name} PROPERTIES
      BUILD_WITH_INSTALL_RPATH ON
      INSTALL_RPATH "${C_RPATH}")
  endif()
  if(_tests)
    quillet_add_test(${name}_test SOURCES ${_tests} LIBS ${name} ${C_TEST_DEPS} LABELS ${C_TEST_LABELS})
  endif()
endfunction()
