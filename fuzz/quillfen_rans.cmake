# The LZNA and BitKnit quantum decoders of quillfen, each fed one quantum per input.
# (quillfen_fuzz_target: see quillfen.cmake.)
quillfen_fuzz_target(quillfen_lzna SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quillfen_lzna.cpp)
quillfen_fuzz_target(quillfen_bitknit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quillfen_bitknit.cpp)
