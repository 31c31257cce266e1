# cmake -DINPUT=<program> -DOUTPUT=<file.cpp> [-DSYMBOL=<name> -DNAMESPACE=<ns>] -P embed.cmake
# Writes the program's bytes as an array, by default the one a job's
# supervisor execs (kSupervisorImage in qel::platform::posix); SYMBOL and
# NAMESPACE name another program's (SYMBOL then also names SYMBOL + "Size").
# A generated source rather than an assembler include, so that a compiler
# cache sees the bytes it compiles. The bytes are one string literal of hex
# escapes, which the compiler reads several times faster than an initialiser
# list of as many numbers; the array has room for the literal's closing NUL,
# which is not counted in SYMBOL + "Size".
if(NOT DEFINED SYMBOL)
  set(SYMBOL kSupervisorImage)
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE qel::platform::posix)
endif()
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${bytes}")
# Every escape is four characters and ends where the next begins, so a line
# of 32 bytes is 128 characters.
string(REPEAT "\\\\x.." 32 line)
string(REGEX REPLACE "(${line})" "\\1\"\n\"" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}Size;\n"
  "const unsigned char ${SYMBOL}[${size} + 1] =\n\"${bytes}\";\n"
  "const std::size_t ${SYMBOL}Size = ${size};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
