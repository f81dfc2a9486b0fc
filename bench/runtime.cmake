# The runtime install from a loopback release server, and the verification of an installed runtime.
if(TARGET talvorn_game AND TARGET talvorn_test_support)
  talvorn_benchmark(runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp
    LIBS talvorn::game talvorn_test_support)
endif()
