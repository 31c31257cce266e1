// qel_codegraph_flood_bench LINES MIB: what a code-indexing server that
// writes faster than its lines are read costs the host. The suite's
// stand-in program writes LINES notifications of MIB MiB of small values
// each before it answers initialize. Prints the host's peak resident growth
// with them against the same calls without them. The figures inform, they
// do not fail the run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qel/harness/peak_host.hpp"
#include "qel/json/json.hpp"

namespace {

using qel::json::Value;
namespace fs = std::filesystem;
namespace peak = qel::harness::testing;

// A project with its index, whose stand-in server floods as `flood` asks.
std::string project(const fs::path& root, const std::string& name, const std::string& flood) {
  const fs::path dir = root / name;
  fs::create_directories(dir / ".codegraph");
  std::ofstream(dir / ".stub-mode") << "flood\n";
  std::ofstream(dir / ".stub-flood") << flood << "\n";
  return dir.string();
}

qel::Result<peak::PeakReport> run_flood(const fs::path& root, const std::string& name, int lines,
                                        uint64_t bytes) {
  const std::string warm = project(root, name + "-warm", "0 0");
  const std::string flooding =
      project(root, name, std::to_string(lines) + " " + std::to_string(bytes));
  const Value calls = Value::array(
      {Value{{"tool", "codegraph_search"}, {"arguments", {{"projectPath", warm}}}},
       Value{{"tool", "codegraph_search"}, {"arguments", {{"projectPath", flooding}}}}});
  const char* path = std::getenv("PATH");
  return peak::run_peak_host(
      {QEL_PEAK_HOST_PATH,
       QEL_CODEGRAPH_PATH,
       calls,
       {{"PATH", std::string(QEL_CODEGRAPH_STUB_DIR) + ":" + (path != nullptr ? path : "")}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qel_codegraph_flood_bench LINES MIB\n");
    return 2;
  }
  const int lines = std::atoi(argv[1]);
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  char pattern[] = "/tmp/qel-codegraph-flood-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const int code =
      peak::report_flood_growth("code-graph lines written ahead", lines * bytes, [&](bool flooded) {
        return run_flood(root, flooded ? "flooding" : "quiet", flooded ? lines : 0, bytes);
      });
  fs::remove_all(root);
  return code;
}
