# ue_iostore: reading stored and zlib containers, BLAKE3, packing, with zlib's own inflate and
# memcpy as yardsticks. TALVORN_BENCH_FULL=1 in the environment uses 1 GiB instead of 256 MiB.
if(TARGET ue_iostore)
  talvorn_benchmark(ue_iostore SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_iostore_bench.cpp
                    LIBS talvorn::ue_iostore ZLIB::ZLIB)
endif()
