# Turns a directory of built page files into a C++ source that defines tessary::page::embedded_page().
#
# Included from CMakeLists.txt it provides tessary_embed_page(TARGET DIR [DEPENDS FILE...]): an
# object library that is regenerated whenever a file under DIR changes, is added or is removed, or
# (for a directory the build produces) whenever one of the DEPENDS files changes.
# Run with `cmake -DPAGE_DIR=... -DOUTPUT=... -P embed_page.cmake` it writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT IS_DIRECTORY "${PAGE_DIR}")
    message(FATAL_ERROR "page directory ${PAGE_DIR} does not exist")
  endif()
  if(NOT EXISTS "${PAGE_DIR}/index.html")
    message(FATAL_ERROR "page directory ${PAGE_DIR} has no index.html")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
  list(SORT files)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(rel ${files})
    if(rel MATCHES "[\"\\\\]")
      message(FATAL_ERROR "page file name not embeddable: ${rel}")
    endif()
    file(READ "${PAGE_DIR}/${rel}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # The trailing zero keeps an empty file a valid array; it is not part of the body.
    string(APPEND arrays "alignas(8) const char kFile${index}[] = {${bytes}0};\n")
    string(APPEND entries "    {\"/${rel}\", std::string_view(kFile${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${PAGE_DIR}; do not edit.\n"
    "#include \"page/page_assets.hpp\"\n\n"
    "namespace tessary::page {\nnamespace {\n\n"
    "${arrays}\n"
    "const PageAsset kFiles[] = {\n${entries}};\n\n"
    "}  // namespace\n\n"
    "const PageAssets& embedded_page() {\n"
    "  static const PageAssets page(kFiles);\n"
    "  return page;\n"
    "}\n\n"
    "}  // namespace tessary::page\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

# Cached, so that other folders (the window's tests embed a page of their own) find the script too.
set(TESSARY_EMBED_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE} CACHE INTERNAL "")

function(tessary_embed_page target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(arg_DEPENDS)
    # A directory produced by the build: its files are known only once the producer has run, so
    # the producer's outputs stand for them.
    set(page_files ${arg_DEPENDS})
  else()
    file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${dir}/*")
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${dir} -DOUTPUT=${output} -P ${TESSARY_EMBED_PAGE_SCRIPT}
    DEPENDS ${page_files} ${TESSARY_EMBED_PAGE_SCRIPT}
    COMMENT "Embedding the page from ${dir}"
    VERBATIM)
  add_library(${target} OBJECT ${output})
  target_link_libraries(${target} PUBLIC tessary_page_assets)
endfunction()
