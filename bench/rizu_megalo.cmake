# Validation of a game variant close to the 20480-byte cap.
talvorn_benchmark(rizu_megalo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rizu_megalo_bench.cpp
  LIBS talvorn::rizu_megalo rizu_megalo_builder)
