# talvorn_test_code(<target>): code that exists only for the tests (test executables, fakes,
# test encoders) goes without the fuzzer's coverage hooks in a fuzz build (TALVORN_FUZZ): they
# would only slow the tests down.
function(talvorn_test_code target)
  if(TALVORN_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# The headers that the parsing of a test source mostly goes to. Test executables of five sources
# or more parse them once, into a precompiled header. With clang under the sanitizers it saves
# each source about 3 s of its 5 to 30 s and takes about 8 s to build (measured on the encoding,
# encoder and variant tests), so smaller executables gain nothing by it.
set(TALVORN_TEST_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <string> <thread> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp> <gtest/gtest.h> <gmock/gmock.h>)
set(TALVORN_TEST_PCH_MIN_SOURCES 5)

# talvorn_test(<target> SOURCES ... LIBS ...): one GoogleTest executable, its tests registered
# with CTest one by one. Tests run with their own folder as working directory.
function(talvorn_test target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  talvorn_test_code(${target})
  list(LENGTH T_SOURCES source_count)
  if(source_count GREATER_EQUAL TALVORN_TEST_PCH_MIN_SOURCES)
    target_precompile_headers(${target} PRIVATE ${TALVORN_TEST_PCH_HEADERS})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()
