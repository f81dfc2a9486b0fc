# The hub installer's check of game-variant files.
talvorn_fuzz_target(megalo_validate
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rizu_megalo_validate.cpp
  LIBS talvorn::rizu_megalo)
