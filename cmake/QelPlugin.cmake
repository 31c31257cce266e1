# qel_add_plugin(<deliverable>
#                SOURCES <files...>
#                [CORE <static library>]
#                [LIBRARIES <targets...>]
#                [GOLDEN <golden file>...])
#
# Builds one deliverable: a shared object named exactly after the deliverable
# (qel_todo.so, no lib prefix) with the SDK linked in statically, hidden
# visibility and a version script, so that qel_plugin_register is the only
# symbol the host can see and two plug-ins in one process share no SDK state.
#
# CORE names the deliverable's own static library, the code its tests reach
# directly; the plug-in links it and it compiles with the plug-in's
# visibility, so its code is built alike wherever it is linked.
#
# GOLDEN names the deliverable's golden files, tests/golden/<file>.txt beside
# the calling CMakeLists.txt: what qel-harness prints for it, byte for byte.
# `list` is the output of `qel-harness list <plug-in>`; `<file>=<verb>
# <arguments...>` the output of `qel-harness <verb> <plug-in> <arguments...>`.
# Each becomes the CTest test golden/<deliverable>/<file> (label "golden",
# harness/tests/golden_output.py compares; scripts/update-golden.sh rewrites
# the file), in a build with suites and without sanitizers: it checks texts.
#
#   qel_add_plugin(qel_goal
#     SOURCES src/lib/lib.cpp ...
#     GOLDEN list "help=command goal help")
set(QEL_PLUGIN_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)
set(QEL_PLUGIN_VISIBILITY
  CXX_VISIBILITY_PRESET hidden
  C_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

function(qel_add_plugin name)
  cmake_parse_arguments(ARG "" "CORE" "SOURCES;LIBRARIES;GOLDEN" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qel_add_plugin(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    ${QEL_PLUGIN_VISIBILITY}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)
  if(ARG_CORE)
    set_target_properties(${ARG_CORE} PROPERTIES ${QEL_PLUGIN_VISIBILITY})
  endif()
  target_link_libraries(${name} PRIVATE qel_sdk ${ARG_CORE} ${ARG_LIBRARIES})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${QEL_PLUGIN_EXPORTS_MAP}
    -Wl,--exclude-libs,ALL)
  # Clang links a sanitizer's runtime into the executable only, so a
  # sanitized plug-in keeps its references to it open until it is loaded.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (QEL_SANITIZE OR QEL_TSAN OR QEL_FUZZ)))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${QEL_PLUGIN_EXPORTS_MAP})

  if(QEL_SANITIZE OR QEL_TSAN OR QEL_SUITES STREQUAL "none")
    return()
  endif()
  foreach(golden IN LISTS ARG_GOLDEN)
    if(golden MATCHES "^([^=]+)=(.+)$")
      set(file ${CMAKE_MATCH_1})
      separate_arguments(command UNIX_COMMAND "${CMAKE_MATCH_2}")
    else()
      set(file ${golden})
      set(command ${golden})
    endif()
    qel_golden_output(${name} ${file} ${command})
  endforeach()
endfunction()

# The golden test of one file: the build writes its description under
# golden/ (golden_output.py and scripts/update-golden.sh read it).
function(qel_golden_output target file verb)
  set(spec "${CMAKE_BINARY_DIR}/golden/${target}.${file}.json")
  set(golden "${CMAKE_CURRENT_SOURCE_DIR}/tests/golden/${file}.txt")
  set(arguments "")
  foreach(argument IN LISTS ARGN)
    string(APPEND arguments "\"${argument}\", ")
  endforeach()
  string(REGEX REPLACE ", $" "" arguments "${arguments}")
  file(GENERATE OUTPUT "${spec}" CONTENT "{
  \"harness\": \"$<TARGET_FILE:qel-harness>\",
  \"plugin\": \"$<TARGET_FILE:${target}>\",
  \"golden\": \"${golden}\",
  \"verb\": \"${verb}\",
  \"arguments\": [${arguments}],
  \"update\": \"${PROJECT_SOURCE_DIR}/scripts/update-golden.sh ${CMAKE_BINARY_DIR} ${target}\"
}
")
  add_test(NAME golden/${target}/${file}
    COMMAND ${QEL_PYTHON3} ${PROJECT_SOURCE_DIR}/harness/tests/golden_output.py check "${spec}")
  set_tests_properties(golden/${target}/${file} PROPERTIES LABELS golden TIMEOUT 120)
endfunction()
