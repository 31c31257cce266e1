# qel_add_plain_library(<name> SOURCES <files...> [LIBRARIES <targets...>]
#                       [HEADERS_OF <targets...>] [SAME_AS <target>])
# A static library of a layer's sources built once more without sanitizers
# or position-independent code, for a static program that runs outside the
# host (code mode's engine), whose system-call filter leaves no room for a
# sanitizer's runtime. Built only for a program that links it. LIBRARIES are
# linked publicly (other plain libraries, header-only targets); HEADERS_OF
# lends a target's include folders alone, for a library the program links
# in a form of its own (a static archive).
#
# SAME_AS names the library that compiles the same SOURCES for the host. An
# optimised build without sanitizers compiles them just as a plain library
# would but for position-independent code, which a static program runs as
# well, so there the plain library is made of that library's objects rather
# than of a second compile of each source.
function(qel_add_plain_library name)
  cmake_parse_arguments(ARG "" "SAME_AS" "SOURCES;LIBRARIES;HEADERS_OF" ${ARGN})
  if(ARG_SAME_AS AND CMAKE_BUILD_TYPE STREQUAL "Release"
     AND NOT (QEL_SANITIZE OR QEL_TSAN OR QEL_FUZZ))
    add_library(${name} STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${ARG_SAME_AS}>)
    target_link_libraries(${name} PUBLIC qel_base_headers ${ARG_LIBRARIES})
    return()
  endif()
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
