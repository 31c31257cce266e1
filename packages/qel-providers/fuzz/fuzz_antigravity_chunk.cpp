// Feeds arbitrary data lines, one per input line, to the Antigravity
// stream twice: once reading each line off its text where the text reader
// takes it (the tree reads the rest), once through the tree alone. The two
// must end in the same events, outcomes, message and usage: a reader that
// disagrees with the tree changes what the host is told.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antigravity/chunk_text.hpp"
#include "antigravity/sse.hpp"
#include "antigravity/stream.hpp"
#include "differential.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/events.hpp"
#include "qel/json/json.hpp"

namespace {

using namespace qel;
using namespace qel::providers::antigravity;

json::Value model() {
  json::Value m = json::Value::object();
  m["id"] = "gemini-3-pro";
  m["api"] = "google-gemini-cli";
  m["provider"] = "antigravity";
  m["cost"] = {{"input", 1.25}, {"output", 10}, {"cacheRead", 0.31}};
  return m;
}

// Ids the stream makes up for calls without one differ from run to run.
std::string without_made_up_ids(std::string text) {
  constexpr std::string_view kMark = "\"call_";
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
    const std::size_t end = text.find('"', at + kMark.size());
    if (end == std::string::npos) break;
    text.replace(at + kMark.size(), end - at - kMark.size(), "id");
  }
  return text;
}

struct Run {
  AntigravityStreamState state = partial_message(model(), 7);
  std::pair<ai::EventSender, ai::EventStream> channel = ai::new_event_stream();
  ChunkReading reading;
  std::string record;  // every outcome and event, in order
  bool ended = false;

  void feed(std::string_view data, bool from_text) {
    if (ended) return;
    std::optional<Result<ChunkOutcome>> outcome;
    if (from_text) {
      outcome = handle_data_line(state, reading, data, channel.first);
    } else if (auto tree = json::parse(data)) {
      outcome = handle_response_chunk(state, unwrap_response(std::move(*tree)), channel.first);
    }
    if (!outcome) {
      record += "skipped\n";
    } else if (!*outcome) {
      record += "error " + outcome->error() + "\n";
      ended = true;
    } else {
      record += "outcome " + std::to_string(static_cast<int>(**outcome)) + "\n";
      if (**outcome == ChunkOutcome::Done) ended = true;
    }
    while (true) {
      auto next = channel.second.next_for(std::chrono::nanoseconds(0));
      if (next.kind != ai::EventStream::Received::Event) break;
      record += json::write(ai::assistant_event_to_json(*next.event)) + "\n";
    }
  }

  std::string summary() const {
    return without_made_up_ids(record +
                               json::write(ai::assistant_message_to_json(state.message.message())) +
                               "\n" + json::write(state.usage));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run text_first, tree_only;
  for (const std::string_view line : qel::testing::input_lines(data, size)) {
    text_first.feed(line, true);
    tree_only.feed(line, false);
  }
  qel::testing::require_same(text_first.summary(), tree_only.summary());
  return 0;
}
