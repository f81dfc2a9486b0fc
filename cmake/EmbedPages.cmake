# talvorn_embed_pages(<target> DIR <folder> FUNCTION <name>)
#
# Makes a static library <target> that carries every file under <folder>, Brotli-compressed at
# build time, as the page set `talvorn::pages::<name>()` declared in "talvorn/pages/<name>.hpp".
# A missing or empty folder gives an empty set. Files are served under "/" + their path inside
# the folder; adding or removing a file re-runs the configuration.
function(talvorn_embed_pages target)
  cmake_parse_arguments(P "" "DIR;FUNCTION" "" ${ARGN})
  if(NOT P_DIR OR NOT P_FUNCTION)
    message(FATAL_ERROR "talvorn_embed_pages: DIR and FUNCTION are required")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-generated)
  set(source ${out_dir}/${P_FUNCTION}.cpp)
  set(header ${out_dir}/talvorn/pages/${P_FUNCTION}.hpp)
  file(MAKE_DIRECTORY ${out_dir}/talvorn/pages)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${P_DIR} ${P_DIR}/*)
  list(SORT files)
  set(inputs "")
  foreach(f IN LISTS files)
    list(APPEND inputs ${P_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND talvorn_embed_pages_tool --source ${source} --header ${header}
            --function ${P_FUNCTION} --root ${P_DIR} ${files}
    DEPENDS talvorn_embed_pages_tool ${inputs}
    COMMENT "Compressing and embedding the page files of ${P_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC talvorn::platform)
endfunction()

# The product's page files: what the page build leaves in ui/dist. A build without them embeds
# nothing and the window shows a short "page not built" document.
set(TALVORN_PAGE_DIR "${PROJECT_SOURCE_DIR}/ui/dist" CACHE PATH "Folder of the built page files")
