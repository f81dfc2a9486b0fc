# libFuzzer target of the base library: the strict JSON reader and the writers (what the reader
# takes is written again without refusal and reads back the same), and the text helpers and the
# byte reader over the same bytes.
talvorn_fuzz_target(encoding_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoding_json.cpp
                    LIBS talvorn::encoding)
