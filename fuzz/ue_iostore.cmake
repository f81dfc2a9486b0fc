# libFuzzer targets of ue_iostore: the TOC parser, the container reader over fuzzed .utoc/.ucas
# bytes, and the directory index reader.
if(TARGET ue_iostore)
  talvorn_fuzz_target(iostore_toc SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_iostore_toc.cpp LIBS talvorn::ue_iostore)
  talvorn_fuzz_target(iostore_container SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_iostore_container.cpp
                      LIBS talvorn::ue_iostore)
  talvorn_fuzz_target(iostore_dirindex SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_iostore_dirindex.cpp
                      LIBS talvorn::ue_iostore)
endif()
