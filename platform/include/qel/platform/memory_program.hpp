#pragma once
// A program that a deliverable carries as bytes, held in a sealed memory
// file for start() to run: the deliverable stays one file, and nothing on
// disk can be swapped in under it.
#include <cstddef>
#include <span>
#include <string>

#include "qel/platform/fd.hpp"
#include "qel/result.hpp"

namespace qel::platform {

class MemoryProgram {
 public:
  // Copies `image` (an executable the system can run) into a new memory
  // file named `name`, which can then never be written, shrunk or grown
  // again. Error: the system's message.
  [[nodiscard]] static Result<MemoryProgram> create(const char* name,
                                                    std::span<const unsigned char> image);

  // The path to give as Command::program. It names this process's open
  // file, so it is valid while this object lives and only in this process
  // and the children start() makes.
  const std::string& path() const noexcept { return path_; }

 private:
  MemoryProgram(UniqueFd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  UniqueFd file_;
  std::string path_;
};

}  // namespace qel::platform
