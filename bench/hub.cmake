# The hub mods in the game: the launch check over an unchanged pak folder, and the full mirror's
# copy rate beside a plain copy of the same files.
if(TARGET talvorn_hub AND TARGET talvorn_test_support)
  talvorn_benchmark(hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_bench.cpp
    LIBS talvorn::hub talvorn_test_support)
endif()

# One 500 MiB content mod installed from a loopback hub, beside one SHA-256 pass over as many
# bytes; SHA-256 is counted by wrapping the digest update of the launcher's code.
if(TARGET talvorn_hub AND TARGET talvorn_test_support)
  talvorn_benchmark(hub_install SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_install_bench.cpp
    LIBS talvorn::hub talvorn_test_support OpenSSL::Crypto)
  target_link_options(bench_hub_install PRIVATE -Wl,--wrap=EVP_DigestUpdate)
endif()
