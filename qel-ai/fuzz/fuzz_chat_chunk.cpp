// Feeds arbitrary chunk texts, one per input line, to the chat-completions
// stream twice: once reading each chunk off its text where the text reader
// takes it (the tree reads the rest), once through the tree alone. The two
// must send the same events and end in the same message: a reader that
// disagrees with the tree changes what the host is told.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "differential.hpp"
#include "qel/ai/chat_chunks.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/events.hpp"
#include "qel/json/json.hpp"

namespace {

using namespace qel;
using namespace qel::ai;
using namespace std::chrono_literals;

Model chat_model() {
  Model model;
  model.id = "m-1";
  model.name = "M";
  model.provider = "prov";
  model.baseUrl = "http://127.0.0.1:1/v1";
  model.input = {InputKind::Text};
  return model;
}

// Each state reads the clock for its message's time stamp.
std::string without_time_stamps(std::string text) {
  constexpr std::string_view kKey = "\"timestamp\":";
  for (std::size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    std::size_t end = at + kKey.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at + kKey.size(), end - at - kKey.size(), "0");
  }
  return text;
}

std::string run(const std::vector<std::string_view>& chunks, bool from_text) {
  auto [sender_end, stream] = new_event_stream();
  std::optional<EventSender> owned(std::move(sender_end));
  EventSender& sender = *owned;
  const SteadyTime t0{};
  ChatStreamState state = new_chat_stream_state(chat_model(), t0);
  json::PullReader reader;
  std::string record;
  SteadyTime now = t0;
  for (const std::string_view text : chunks) {
    now += 7ms;  // past the batching of some deltas, not of all
    ChatChunkFields fields;
    if (from_text && read_chat_chunk_text(reader, text, fields)) {
      apply_chat_chunk(state, sender, fields, now);
    } else if (auto tree = json::parse(text)) {
      parse_chat_chunk(state, sender, *tree, now);
    } else {
      record += "ended: no JSON\n";
      break;
    }
    if (state.limitError) {
      record += "ended: " + *state.limitError + "\n";
      break;
    }
  }
  flush_pending_deltas(state, sender, now + 1s);
  owned.reset();
  while (auto event = stream.next()) {
    record += json::write(assistant_event_to_json(*event)) + "\n";
  }
  record += json::write(assistant_message_to_json(state.message.message())) + "\n";
  record += "error " + state.providerError.value_or("-") + " finish " +
            std::to_string(static_cast<int>(state.finishReason)) + "\n";
  return without_time_stamps(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> chunks = qel::testing::input_lines(data, size);
  qel::testing::require_same(run(chunks, true), run(chunks, false));
  return 0;
}
