# The hub mods in the game: the launch check over an unchanged pak folder, and the full mirror's
# copy rate beside a plain copy of the same files.
if(TARGET talvorn_hub AND TARGET talvorn_test_support)
  talvorn_benchmark(hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_bench.cpp
    LIBS talvorn::hub talvorn_test_support)
endif()
