# cmake -DINPUT=<program> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes the program's bytes as the array that a job's supervisor execs.
# A generated source rather than an assembler include, so that a compiler
# cache sees the bytes it compiles.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the job supervisor program; do not edit.\n"
  "#include <cstddef>\n"
  "namespace qel::platform::posix {\n"
  "extern const unsigned char kSupervisorImage[];\n"
  "extern const std::size_t kSupervisorImageSize;\n"
  "const unsigned char kSupervisorImage[] = {\n${bytes}};\n"
  "const std::size_t kSupervisorImageSize = ${size};\n"
  "}  // namespace qel::platform::posix\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
