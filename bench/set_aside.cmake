# The unsupported-mod scan and the set-aside and restore runs.
if(TARGET talvorn_game)
  talvorn_benchmark(set_aside SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_aside_bench.cpp LIBS talvorn::game)
endif()
