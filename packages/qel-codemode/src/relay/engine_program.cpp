#include "engine_program.hpp"

#include <memory>
#include <mutex>

namespace qel::codemode {

// The engine program's bytes (generated at build time).
extern const unsigned char kEngineImage[];
extern const std::size_t kEngineImageSize;

Result<const platform::MemoryProgram*> engine_program() {
  static std::mutex lock;
  static platform::MemoryProgram* made = nullptr;  // kept for the process's life
  std::lock_guard guard(lock);
  if (made == nullptr) {
    auto program =
        platform::MemoryProgram::create("qel-codemode-engine", {kEngineImage, kEngineImageSize});
    if (!program) return std::move(program).take_error();
    made = new platform::MemoryProgram(std::move(*program));
  }
  return static_cast<const platform::MemoryProgram*>(made);
}

}  // namespace qel::codemode
