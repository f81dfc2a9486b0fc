# Start-up of the real window under Xvfb, the shell's test page beside the launcher's own page:
# process start to the first answered command and to the first paint on screen, light frames,
# the memory with the page shown, and the Brotli size of the embedded page beside React alone.
# Re-runs itself under xvfb-run when no display is set.
if(TARGET talvorn_test_pages)
  talvorn_benchmark(window_startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_startup_bench.cpp
            ${CMAKE_CURRENT_LIST_DIR}/window_screen.cpp
    LIBS talvorn::app talvorn::shell talvorn_test_pages talvorn_product_pages X11::X11
         PkgConfig::BROTLIENC)
  target_compile_definitions(bench_window_startup PRIVATE
    TALVORN_UI_MODULES="${PROJECT_SOURCE_DIR}/ui/node_modules")
endif()
