# SPDX-License-Identifier: GPL-3.0-or-later
# How the tree makes its targets. Every library, program and test is made
# with one of the functions below, which link the tree's build flags to it;
# nothing is set with add_compile_options, so the flags reach exactly the
# code this tree compiles and each target shows what it is built with.
# Included once, before any folder, so a folder may use everything here
# whatever order the folders are added in.

# Warnings. -Werror only where asked (CI sets VARNELO_WERROR): a newer
# compiler's new warning should not stop a person building a release.
add_library(varnelo_warnings INTERFACE)
target_compile_options(varnelo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wnull-dereference
  $<$<BOOL:${VARNELO_WERROR}>:-Werror>)

# Sanitizers, for whichever of the two builds asked for one.
add_library(varnelo_sanitizers INTERFACE)
if(VARNELO_TSAN AND VARNELO_ASAN)
  message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer need builds of their own")
endif()
if(VARNELO_TSAN)
  target_compile_options(varnelo_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(varnelo_sanitizers INTERFACE -fsanitize=thread)
endif()
# Every target of the tree, whatever folder it comes from, is instrumented;
# undefined behaviour is an error like a bad access (no recovery), so a
# report always ends the process that made it. The run-time options
# (halt_on_error, leak detection, suppressions) are set where the tests run:
# `make asan`. The vptr check is left out: JavaScriptCore is built without
# RTTI, and when it releases a shared_ptr through the inline code it shares
# with this program, the check finds no type information for the library's
# own objects and reports every one of them as having an invalid vptr.
if(VARNELO_ASAN)
  target_compile_options(varnelo_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(varnelo_sanitizers INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# Assertions: assert() whatever the build type says of NDEBUG, and
# libstdc++'s checks of bounds and preconditions (no change of ABI).
add_library(varnelo_assertions INTERFACE)
if(VARNELO_ASSERTIONS)
  target_compile_options(varnelo_assertions INTERFACE -UNDEBUG -D_GLIBCXX_ASSERTIONS)
endif()

add_library(varnelo_build_flags INTERFACE)
target_link_libraries(varnelo_build_flags INTERFACE varnelo_warnings varnelo_sanitizers
                      varnelo_assertions)

# varnelo_library(<name> <sources>...)
# A static library of the tree; its headers are included from the top of the
# tree ("platform/core/log.h").
function(varnelo_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE varnelo_build_flags)
endfunction()

# varnelo_executable(<name> <sources>...)
# A program of the tree (the application, a tool, a benchmark, a test's
# helper program).
function(varnelo_executable name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE varnelo_build_flags)
endfunction()

# varnelo_test(<name> SOURCES <files>... [LIBS <targets>...] [LABELS <labels>...]
#              [TIMEOUT <seconds>] [OWN_MAIN] [COLLECTOR_STRESS])
# A GoogleTest program whose cases ctest lists one by one. It links
# gtest_main unless it brings its own main (OWN_MAIN). Labels say what a case
# needs beyond the process itself, which is what `make check` selects by:
#   desktop  starts a private X server or sound server
#   dbus     starts a private session bus
#   e2e      the whole program in a private headless desktop
#   tsan     a lock-free stress test, run once more under ThreadSanitizer
#            (`make tsan` builds exactly these)
#   gc       the second run of a suite that runs script, under the script
#            engine's collector stress options (COLLECTOR_STRESS; see
#            varnelo_collector_stress below)
function(varnelo_test name)
  cmake_parse_arguments(arg "OWN_MAIN;COLLECTOR_STRESS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  varnelo_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set(properties)
  if(arg_LABELS)
    list(JOIN arg_LABELS "\\;" labels)
    list(APPEND properties LABELS ${labels})
  endif()
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(properties)
    gtest_discover_tests(${name} PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name})
  endif()
  if("tsan" IN_LIST arg_LABELS)
    add_dependencies(varnelo_tsan_tests ${name})
  endif()
  if(arg_COLLECTOR_STRESS)
    varnelo_collector_stress(${name} LABELS ${arg_LABELS} TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()

# varnelo_collector_stress(<test program> [LABELS <labels>...] [TIMEOUT <seconds>])
# A GoogleTest program that runs script, run once more as the single test
# "gc.<program>" with JavaScriptCore's collector running without pause and
# freed cells poisoned at once (the options reach every program its cases
# start). A script value the host keeps where the collector does not look
# is then soon freed and its use fails on the spot, where a normal run fails
# only now and then on a busy machine.
set(VARNELO_COLLECTOR_STRESS "JSC_collectContinuously=true;JSC_useZombieMode=true")
function(varnelo_collector_stress name)
  cmake_parse_arguments(arg "" "TIMEOUT" "LABELS" ${ARGN})
  add_test(NAME gc.${name} COMMAND ${name})
  set_tests_properties(gc.${name} PROPERTIES
    LABELS "${arg_LABELS};gc" ENVIRONMENT "${VARNELO_COLLECTOR_STRESS}")
  if(arg_TIMEOUT)
    set_tests_properties(gc.${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()

# Stress tests of lock-free code join this target (varnelo_test with the
# label "tsan"), so `make tsan` builds just them under ThreadSanitizer.
if(BUILD_TESTING)
  add_custom_target(varnelo_tsan_tests)
endif()

# Layers whose modules or components register themselves at static
# initialisation hand their library to the application with this function:
# it is linked whole into `varnelo` (and the host's test program), so the
# registration objects are not dropped by the linker.
#   varnelo_app_part(varnelo_engine)
# The parts gather on one interface target, so a program may be made before
# or after the folders that add parts.
add_library(varnelo_app_parts INTERFACE)
function(varnelo_app_part target)
  target_link_libraries(varnelo_app_parts INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
endfunction()

# Links the application's parts whole into a program: varnelo_app itself and
# every library handed over with varnelo_app_part.
function(varnelo_link_app_parts target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,varnelo_app>"
                        varnelo_app_parts)
endfunction()

# Every compiled target of the tree must carry the build flags; one made with
# a plain add_library or add_executable would quietly build without the
# warnings and, worse, without the sanitizers. Called once, after the folders.
function(varnelo_check_build_flags)
  set(folders ${PROJECT_SOURCE_DIR})
  set(missing)
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        get_target_property(links ${target} LINK_LIBRARIES)
        if(NOT "varnelo_build_flags" IN_LIST links)
          list(APPEND missing ${target})
        endif()
      endif()
    endforeach()
  endwhile()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "made without the tree's build flags: ${missing}; make them with "
                        "varnelo_library, varnelo_executable or varnelo_test "
                        "(cmake/VarneloTargets.cmake)")
  endif()
endfunction()
