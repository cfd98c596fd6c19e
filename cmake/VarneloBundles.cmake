# SPDX-License-Identifier: GPL-3.0-or-later
# Script bundles: node and the npm packages from scripts/setup.sh (`npm ci`
# from the lock file) bundle an entry with js/build.mjs. Bundling needs only
# node and the installed packages; npm itself runs the type checks, which are
# tests.
find_program(VARNELO_NODE node REQUIRED)
if(BUILD_TESTING)
  find_program(VARNELO_NPM npm REQUIRED)
endif()

set(VARNELO_JS_DIR ${PROJECT_SOURCE_DIR}/js)
# The JS half of the host: every bundle is rebuilt when it changes.
file(GLOB_RECURSE VARNELO_JS_HOST_SOURCES CONFIGURE_DEPENDS ${VARNELO_JS_DIR}/host/*.ts)

# varnelo_js_bundle(<target> ENTRY <file> OUTPUT <file> [DEPENDS <files>...])
# Bundles another script entry (it may import "varnelo-host") into OUTPUT.
function(varnelo_js_bundle target)
  cmake_parse_arguments(arg "" "ENTRY;OUTPUT" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${VARNELO_NODE} ${VARNELO_JS_DIR}/build.mjs ${arg_ENTRY} ${arg_OUTPUT}
    WORKING_DIRECTORY ${VARNELO_JS_DIR}
    DEPENDS ${arg_ENTRY} ${arg_DEPENDS} ${VARNELO_JS_HOST_SOURCES} ${VARNELO_JS_DIR}/build.mjs
    COMMENT "Bundling ${arg_ENTRY}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()
