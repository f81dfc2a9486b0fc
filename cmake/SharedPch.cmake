# Precompiled headers shared by many targets (TALVORN_SHARED_PCH, clang only). Most of a source's
# compile time under the sanitizers goes to parsing the standard library, fmt, nlohmann-json and
# GoogleTest; a header precompiled once per kind of target spares each source that parse. One
# per set of options: the application's libraries, the format libraries' tests, and the
# application's tests (the coverage hooks of a fuzz build and the optimisation differ). Each donor
# is an object library with the options of its kind; the targets that take its header are built
# after it.

set(TALVORN_LIBRARY_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <span> <string> <string_view> <thread> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)

if(TALVORN_SHARED_PCH)
  add_library(talvorn_library_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  target_link_libraries(talvorn_library_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json
    tl::expected)
  target_precompile_headers(talvorn_library_pch PRIVATE ${TALVORN_LIBRARY_PCH_HEADERS})

  # Two for the tests: the format libraries' tests, and the application's (TALVORN_APP_TEST_OPTIONS).
  foreach(donor talvorn_test_pch talvorn_app_test_pch)
    add_library(${donor} OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock fmt::fmt
      nlohmann_json::nlohmann_json tl::expected)
    talvorn_test_code(${donor})
    target_precompile_headers(${donor} PRIVATE ${TALVORN_TEST_PCH_HEADERS})
  endforeach()
  target_compile_options(talvorn_app_test_pch PRIVATE ${TALVORN_APP_TEST_OPTIONS})
endif()

# talvorn_library_pch(<target>): gives one of the application's libraries (C++ sources only)
# the libraries' precompiled header.
function(talvorn_library_pch target)
  if(TALVORN_SHARED_PCH)
    target_precompile_headers(${target} REUSE_FROM talvorn_library_pch)
  endif()
endfunction()
