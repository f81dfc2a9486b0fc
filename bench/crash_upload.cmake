# crash upload: crash_send_dump of a 1 GiB sparse dump to a loopback hub that discards bodies, the
# sender's peak memory in a child process beside a child that only reads the dump once.
if(TARGET talvorn_crash AND TARGET talvorn_test_support)
  talvorn_benchmark(crash_upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_upload_bench.cpp
    LIBS talvorn::crash talvorn_test_support)
endif()
