# The Updates view under a flood of "transfer" events: renders per 500 ms sampler tick while ten
# tasks each send 100 events a second, beside a listener that renders per event, in one run. The
# page is measured in jsdom by Vitest (ui/bench); this driver runs it and prints the ratios.
find_program(BENCH_NODE node)
if(BENCH_NODE)
  talvorn_benchmark(updates_view SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_view_bench.cpp)
  target_compile_definitions(bench_updates_view PRIVATE
    TALVORN_NODE="${BENCH_NODE}"
    TALVORN_UI_DIR="${PROJECT_SOURCE_DIR}/ui")
endif()
