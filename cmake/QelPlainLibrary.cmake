# qel_add_plain_library(<name> SOURCES <files...> [LIBRARIES <targets...>]
#                       [HEADERS_OF <targets...>])
# A static library of a layer's sources built once more without sanitizers
# or position-independent code, for a static program that runs outside the
# host (code mode's engine), whose system-call filter leaves no room for a
# sanitizer's runtime. Built only for a program that links it. LIBRARIES are
# linked publicly (other plain libraries, header-only targets); HEADERS_OF
# lends a target's include folders alone, for a library the program links
# in a form of its own (a static archive).
function(qel_add_plain_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;HEADERS_OF" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC qel_base_headers ${ARG_LIBRARIES})
  foreach(target IN LISTS ARG_HEADERS_OF)
    target_include_directories(${name} SYSTEM PRIVATE
      $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_compile_options(${name} PRIVATE -fno-sanitize=all -O2)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE OFF DISABLE_PRECOMPILE_HEADERS ON)
endfunction()
