# The crash bundle's reading and slimming of the game's minidumps.
talvorn_fuzz_target(minidump
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minidump_slim.cpp
  LIBS talvorn::minidump)
