# Game detection, the game-location commands and the game-running test.
if(TARGET talvorn_game)
  talvorn_benchmark(game SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_bench.cpp LIBS talvorn::game)
endif()
