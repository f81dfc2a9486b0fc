# talvorn_test_code(<target>): code that exists only for the tests (test executables, fakes,
# test encoders) goes without the fuzzer's coverage hooks in a fuzz build (TALVORN_FUZZ): they
# would only slow the tests down.
function(talvorn_test_code target)
  if(TALVORN_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# talvorn_test(<target> SOURCES ... LIBS ...): one GoogleTest executable, its tests registered
# with CTest one by one. Tests run with their own folder as working directory.
function(talvorn_test target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  talvorn_test_code(${target})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()
