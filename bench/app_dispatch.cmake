# Command dispatch: the synchronous route's cost, and the asynchronous route under 100 concurrent
# calls against a loopback site with 100 ms latency.
if(TARGET talvorn_app)
  talvorn_benchmark(app_dispatch
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_dispatch_bench.cpp
    LIBS talvorn::app)
endif()
