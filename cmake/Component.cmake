# quillet_component(NAME DIR <dir> [DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# One static library per component directory: every *.cpp in DIR except
# *_test.cpp. Tests beside the code (*_test.cpp in DIR) form one test
# executable NAME_test. New files are picked up at the next build.
function(quillet_component name)
  cmake_parse_arguments(C "" "DIR" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${C_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${C_DIR}/*_test.cpp)
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/quillet ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${C_DEPS})
  if(_tests)
    quillet_add_test(${name}_test SOURCES ${_tests} LIBS ${name} ${C_TEST_DEPS} LABELS ${C_TEST_LABELS})
  endif()
endfunction()
