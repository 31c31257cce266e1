// A chunk read from its text without a tree must change the stream exactly
// as its tree does; what the text reader does not follow is left to the tree.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "qel/ai/chat_chunks.hpp"

namespace qel::ai {
namespace {

using namespace std::chrono_literals;
using testing::chat_model;
using testing::kinds;

// What the two ways of reading are compared by. Events count by kind and order only; the text they
// carry is checked through the final message.
struct Outcome {
  AssistantMessage message;
  std::vector<std::string> kinds;
  std::optional<std::string> providerError;
  FinishReason finish = FinishReason::None;
};

// The chunks applied in order, each read from its text when `from_text`
// (the tree reads those the text reader declines), else from its tree.
Outcome apply_all(const std::vector<std::string>& chunks, bool from_text,
                  std::vector<bool>* read_from_text = nullptr) {
  auto [sender_end, stream] = new_event_stream();
  // The sender sits in an optional so that it can be destroyed before the stream is drained.
  std::optional<EventSender> owned(std::move(sender_end));
  EventSender& sender = *owned;
  // Time is passed in as offsets from one reading: chunks at 1 ms, the last flush at 2 ms. The
  // speed of the machine therefore cannot change which deltas the time rule releases, and both
  // runs see the same offsets.
  const SteadyTime t0 = std::chrono::steady_clock::now();
  ChatStreamState state = new_chat_stream_state(chat_model(), t0);
  json::PullReader reader;
  for (const std::string& text : chunks) {
    // Fresh fields for each chunk, so that nothing read from one text carries over into the next.
    ChatChunkFields fields;
    // Without from_text the text reader is not even called, and the chunk counts as read from its
    // tree.
    const bool fast = from_text && read_chat_chunk_text(reader, text, fields);
    if (read_from_text) read_from_text->push_back(fast);
    if (fast) {
      // The fields are applied only after the text reader has accepted the whole text, so a
      // declined chunk reaches the tree path with the state untouched. If the parse fails as well,
      // the chunk is skipped.
      apply_chat_chunk(state, sender, fields, t0 + 1ms);
    } else if (auto tree = json::parse(text)) {
      parse_chat_chunk(state, sender, *tree, t0 + 1ms);
    }
  }
  // Small deltas may still be held back; sending them now makes them show among the kinds.
  flush_pending_deltas(state, sender, t0 + 2ms);
  owned.reset();  // the stream ends, so drain() returns
  return {state.message.message(), kinds(testing::drain(stream)), state.providerError,
          state.finishReason};
}

// The last column says whether the text reader must take the chunk itself. It is expected to
// decline usage, tool calls, errors, repeated keys, a root that is no object, and malformed text.
// Members of an unexpected type are no reason to decline, so the result there must match the
// tree's handling of them.
TEST(ChunkText, ReadsAsTheTreeDoesOrLeavesTheChunkToIt) {
  struct Case {
    const char* name;
    std::string text;
    bool from_text;
  };
  // When adding a case, choose the flag by what read_chat_chunk_text returns for the text, not by
  // whether the chunk has an effect: a chunk with no choices is still read from its text.
  const std::vector<Case> cases = {
      {"text", R"({"choices":[{"delta":{"content":"hi"}}]})", true},
      {"the usual members around",
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
       R"("choices":[{"index":0,"delta":{"role":"assistant","content":"a\n\"b\" \u00e9"},)"
       R"("logprobs":null,"finish_reason":null}],"usage":null})",
       true},
      {"non-ASCII text", "{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\xF0\x9F\x98\x80\"}}]}",
       true},
      {"empty content", R"({"choices":[{"delta":{"content":""}}]})", true},
      {"content of another type", R"({"choices":[{"delta":{"content":5}}]})", true},
      {"reasoning in order of the keys' rank",
       R"({"choices":[{"delta":{"reasoning":"r","reasoning_content":"rc"}}]})", true},
      {"a higher-ranked reasoning key that is no string wins",
       R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r"}}]})", true},
      {"finish reason", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
      {"unknown finish reason", R"({"choices":[{"delta":{},"finish_reason":"odd"}]})", true},
      {"only the first choice counts",
       R"({"choices":[{"delta":{"content":"1"}},{"delta":{"content":"2"}}]})", true},
      {"a choice that is no object", R"({"choices":[7,{"delta":{"content":"2"}}]})", true},
      {"choices that are no array", R"({"choices":{"delta":{"content":"x"}}})", true},
      {"no choices", R"({"id":"x","model":"m","choices":[]})", true},
      {"id and model of other types", R"({"id":1,"model":null,"choices":[]})", true},
      {"delta that is no object", R"({"choices":[{"delta":"x","finish_reason":"length"}]})", true},
      {"escaped keys", R"({"choices":[{"d\u0065lta":{"c\u006fntent":"k"}}]})", true},
      // Each decoded string must outlive the reader's next one.
      {"decoded strings one after another",
       R"({"id":"\u0069d","model":"m\u00e9","choices":[{"delta":{"content":"\u00e9a",)"
       R"("reasoning":"r\u00e9"},"fin\u0069sh_reason":"le\u006egth"}]})",
       true},
      {"usage", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})", false},
      {"usage in the choice",
       R"({"choices":[{"delta":{"content":"u"},"usage":{"completion_tokens":2}}]})", false},
      {"tool calls",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f",)"
       R"("arguments":"{}"}}]}}]})",
       false},
      {"an error", R"({"error":{"message":"boom"}})", false},
      {"a repeated key", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"a repeated choices", R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
      {"no object", R"([{"choices":[]}])", false},
      {"not JSON", R"({"choices":[{"delta":{"content":"a"}}]]})", false},
      {"trailing text", R"({"choices":[]} x)", false},
  };
  for (const Case& c : cases) {
    // After a first chunk, so that set-if-changed and open blocks are seen.
    const std::vector<std::string> chunks = {
        R"({"id":"first","model":"m0","choices":[{"delta":{"content":"0"}}]})", c.text};
    // Records the path each chunk took. Without it, a text reader that declined everything would
    // still pass the comparisons below, since both runs would then use the tree.
    std::vector<bool> read_from_text;
    const Outcome text = apply_all(chunks, true, &read_from_text);
    // Not const, because its timestamp is overwritten before the messages are compared.
    Outcome tree = apply_all(chunks, false);
    tree.message.timestamp = text.message.timestamp;  // each state takes its own clock reading
    // The opening chunk must go through the text reader too, so the expected list is true followed
    // by the case's flag, such as true, false for "usage".
    EXPECT_EQ(read_from_text, (std::vector<bool>{true, c.from_text})) << c.name;
    EXPECT_EQ(text.message, tree.message) << c.name;
    EXPECT_EQ(text.kinds, tree.kinds) << c.name;
    EXPECT_EQ(text.providerError, tree.providerError) << c.name;
    EXPECT_EQ(text.finish, tree.finish) << c.name;
  }
}

}  // namespace
}  // namespace qel::ai
