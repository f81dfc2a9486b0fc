# talvorn_test_code(<target>): code that exists only for the tests (test executables, fakes,
# test encoders) goes without the fuzzer's coverage hooks in a fuzz build (TALVORN_FUZZ): they
# would only slow the tests down.
function(talvorn_test_code target)
  if(TALVORN_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# The headers that the parsing of a test source mostly goes to. With clang, every test executable
# takes them from one precompiled header, built once for all of them (the donor target below):
# under the sanitizers a source saves about 3 s of its 5 to 30 s, and the header costs about 8 s
# to build, so one header for every executable pays where one per executable paid only from five
# sources up. Other compilers are stricter about a header built under another target's options,
# so there an executable of five sources or more builds its own.
set(TALVORN_TEST_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <string> <thread> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp> <gtest/gtest.h> <gmock/gmock.h>)
set(TALVORN_TEST_PCH_MIN_SOURCES 5)

# The application's tests (the folders under tests/) run thin code over the libraries: fakes,
# set-up and checks. Optimising that code buys the run nothing and costs the build a third of
# each source's compile time under the sanitizers, so it is compiled without optimisation. The
# libraries they test, and the format libraries' tests with their sweeps and test encoders, keep
# the build's optimisation.
set(TALVORN_APP_TEST_OPTIONS -O0)

# talvorn_app_test_folder(<out>): whether the current folder holds application tests.
function(talvorn_app_test_folder out)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/" at)
  if(at EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# talvorn_test_pch(<target>): gives test code (C++ sources only) the tests' precompiled header
# (its donors are made in SharedPch.cmake, once the packages are found), and application test
# code its options.
function(talvorn_test_pch target)
  talvorn_app_test_folder(app_test)
  if(app_test)
    target_compile_options(${target} PRIVATE ${TALVORN_APP_TEST_OPTIONS})
  endif()
  if(TALVORN_SHARED_PCH)
    if(app_test)
      target_precompile_headers(${target} REUSE_FROM talvorn_app_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM talvorn_test_pch)
    endif()
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources source_count)
  if(source_count GREATER_EQUAL TALVORN_TEST_PCH_MIN_SOURCES)
    target_precompile_headers(${target} PRIVATE ${TALVORN_TEST_PCH_HEADERS})
  endif()
endfunction()

# talvorn_test(<target> SOURCES ... LIBS ...): one GoogleTest executable, its tests registered
# with CTest one by one. Tests run with their own folder as working directory.
function(talvorn_test target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  talvorn_test_code(${target})
  talvorn_test_pch(${target})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()
