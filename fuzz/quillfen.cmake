# Oodle decoder: the whole stream driver, and each entropy-array reader (one source, one target
# per reader, chosen by QUILLFEN_FUZZ_READER).
talvorn_fuzz_target(quillfen_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quillfen_stream.cpp
  LIBS talvorn::quillfen)
set(quillfen_fuzz_readers entropy_array rle huffman tans spliced)
foreach(reader IN LISTS quillfen_fuzz_readers)
  list(FIND quillfen_fuzz_readers ${reader} reader_index)
  talvorn_fuzz_target(quillfen_${reader} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quillfen_arrays.cpp
    LIBS talvorn::quillfen)
  target_compile_definitions(fuzz_quillfen_${reader} PRIVATE QUILLFEN_FUZZ_READER=${reader_index})
endforeach()
