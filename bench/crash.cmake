# crash: keeping the session log of a crash from a 1 GiB game log (the bytes read beside the
# 4 MiB + 68 KiB budget, the time beside a plain copy of the log's tail), and crash_dismiss while
# a scan records 500 crash folders (its waits beside crash_dismiss alone), the report bundle of
# a 1 GiB dump (its peak RSS and time beside reading the dump alone), and crash_list over 25 known
# crashes warm (beside reading crash_reports.json alone).
if(TARGET talvorn_crash AND TARGET talvorn_test_support)
  talvorn_benchmark(crash SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_bench.cpp
    LIBS talvorn::crash talvorn_test_support talvorn_minidump_writer)
endif()
