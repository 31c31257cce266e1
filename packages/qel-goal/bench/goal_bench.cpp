// A turn end reads every "goal-state" entry of the branch (the query has no
// limit). This program times the turn-end handler, through the real entry
// and the stand-in host's session, on a branch of stored states, against
// one parse and one write of that branch's reply text in the same run, and
// prints the ratio.
//
//   qel_goal_bench [entries=1000] [archived goals per entry=100] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace {

using qel::json::Value;
using Clock = std::chrono::steady_clock;

Value stored_goal(const std::string& title, const char* status, int64_t at) {
  Value goal = Value::object();
  goal["title"] = title;
  goal["status"] = status;
  goal["notes"] = "notes of " + title + ", long enough to look like real progress notes";
  goal["startedAt"] = at;
  goal["updatedAt"] = at + 1000;
  goal["turnsUsed"] = 3;
  goal["maxTurns"] = 40;
  goal["deadlineMs"] = Value();
  return goal;
}

template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const size_t archived = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  qel::harness::Host host;
  auto loaded = host.load(QEL_GOAL_PATH);
  if (!loaded.ok() || *loaded != 0) {
    std::fprintf(stderr, "qel_goal_bench: the plug-in did not load\n");
    return 1;
  }
  Value goals = Value::object();
  goals["active"] = stored_goal("the active goal", "active", 1700000000000);
  goals["archived"] = Value::array();
  for (size_t i = 0; i < archived; ++i) {
    goals["archived"].push_back(stored_goal("archived goal " + std::to_string(i), "complete",
                                            1600000000000 + static_cast<int64_t>(i)));
  }
  for (size_t i = 0; i < entries; ++i) {
    host.append_session_entry(
        Value{{"type", "custom"}, {"customType", "goal-state"}, {"data", goals}});
  }
  const std::string reply =
      qel::json::write(Value{{"filtered", true}, {"entries", host.session_entries()}});

  size_t sink = 0;
  const double baseline = best_seconds(rounds, [&] {
    auto parsed = qel::json::parse(reply);
    if (!parsed.ok()) std::abort();
    sink += qel::json::write(*parsed).size();
  });
  const double handler = best_seconds(rounds, [&] {
    if (host.send_event(20) != std::vector<uint32_t>{0}) std::abort();
  });

  std::printf("goal turn end on %zu entries x %zu archived goals (%.1f MB reply)\n", entries,
              archived, static_cast<double>(reply.size()) / 1e6);
  std::printf("  one parse + one write: %8.3f ms\n", baseline * 1e3);
  std::printf("  turn-end handler:      %8.3f ms\n", handler * 1e3);
  std::printf("  ratio: %.2fx (target <= 3x)\n", handler / baseline);
  return sink == 0 ? 1 : 0;
}
