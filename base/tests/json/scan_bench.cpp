// How long the reader and the writer take on the kinds of string ordinary
// JSON holds, against the same module built with its byte-at-a-time string
// scan (a twin of this program) and against nlohmann-json, all in one run.
// Each of the three is timed in a fresh child process of its own, so that
// none inherits the heap another left. Prints milliseconds per case and
// their ratios; the figures inform, they do not fail the run.
//
// Arguments: [scale] (default 1: the sizes in kCases; 0.01 for a smoke run)
// and, in a child, --module-only or --nlohmann-only [case], which prints one
// "case read-ms write-ms" line per case (or for the one case named).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "qel/json/json.hpp"
#if defined(QEL_JSON_SCAN_BENCH_SCALAR_PATH)
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"
#endif

namespace {

struct Case {
  const char* name;
  int count;                          // elements of the top-level array
  std::string (*element)(int index);  // one element's text
};

std::string short_string(int i) {
  return "\"item " + std::to_string(i % 1000) + "\"";
}

std::string small_object(int i) {
  return R"({"id":)" + std::to_string(i) + R"(,"name":"tool )" + std::to_string(i) +
         R"(","enabled":true,"tags":["read","write"],"weight":0.5})";
}

std::string utf8_text(int i) {
  return "\"Grüße aus München, καλημέρα κόσμε, こんにちは世界 " + std::to_string(i) + "\"";
}

std::string escaped_text(int i) {
  return R"("line )" + std::to_string(i) +
         R"( with \"quotes\", a path C:\\tmp\\x, a tab\t and a newline\n, \u00e9")";
}

std::string long_plain_string(int i) {
  std::string text = "\"";
  for (int k = 0; text.size() < 4096; ++k) text += "plain words of text " + std::to_string(k + i);
  return text + "\"";
}

constexpr Case kCases[] = {
    {"short-strings-100k", 100000, short_string},
    {"short-strings-1m", 1000000, short_string},
    {"small-objects-20k", 20000, small_object},
    {"utf8-text-20k", 20000, utf8_text},
    {"escaped-text-20k", 20000, escaped_text},
    {"long-plain-strings-500", 500, long_plain_string},
};

std::string document(const Case& c, double scale) {
  const int count = std::max(1, static_cast<int>(c.count * scale));
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += c.element(i);
  }
  return text + "]";
}

// The fastest of several runs of `body`, in milliseconds: the least
// disturbed by other work on the machine. Runs at least five times and, at
// full scale, for at least a fifth of a second.
template <class Body>
double best_ms(double scale, Body&& body) {
  using Clock = std::chrono::steady_clock;
  const auto least = std::chrono::duration<double, std::milli>(200 * std::min(scale, 1.0));
  double best = 1e300;
  const auto started_all = Clock::now();
  for (int run = 0; run < 200; ++run) {
    const auto started = Clock::now();
    body();
    const auto ended = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(ended - started).count());
    if (run >= 4 && ended - started_all >= least) break;
  }
  return best;
}

struct Figures {
  double read_ms = 0;
  double write_ms = 0;
};

Figures module_figures(const std::string& text, double scale) {
  Figures figures;
  figures.read_ms = best_ms(scale, [&] {
    if (!qel::json::parse(text)) std::abort();
  });
  const auto value = qel::json::parse(text).value();
  figures.write_ms = best_ms(scale, [&] {
    if (qel::json::write(value).empty()) std::abort();
  });
  return figures;
}

Figures nlohmann_figures(const std::string& text, double scale) {
  Figures figures;
  figures.read_ms = best_ms(scale, [&] {
    if (qel::json::Value::parse(text).is_discarded()) std::abort();
  });
  const auto value = qel::json::Value::parse(text);
  figures.write_ms = best_ms(scale, [&] {
    if (value.dump().empty()) std::abort();
  });
  return figures;
}

#if defined(QEL_JSON_SCAN_BENCH_SCALAR_PATH)
// A child's figures by case name; empty when it could not run.
std::map<std::string, Figures> child_figures(const std::string& program, const char* scale,
                                             const char* mode) {
  qel::platform::Command command;
  command.program = program;
  command.args = {scale, mode};
  command.stderr_to = qel::platform::OutputTo::kInherit;
  std::map<std::string, Figures> figures;
  auto child = qel::platform::start(command);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().c_str());
    return figures;
  }
  qel::platform::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto outcome = qel::platform::run_to_exit(*child, options);
  if (!outcome) {
    std::fprintf(stderr, "%s %s failed: %s\n", program.c_str(), mode, outcome.error().c_str());
    return figures;
  }
  std::istringstream lines(outcome->out.bytes);
  std::string name;
  Figures read;
  while (lines >> name >> read.read_ms >> read.write_ms) figures[name] = read;
  return figures;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const char* scale_text = argc > 1 ? argv[1] : "1";
  const double scale = std::atof(scale_text);
  const char* mode = argc > 2 ? argv[2] : "";
  const bool module_only = std::strcmp(mode, "--module-only") == 0;
  if (module_only || std::strcmp(mode, "--nlohmann-only") == 0) {
    for (const Case& c : kCases) {
      if (argc > 3 && std::strcmp(argv[3], c.name) != 0) continue;
      const std::string text = document(c, scale);
      const Figures figures =
          module_only ? module_figures(text, scale) : nlohmann_figures(text, scale);
      std::printf("%s %.3f %.3f\n", c.name, figures.read_ms, figures.write_ms);
    }
    return 0;
  }
#if defined(QEL_JSON_SCAN_BENCH_SCALAR_PATH)
  // Three rounds of the three children at full scale, each case's best
  // kept: a spell of load on the machine then falls on every contender alike.
  const std::string self = "/proc/self/exe";
  std::map<std::string, Figures> mine, bytewise, theirs;
  const auto keep_best = [](std::map<std::string, Figures>& best,
                            const std::map<std::string, Figures>& round) {
    for (const auto& [name, figures] : round) {
      auto [kept, first] = best.emplace(name, figures);
      kept->second.read_ms = std::min(kept->second.read_ms, figures.read_ms);
      kept->second.write_ms = std::min(kept->second.write_ms, figures.write_ms);
    }
    return !round.empty();
  };
  const int rounds = scale >= 1 ? 3 : 1;
  for (int round = 0; round < rounds; ++round) {
    if (!keep_best(mine, child_figures(self, scale_text, "--module-only")) ||
        !keep_best(bytewise,
                   child_figures(QEL_JSON_SCAN_BENCH_SCALAR_PATH, scale_text, "--module-only")) ||
        !keep_best(theirs, child_figures(self, scale_text, "--nlohmann-only"))) {
      return 1;
    }
  }
  std::printf("%-24s %-6s %9s %9s %9s %13s %15s\n", "case", "op", "module", "scalar", "nlohmann",
              "module/scalar", "module/nlohmann");
  for (const Case& c : kCases) {
    const Figures& m = mine[c.name];
    const Figures& s = bytewise[c.name];
    const Figures& n = theirs[c.name];
    const auto row = [&](const char* op, double module_ms, double scalar_ms, double theirs_ms) {
      std::printf("%-24s %-6s %9.2f %9.2f %9.2f %13.2f %15.2f\n", c.name, op, module_ms, scalar_ms,
                  theirs_ms, ratio(module_ms, scalar_ms), ratio(module_ms, theirs_ms));
    };
    row("read", m.read_ms, s.read_ms, n.read_ms);
    row("write", m.write_ms, s.write_ms, n.write_ms);
  }
  return 0;
#else
  std::fprintf(stderr, "the scalar twin runs only as a child, with --module-only\n");
  return 2;
#endif
}
