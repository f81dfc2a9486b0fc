# Decoder throughput on corpora written by the test encoder (both targets come with quillfen/),
# beside zstd decoding the same blocks in the same iterations.
if(TARGET quillfen AND TARGET quillfen_test_encoder)
  talvorn_benchmark(quillfen SOURCES quillfen_bench.cpp
    LIBS talvorn::quillfen quillfen_test_encoder PkgConfig::ZSTD)
endif()
