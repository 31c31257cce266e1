# qel_share_library_pch()
#
# Gives every static library and plug-in of the tree one precompiled header
# of nlohmann's JSON and the standard library. Two thirds of the library
# sources include the JSON header, and parsing it is about half of such a
# file's compile time; parsing it once per build directory saves that.
#
# Call it once, at the end of the top-level CMakeLists.txt, after every
# package was added. Targets that already carry a precompiled header (the
# test suites) and targets without C++ sources are left alone. Executables
# are left alone too: they compile as position-independent executables,
# which a header precompiled for shared code cannot serve.

# The headers every precompiled header of the tree holds: with the JSON
# module's and the result type's own (qel_base_headers), which most sources
# include and whose templates they instantiate alike.
set(QEL_PCH_HEADERS
  <nlohmann/json.hpp> <qel/json/json.hpp> <qel/result.hpp>
  ${CMAKE_CURRENT_LIST_DIR}/precompiled/json_templates.hpp
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <variant> <vector>)

# qel_program_pch_carrier(<name> [LIBRARIES <targets...>] [OPTIONS <flags...>]
#                         [HEADERS <headers...>])
# A program that is never built, whose precompiled header of HEADERS and the
# tree's shared headers, compiled with OPTIONS, other programs reuse
# (target_precompile_headers(<program> REUSE_FROM <name>)): a header
# precompiled for an executable serves only executables.
function(qel_program_pch_carrier name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;OPTIONS;HEADERS" ${ARGN})
  set(pch_main "${CMAKE_BINARY_DIR}/${name}_main.cpp")
  # Written only when its text changes, or each configure would rebuild the header.
  file(CONFIGURE OUTPUT "${pch_main}" CONTENT "int main() { return 0; }\n" @ONLY)
  add_executable(${name} EXCLUDE_FROM_ALL "${pch_main}")
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json qel_base_headers ${ARG_LIBRARIES})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS} ${QEL_PCH_HEADERS})
endfunction()

function(qel_collect_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    qel_collect_targets("${child}" nested)
    list(APPEND targets ${nested})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# One carrier per symbol visibility: clang refuses a header precompiled with
# another default visibility, and the plug-ins and some of their libraries
# hide everything by default.
function(qel_library_pch_carrier carrier visibility inlines_hidden)
  if(TARGET ${carrier})
    return()
  endif()
  set(pch_source "${CMAKE_BINARY_DIR}/${carrier}.cpp")
  # Written only when its text changes: a newer carrier would rebuild every
  # precompiled header, and with them every library, after each configure.
  file(CONFIGURE OUTPUT "${pch_source}"
    CONTENT "// A carrier of the libraries' shared precompiled header.\n" @ONLY)
  add_library(${carrier} OBJECT "${pch_source}")
  target_link_libraries(${carrier} PRIVATE nlohmann_json::nlohmann_json qel_base_headers)
  if(visibility)
    set_target_properties(${carrier} PROPERTIES CXX_VISIBILITY_PRESET ${visibility})
  endif()
  if(inlines_hidden)
    set_target_properties(${carrier} PROPERTIES VISIBILITY_INLINES_HIDDEN ON)
  endif()
  target_precompile_headers(${carrier} PRIVATE ${QEL_PCH_HEADERS})
endfunction()

function(qel_share_library_pch)
  qel_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "MODULE_LIBRARY")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(inlines_hidden ${target} VISIBILITY_INLINES_HIDDEN)
    if(NOT visibility)
      set(visibility "")
    endif()
    if(NOT inlines_hidden)
      set(inlines_hidden OFF)
    endif()
    set(carrier qel_library_pch)
    if(visibility)
      string(APPEND carrier "_${visibility}")
    endif()
    if(inlines_hidden)
      string(APPEND carrier "_inlines_hidden")
    endif()
    qel_library_pch_carrier(${carrier} "${visibility}" ${inlines_hidden})
    target_precompile_headers(${target} REUSE_FROM ${carrier})
    # The header is forced into every source of the target, so the target
    # needs its include directories even where no source names them.
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json qel_base_headers)
  endforeach()
endfunction()
