# qel_embed_file(<output source> INPUT <file> SYMBOL <name> NAMESPACE <ns>
#                [DEPENDS <files or targets...>])
# Adds the build step that writes <output source>, which compiles the bytes
# of INPUT in as NAMESPACE::SYMBOL and NAMESPACE::SYMBOLSize (embed.cmake
# says how), and marks the source as one that stands alone: it joins no
# unity batch and no precompiled header. INPUT may be a generator
# expression ($<TARGET_FILE:...>); DEPENDS names what INPUT is made from.
function(qel_embed_file output)
  cmake_parse_arguments(ARG "" "INPUT;SYMBOL;NAMESPACE" "DEPENDS" ${ARGN})
  if(NOT ARG_INPUT OR NOT ARG_SYMBOL OR NOT ARG_NAMESPACE)
    message(FATAL_ERROR "qel_embed_file(${output}): INPUT, SYMBOL and NAMESPACE are required")
  endif()
  set(script ${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DOUTPUT=${output} -DSYMBOL=${ARG_SYMBOL}
            -DNAMESPACE=${ARG_NAMESPACE} -P ${script}
    DEPENDS ${ARG_DEPENDS} ${script}
    VERBATIM)
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
    SKIP_PRECOMPILE_HEADERS ON)
endfunction()
