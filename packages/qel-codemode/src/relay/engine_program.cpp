#include "engine_program.hpp"

#include <atomic>
#include <mutex>

#include "per_process.hpp"

namespace qel::codemode {

// The engine program's bytes (generated at build time).
extern const unsigned char kEngineImage[];
extern const std::size_t kEngineImageSize;

Result<const platform::MemoryProgram*> engine_program() {
  // Kept for the process's life, and by a forked copy of it, which inherits
  // the memory file.
  static std::atomic<const platform::MemoryProgram*> made{nullptr};
  static auto* making = new PerProcess<std::mutex>();
  if (const auto* program = made.load(std::memory_order_acquire)) return program;
  std::lock_guard guard(making->get());
  if (const auto* program = made.load(std::memory_order_acquire)) return program;
  auto program =
      platform::MemoryProgram::create("qel-codemode-engine", {kEngineImage, kEngineImageSize});
  if (!program) return std::move(program).take_error();
  const auto* kept = new platform::MemoryProgram(std::move(*program));
  made.store(kept, std::memory_order_release);
  return kept;
}

}  // namespace qel::codemode
