# SPDX-License-Identifier: GPL-3.0-or-later
# Adds every immediate subfolder of the current source folder that has a
# CMakeLists.txt, so parallel work on different subfolders never edits a
# shared list.
function(varnelo_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
