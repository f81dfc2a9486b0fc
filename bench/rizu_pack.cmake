# rizu_pack: registering 20 map packs against the synthetic game (scan, maps.json, opening the
# Paks folder, script objects, the scenario edit, writing and proving the container), and each
# stage on its own.
if(TARGET rizu_pack_fixture)
  talvorn_benchmark(rizu_pack SOURCES ${CMAKE_CURRENT_LIST_DIR}/rizu_pack_bench.cpp
                    LIBS talvorn::rizu_pack rizu_pack_fixture)
endif()
