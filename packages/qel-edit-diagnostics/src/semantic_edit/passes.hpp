#pragma once
// The ten matching passes: each tolerates one kind of difference between an
// oldText and the file text it was copied from and proposes at most one text
// that occurs in the file. Both texts have "\n" line ends.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::edit {

// The two texts split once for all passes of one search.
struct PassInput {
  std::string_view file;
  std::string_view old_text;
  std::vector<std::string_view> lines;          // L
  std::vector<std::string_view> trimmed_lines;  // L, each trimmed
  std::vector<std::string_view> old_lines;      // P
  bool file_ascii = false;
};

PassInput make_pass_input(std::string_view file, std::string_view old_text);

using PassFunction = std::optional<std::string> (*)(const PassInput&);

struct SemanticPass {
  const char* name;
  PassFunction function;
};

// In the order the candidate search runs them.
extern const std::array<SemanticPass, 10> kPassTable;

// Runs the named pass alone; nothing for an unknown name.
std::optional<std::string> run_pass(std::string_view name, std::string_view file,
                                    std::string_view old_text);

}  // namespace qel::edit
