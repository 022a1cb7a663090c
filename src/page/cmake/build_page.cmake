# Builds the page (ui/: TypeScript + Preact through Vite) into the build directory.
#
# Included from CMakeLists.txt it provides tessary_build_page(OUT_DIR STAMP_VAR): a custom command
# that reruns whenever a source of the page, its lock file or a build setting changes, and leaves
# the built files (index.html, assets/, mark.svg) in OUT_DIR. Nothing is written into ui/.
# Run with `cmake -DUI_DIR=... -DOUT_DIR=... -DSTAMP=... -DNODE=... -P build_page.cmake` it builds.
#
# Build settings reach the page as TESSARY_* environment variables, which Vite hands to the page as
# import.meta.env.TESSARY_* (see ui/vite.config.ts).

if(CMAKE_SCRIPT_MODE_FILE)
  set(vite "${UI_DIR}/node_modules/vite/bin/vite.js")
  if(NOT EXISTS "${vite}")
    message(FATAL_ERROR "the page's npm packages are not installed (${vite} is missing): "
                        "run scripts/setup, or `npm ci` in ${UI_DIR}")
  endif()
  set(ENV{TESSARY_PLACEHOLDER_URL} "${PLACEHOLDER_URL}")
  execute_process(
    COMMAND "${NODE}" "${vite}" build --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the page build failed (${status})")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

set(TESSARY_BUILD_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tessary_build_page out_dir stamp_var)
  find_program(TESSARY_NODE node)
  if(NOT TESSARY_NODE)
    message(FATAL_ERROR "node (Node.js) is needed to build the page: run scripts/setup, or set "
                        "TESSARY_PAGE_DIR to a directory holding a built page")
  endif()
  set(ui ${CMAKE_SOURCE_DIR}/ui)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui}/src/* ${ui}/public/*)
  set(stamp ${out_dir}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ui} -DOUT_DIR=${out_dir} -DSTAMP=${stamp}
            -DNODE=${TESSARY_NODE} "-DPLACEHOLDER_URL=${TESSARY_PLACEHOLDER_URL}"
            -P ${TESSARY_BUILD_PAGE_SCRIPT}
    DEPENDS ${ui_sources} ${ui}/index.html ${ui}/vite.config.ts ${ui}/tsconfig.json
            ${CMAKE_SOURCE_DIR}/src/bridge/shell_services.json
            ${CMAKE_SOURCE_DIR}/src/util/error_codes.json
            ${ui}/package.json ${ui}/package-lock.json ${TESSARY_BUILD_PAGE_SCRIPT}
    COMMENT "Building the page (ui/) into ${out_dir}"
    VERBATIM)
  set(${stamp_var} ${stamp} PARENT_SCOPE)
endfunction()
