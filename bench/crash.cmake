# crash: keeping the session log of a crash from a 1 GiB game log (the bytes read beside the
# 4 MiB + 68 KiB budget, the time beside a plain copy of the log's tail), and crash_dismiss while
# a scan records 500 crash folders (its waits beside crash_dismiss alone).
if(TARGET talvorn_crash AND TARGET talvorn_test_support)
  talvorn_benchmark(crash SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_bench.cpp
    LIBS talvorn::crash talvorn_test_support)
endif()
