# libFuzzer target of rizu_pack: the registration and level documents of map packs, and the
# maps.json entry built from them.
if(TARGET rizu_pack)
  talvorn_fuzz_target(pack_documents SOURCES ${CMAKE_CURRENT_LIST_DIR}/rizu_pack_documents.cpp
                      LIBS talvorn::rizu_pack)
endif()
