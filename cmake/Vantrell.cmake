# vantrell_add_tests(<name> DIR <folder> LIBS <libs...>)
# Builds every *.cpp of <folder> into one GoogleTest program and registers its tests with CTest.
# Fixtures live beside the tests; VANTRELL_TEST_FIXTURES points at the folder.
function(vantrell_add_tests name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VANTRELL_TEST_FIXTURES="${ARG_DIR}/fixtures")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
