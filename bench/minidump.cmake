# minidump: reading, planning and writing the slimmed copy of a 1 GiB synthetic dump into a null
# sink, from memory and from a file in the page cache, each beside a plain copy of the same
# bytes; peak resident memory as a counter.
if(TARGET talvorn_minidump_file)
  talvorn_benchmark(minidump SOURCES ${CMAKE_CURRENT_LIST_DIR}/minidump_bench.cpp
                    LIBS talvorn_minidump_file talvorn_minidump_writer)
endif()
