# preflight: the update checks with 50 installed hub mods against a hub with 100 ms of latency
# (their time beside one hub request alone; the target is 15 latencies), and the warm check of
# the installed files of 20 hub mods of 3 containers of 200 MiB (target: under 50 ms) beside a
# plain stat of the same 60 files.
if(TARGET talvorn_preflight AND TARGET talvorn_test_support)
  talvorn_benchmark(preflight SOURCES ${CMAKE_CURRENT_LIST_DIR}/preflight_bench.cpp
    LIBS talvorn::preflight talvorn_test_support)
endif()
