#pragma once
// For the fuzz targets that run one input through two readers that must
// agree: the input's lines, and the check that both ran alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

// The input cut at each LF, at most `most` lines.
inline std::vector<std::string_view> input_lines(const uint8_t* data, std::size_t size,
                                                 std::size_t most = 64) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from <= input.size() && lines.size() < most;) {
    const std::size_t end = std::min(input.find('\n', from), input.size());
    lines.push_back(input.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Aborts with both records unless they are the same.
inline void require_same(const std::string& text_first, const std::string& tree_only) {
  if (text_first == tree_only) return;
  std::fprintf(stderr, "the text reader and the tree disagree\n-- text first:\n%s\n-- tree:\n%s\n",
               text_first.c_str(), tree_only.c_str());
  std::abort();
}

}  // namespace qel::testing
