// Writes the bootstrap's bytecode to the file its one argument names, at
// build time, for the engine program to carry (see use_compiled_bootstrap).
#include <cstdio>

#include "engine/script_engine.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<uint8_t> bytecode = qel::codemode::compile_bootstrap();
  if (bytecode.empty()) return 1;
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) return 1;
  const bool written = std::fwrite(bytecode.data(), 1, bytecode.size(), file) == bytecode.size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}
