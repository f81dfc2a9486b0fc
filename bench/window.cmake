# Start-up of the real window under Xvfb: process start to the first answered command, and the
# memory of the launcher with the page shown. Re-runs itself under xvfb-run when no display is set.
if(TARGET talvorn_test_pages)
  talvorn_benchmark(window_startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_startup_bench.cpp
    LIBS talvorn::app talvorn::shell talvorn_test_pages)
endif()
