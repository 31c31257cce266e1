# qel_add_plugin(<deliverable> SOURCES <files...> [LIBRARIES <targets...>])
#
# Builds one deliverable: a shared object named exactly after the deliverable
# (qel_todo.so, no lib prefix) with the SDK linked in statically, hidden
# visibility and a version script, so that qel_plugin_register is the only
# symbol the host can see and two plug-ins in one process share no SDK state.
set(QEL_PLUGIN_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)

function(qel_add_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)
  target_link_libraries(${name} PRIVATE qel_sdk ${ARG_LIBRARIES})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${QEL_PLUGIN_EXPORTS_MAP}
    -Wl,--exclude-libs,ALL)
  # Clang links a sanitizer's runtime into the executable only, so a
  # sanitized plug-in keeps its references to it open until it is loaded.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (QEL_SANITIZE OR QEL_TSAN OR QEL_FUZZ)))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${QEL_PLUGIN_EXPORTS_MAP})
endfunction()
