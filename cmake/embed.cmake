# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -DNAMESPACE=<ns> -P embed.cmake
# (the build runs it through qel_embed_file, QelEmbed.cmake)
# Writes a source that compiles a file's bytes in as the array
# NAMESPACE::SYMBOL, and their count as NAMESPACE::SYMBOL + "Size". A NUL
# follows the bytes and is not counted in the size, so that a text can also
# be read as a C string.
#
# The assembler includes the bytes (.incbin): spelling a program of megabytes
# out as a literal cost seconds, here and in the compiler, on every change. A
# compiler cache does not read an included file, so the source carries the
# file's SHA-256 in its assembly text, which preprocessing keeps: new bytes
# make a new source, and so a new object.
#
# The assembly defines both symbols itself, under the names the compiler gives
# NAMESPACE::SYMBOL and NAMESPACE::SYMBOLSize: a C++ alias needs a target the
# compiler defined, and a C++ reference would be a pointer where the users
# declare an array. They are hidden, like all of a plug-in but its entry, and
# the data holds no address, so it needs no relocation in a shared object. The
# size is the assembler's count of what it included, so it matches the bytes
# even if the file changed after this script read it.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT OR NOT DEFINED SYMBOL OR NOT DEFINED NAMESPACE)
  message(FATAL_ERROR "embed.cmake: usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> "
    "-DSYMBOL=<name> -DNAMESPACE=<ns> -P embed.cmake")
endif()

# The compiler runs in another directory than this script.
cmake_path(ABSOLUTE_PATH INPUT OUTPUT_VARIABLE input)
if(NOT EXISTS "${input}" OR IS_DIRECTORY "${input}")
  message(FATAL_ERROR "embed.cmake: INPUT ${input} is not a file")
endif()
if(input MATCHES "[\n\r]")
  message(FATAL_ERROR "embed.cmake: cannot name ${input} in the generated source")
endif()
# Quoted for the assembler, which also keeps the quoted name from closing the
# raw string literal around it: every quote in it follows a backslash.
string(REPLACE "\\" "\\\\" quoted "${input}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")

# The names follow the Itanium C++ ABI for a variable in nested namespaces;
# std, which it abbreviates, is not one of them.
set(identifier "^[A-Za-z_][A-Za-z0-9_]*$")
string(REPLACE "::" ";" scopes "${NAMESPACE}")
if(NOT SYMBOL MATCHES "${identifier}" OR NAMESPACE STREQUAL "" OR NAMESPACE MATCHES "^std(::|$)")
  message(FATAL_ERROR "embed.cmake: cannot define ${NAMESPACE}::${SYMBOL}")
endif()
set(prefix "_ZN")
foreach(scope IN LISTS scopes)
  if(NOT scope MATCHES "${identifier}")
    message(FATAL_ERROR "embed.cmake: NAMESPACE ${NAMESPACE} is not a namespace name")
  endif()
  string(LENGTH "${scope}" length)
  string(APPEND prefix "${length}${scope}")
endforeach()
string(LENGTH "${SYMBOL}" length)
set(bytes "${prefix}${length}${SYMBOL}E")
math(EXPR length "${length} + 4")
set(size "${prefix}${length}${SYMBOL}SizeE")

file(SHA256 "${input}" hash)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${input}; do not edit.\n"
  "// ${NAMESPACE}::${SYMBOL} and ${NAMESPACE}::${SYMBOL}Size (std::size_t).\n"
  "#include <cstddef>\n"
  "static_assert(sizeof(std::size_t) == 8 && alignof(std::size_t) == 8);\n"
  "asm(R\"qel_embed(\n"
  "  /* sha256 ${hash} */\n"
  "  .pushsection .rodata.${bytes}, \"a\", %progbits\n"
  "  .balign 16\n"
  "  .globl ${bytes}\n"
  "  .hidden ${bytes}\n"
  "  .type ${bytes}, %object\n"
  "${bytes}:\n"
  "  .incbin \"${quoted}\"\n"
  ".L${bytes}_end:\n"
  "  .byte 0\n"
  "  .size ${bytes}, . - ${bytes}\n"
  "  .balign 8\n"
  "  .globl ${size}\n"
  "  .hidden ${size}\n"
  "  .type ${size}, %object\n"
  "  .size ${size}, 8\n"
  "${size}:\n"
  "  .quad .L${bytes}_end - ${bytes}\n"
  "  .popsection\n"
  ")qel_embed\");\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
