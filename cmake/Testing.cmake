# talvorn_test(<target> SOURCES ... LIBS ...): one GoogleTest executable, its tests registered
# with CTest one by one. Tests run with their own folder as working directory.
# The fuzz build (TALVORN_FUZZ) carries only the libraries and their fuzz targets.
function(talvorn_test target)
  if(TALVORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()
