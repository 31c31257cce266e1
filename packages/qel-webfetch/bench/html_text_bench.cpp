// The HTML reduction on a page of many script elements against a page of
// plain paragraphs of the same size, in the same run; prints the ratio.
// Usage: qel_webfetch_bench [bytes] [rounds]  (default 1 MiB, 5 rounds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "html_text.hpp"

namespace {

// Times html_to_text on two generated pages of equal byte size, one dense with script elements and
// one with paragraphs only. Both pages are built before timing starts, and the fastest round of
// each gives the printed ratio.
std::string scripts_page(size_t bytes, size_t elements) {
  const size_t each = bytes / elements;
  const std::string open = "<script>", close = "</script>";
  // The 2 is the "w " before each element. For 1048576 bytes and 10000 elements, `each` is 104 and
  // the body 85, so one piece is again 104 bytes.
  const std::string body(
      each > open.size() + close.size() + 2 ? each - open.size() - close.size() - 2 : 1, 'v');
  std::string page;
  page.reserve(bytes + each);
  while (page.size() + each <= bytes) page += "w " + open + body + close;
  // Fills the remainder with spaces, or cuts an overshoot, so that the size is exact.
  page.resize(bytes, ' ');
  return page;
}

std::string paragraphs_page(size_t bytes) {
  std::string page;
  // One paragraph is 49 bytes, so the last one cannot outgrow the extra 64.
  page.reserve(bytes + 64);
  while (page.size() < bytes) page += "<p>Plain words of a paragraph, nothing else.</p>\n";
  page.resize(bytes);
  return page;
}

double best_seconds(const std::string& page, int rounds, size_t& out_size) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = qel::webfetch::html_to_text(page);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    out_size = text.size();
    // The minimum is least disturbed by other load on the machine.
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1048576;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string scripts = scripts_page(bytes, 10000);
  const std::string plain = paragraphs_page(bytes);
  size_t scripts_out = 0, plain_out = 0;
  const double scripts_time = best_seconds(scripts, rounds, scripts_out);
  const double plain_time = best_seconds(plain, rounds, plain_out);
  // A ratio from one run largely cancels the machine's speed, which absolute times would not.
  std::printf(
      "html_to_text on %zu bytes: 10000 script elements %.3f ms (%zu bytes out), "
      "plain paragraphs %.3f ms (%zu bytes out), ratio %.2f (target at most 2)\n",
      bytes, scripts_time * 1e3, scripts_out, plain_time * 1e3, plain_out,
      scripts_time / plain_time);
  return 0;
}
