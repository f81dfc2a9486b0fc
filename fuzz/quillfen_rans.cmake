# The LZNA and BitKnit quantum decoders of quillfen, each fed one quantum per input.
talvorn_fuzz_target(quillfen_lzna SOURCES quillfen_lzna.cpp LIBS talvorn::quillfen)
talvorn_fuzz_target(quillfen_bitknit SOURCES quillfen_bitknit.cpp LIBS talvorn::quillfen)
