# Oodle decoder: the whole stream driver, and each entropy-array reader (one source, one target
# per reader, chosen by QUILLFEN_FUZZ_READER).
#
# quillfen_fuzz_target(<name> SOURCES ... [DEFINITIONS ...]): the seeds run on the first copy of
# the decoders (QUILLFEN_ISA=baseline, see quillfen/src/isa.hpp), and on x86-64 a twin built with
# the decoder's names mapped to the second copy runs them there, skipped where the processor
# cannot run it. The twins lie in v3/, out of the bounded fuzz pass's way.
function(quillfen_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEFINITIONS" ${ARGN})
  set(sources ${F_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/quillfen_copy_check.cpp)
  talvorn_fuzz_target(${name} SOURCES ${sources} LIBS talvorn::quillfen)
  target_compile_definitions(fuzz_${name} PRIVATE ${F_DEFINITIONS})
  set_tests_properties(fuzz_${name}_corpus PROPERTIES ENVIRONMENT QUILLFEN_ISA=baseline)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_executable(fuzz_${name}_v3 ${sources})
    target_link_libraries(fuzz_${name}_v3 PRIVATE talvorn::quillfen)
    target_link_options(fuzz_${name}_v3 PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(fuzz_${name}_v3 PRIVATE ${F_DEFINITIONS} quillfen=quillfen_v3)
    set_target_properties(fuzz_${name}_v3 PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/v3)
    add_test(NAME fuzz_${name}_v3_corpus
      COMMAND fuzz_${name}_v3 -runs=0 -rss_limit_mb=2048 ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz_${name}_v3_corpus PROPERTIES
      ENVIRONMENT QUILLFEN_ISA=v3 SKIP_RETURN_CODE 77)
  endif()
endfunction()

quillfen_fuzz_target(quillfen_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quillfen_stream.cpp)
set(quillfen_fuzz_readers entropy_array rle huffman tans spliced)
foreach(reader IN LISTS quillfen_fuzz_readers)
  list(FIND quillfen_fuzz_readers ${reader} reader_index)
  quillfen_fuzz_target(quillfen_${reader} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quillfen_arrays.cpp
    DEFINITIONS QUILLFEN_FUZZ_READER=${reader_index})
endforeach()
