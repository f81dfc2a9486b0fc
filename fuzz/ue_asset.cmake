# libFuzzer targets of ue_asset: zen packages (with the ScriptObjects decoder), unversioned
# property blocks against a fixed small schema, and usmap mappings.
if(TARGET ue_asset)
  talvorn_fuzz_target(asset_zen SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_asset_zen.cpp LIBS talvorn::ue_asset)
  talvorn_fuzz_target(asset_props SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_asset_props.cpp
                      LIBS talvorn::ue_asset talvorn::encoding)
  target_include_directories(fuzz_asset_props PRIVATE ${CMAKE_SOURCE_DIR}/ue-asset/tools)
  talvorn_fuzz_target(asset_usmap SOURCES ${CMAKE_CURRENT_LIST_DIR}/ue_asset_usmap.cpp
                      LIBS talvorn::ue_asset)
endif()
