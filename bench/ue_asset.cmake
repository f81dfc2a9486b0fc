# ue_asset: a data-table registration edit on a 1 MiB package (parse, decode the rows, change
# one, encode, rebuild) and the throughput of the property codec.
if(TARGET ue_asset)
  talvorn_benchmark(ue_asset SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_asset_bench.cpp LIBS talvorn::ue_asset)
endif()
