# libFuzzer targets of the application's readers of outside bytes: the ZIP layer, the strict JSON
# reader with the launcher's documents, the deep links and the second-start payload, the page
# bridge's messages, and the key and signature readers. The fuzz build carries these libraries
# without the window.
if(TARGET talvorn::game AND TARGET talvorn::links)
  talvorn_fuzz_target(zip_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_zip_reader.cpp
                      LIBS talvorn::common)
  talvorn_fuzz_target(json_documents SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_json_documents.cpp
                      LIBS talvorn::game talvorn::hub_shared)
  talvorn_fuzz_target(deep_links SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_deep_links.cpp
                      LIBS talvorn::links talvorn::platform)
  talvorn_fuzz_target(page_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_page_bridge.cpp
                      LIBS talvorn::platform)
  talvorn_fuzz_target(signature_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_signature_keys.cpp
                      LIBS talvorn::hub_shared talvorn::platform)
endif()
