#pragma once
// The host JSON of a request's events, written straight into the exact-size
// buffer the host receives: the same bytes as writing event_to_host_json's
// value, without building it. A long answer is re-sent whole by every event
// in the full form, so what did not change since the last event is not
// written again: the escaped text of each text and thinking block grows with
// the block, and the message's other fields and blocks are kept written
// until they change.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ai/events.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/provider/event_json.hpp"

namespace qel::sdk::provider {

// One per request, like its EventJsonState; not shared between threads.
class HostEventWriter {
 public:
  // The event's text as a plug-in buffer that passes to the host; released
  // through free_result. Only non-terminal events are passed here.
  abi::HostStr write(const ai::AssistantMessageEvent& event);
  // The final message's text, as json::write(assistant_message_to_json)
  // gives it, in a buffer like the above: a block whose text continues what
  // the events carried takes its kept escape. `message` is left as it came.
  abi::HostStr write_message(ai::AssistantMessage& message);

 private:
  // A stretch of the text: bytes of `scratch_` or a view of a cache that no
  // step of the same event changes.
  struct Piece {
    const char* external = nullptr;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // What a block of the message was written as.
  struct Written {
    std::shared_ptr<const ai::Content> shape;  // its identity
    std::string open;   // a text or thinking block: up to its text's opening quote
    std::string close;  // from the text's closing quote on
    std::string whole;  // any other block
    // A tool call: where in `whole` its arguments stand, written once for
    // its events.
    std::size_t arguments_at = 0;
    std::size_t arguments_size = 0;
    bool text_kind = false;
    ai::SharedText covered;  // the text `escaped` holds, escaped
    std::size_t covered_bytes = 0;
    std::string escaped;
  };

  void refresh(const ai::PartialMessage& partial);
  static void write_shape(Written& written, const ai::Content& shape);
  static void write_tool_call(Written& written, const ai::ToolCall& call);
  void add_final_block(std::size_t index, const ai::Content& block);
  void refresh_block(Written& written, const ai::PartialBlock& block);
  void add(std::string_view text);  // copied into scratch_
  void add_external(std::string_view text);
  void add_string(std::string_view text);
  void add_block_text(const Written& written, std::string_view text);
  void add_partial(const ai::PartialMessage& partial);
  [[nodiscard]] const Written* written_call(const ai::PartialMessage& partial, uint64_t index,
                                            const ai::ToolCall& call) const;
  void add_tool_call_keys(const ai::ToolCall& call, const Written* written);
  [[nodiscard]] abi::HostStr assemble() const;

  EventJsonState compaction_;
  ai::PartialMessage head_of_;  // the message whose head `head_` holds
  std::string head_;            // its fields after "content", as written
  std::vector<Written> blocks_;
  std::string scratch_;
  std::vector<Piece> pieces_;
};

}  // namespace qel::sdk::provider
