/*
 * Builds the JSON text of a request by joining raw string pieces, so nothing here checks that the
 * result is well formed. request_text writes the model, the messages, then the tools and options,
 * taking each later message from assistant_text or tool_result_text. The turn number goes into
 * ids, texts and times, which makes the messages differ while the text stays the same on every
 * run.
 */
#pragma once
// A provider request of a long conversation with tool calls, as the host
// would send it after many turns.
#include <string>

namespace qel::ai::bench {

// Only the input and output counts follow the turn: turn 3 gives 1203 and 83.
inline std::string usage_text(int turn) {
  return R"({"input":)" + std::to_string(1200 + turn) + R"(,"output":)" +
         std::to_string(80 + turn) +
         R"(,"cacheRead":512,"cacheWrite":0,"totalTokens":1792,"cost":{"input":0.0036,"output":0.0012,"cacheRead":0.0001,"cacheWrite":0,"total":0.0049}})";
}

inline std::string assistant_text(int turn) {
  // tool_result_text spells the same id for the same turn; the two must change together or results
  // lose their calls.
  const std::string id = "call_" + std::to_string(turn);
  return R"({"role":"assistant","content":[{"type":"text","text":"Reading the file to see what changed in step )" +
         std::to_string(turn) + R"(."},{"type":"toolCall","id":")" + id +
         R"(","name":"read","arguments":{"path":"src/module_)" + std::to_string(turn) +
         R"(.cpp","offset":1,"limit":200}}],"api":"openai-completions","provider":"local","model":"coder-7b","usage":)" +
         usage_text(turn) + R"(,"stopReason":"tooluse","timestamp":)" +
         std::to_string(1700000000000LL + turn) + "}";
}

inline std::string tool_result_text(int turn) {
  // In a raw string the \n stays a backslash and a letter, which is the JSON escape; a real line
  // break inside a JSON string would be invalid.
  return R"({"role":"toolResult","toolCallId":"call_)" + std::to_string(turn) +
         R"(","toolName":"read","content":[{"type":"text","text":"int main() {\n  return )" +
         std::to_string(turn) + R"(;\n}\n"}],"isError":false,"timestamp":)" +
         std::to_string(1700000000100LL + turn) + "}";
}

// `messages` conversation messages: a user turn, then assistant tool calls
// each followed by its result.
inline std::string request_text(int messages) {
  // This piece ends inside the open messages array, which the last piece closes.
  std::string text =
      R"({"model":{"id":"coder-7b","name":"Coder 7B","api":"openai-completions","provider":"local","baseUrl":"http://127.0.0.1:8080/v1","reasoning":true,"thinkingLevelMap":{"low":"low","high":"high"},"input":["text","image"],"cost":{"input":3,"output":15,"cacheRead":0.3,"cacheWrite":3.75,"tiers":[{"input":6,"output":22.5,"cacheRead":0.6,"cacheWrite":7.5,"inputTokensAbove":200000}]},"contextWindow":262144,"maxTokens":32768,"headers":{"x-client":"qel"},"compat":{"openaiCompletions":{"supportsStore":false,"maxTokensField":"max_tokens"}}},"context":{"systemPrompt":"You are a careful coding assistant.","messages":[)";
  // Written whatever the count, so 0 and 1 both give this single message.
  text += R"({"role":"user","content":"Please fix the failing build.","timestamp":1700000000000})";
  for (int i = 1; i < messages; ++i) {
    text += ',';
    // A result takes the number of the turn before it: i = 1 writes call_1 and i = 2 its result.
    // An even count ends on a call with no result, as 200 does with call_199.
    text += (i % 2 == 1) ? assistant_text(i) : tool_result_text(i - 1);
  }
  text +=
      R"(],"tools":[{"name":"read","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]}},{"name":"edit","description":"Edit a file","parameters":{"type":"object","properties":{"path":{"type":"string"}}},"constrainedSampling":{"type":"json_schema","strict":"prefer"}}]},"options":{"reasoning":"high","maxTokens":4096}})";
  return text;
}

}  // namespace qel::ai::bench
