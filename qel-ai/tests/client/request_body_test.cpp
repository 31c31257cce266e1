// The chat-completions body built from the model record and the
// conversation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client_fixture.hpp"
#include "qel/ai/openai_completions.hpp"

namespace qel::ai {
namespace {

using testing::chat_model;
using testing::compat;
using testing::js;

Message assistant(std::vector<Content> content) {
  AssistantMessage message;
  message.content = std::move(content);
  return Box<AssistantMessage>(std::move(message));
}

Message tool_result(std::string id, std::vector<Content> content, std::string name = "tool") {
  ToolResultMessage message;
  message.toolCallId = std::move(id);
  message.toolName = std::move(name);
  message.content = std::move(content);
  return Box<ToolResultMessage>(std::move(message));
}

Message user(std::string text) {
  return UserMessage{std::move(text), 0};
}

ImageContent image() {
  return ImageContent{"AAAA", "image/png"};
}

TEST(ChatRequest, TheWorkedExample) {
  Model model = chat_model();
  model.reasoning = true;
  model.maxTokens = 16384;
  compat(model).requiresReasoningContent = true;
  compat(model).thinkingFormat = ThinkingFormat::Deepseek;
  StreamOptions options;
  options.reasoning = ThinkingLevel::High;
  Context context;
  context.systemPrompt = "be brief";
  context.tools = {Tool{"read", "reads", js(R"({"type":"object"})"), std::nullopt}};
  context.messages = {
      user("hi"),
      assistant({ThinkingContent{"hmm", std::nullopt, false}, TextContent{"ok", std::nullopt},
                 ToolCall{"c1", "read", js(R"({"p":"a"})"), std::nullopt, std::nullopt}}),
      tool_result("c1", {TextContent{"file", std::nullopt}}),
  };
  EXPECT_EQ(json::write(build_chat_request(model, context, options)),
            json::write(js(R"({"model":"m-1","messages":[
      {"role":"system","content":"be brief"},
      {"role":"user","content":"hi"},
      {"role":"assistant","content":"ok","tool_calls":[{"id":"c1","type":"function",
        "function":{"name":"read","arguments":"{\"p\":\"a\"}"}}],"reasoning_content":"hmm"},
      {"role":"tool","tool_call_id":"c1","content":"file"}],
      "stream":true,"stream_options":{"include_usage":true},"max_completion_tokens":16384,
      "thinking":{"type":"enabled"},"reasoning_effort":"high",
      "tools":[{"type":"function","function":{"name":"read","description":"reads",
        "parameters":{"type":"object"}}}]})")));
}

TEST(ChatRequest, AssistantMessages) {
  Model model = chat_model();
  Context context;
  context.systemPrompt = "";
  context.messages = {
      assistant({ThinkingContent{"only thinking", std::nullopt, false}}),
      assistant({ToolCall{"c", "t", js("{}"), std::nullopt, std::nullopt}}),
      assistant({TextContent{"one", std::nullopt}, TextContent{"two", std::nullopt}}),
  };
  json::Value body = build_chat_request(model, context, {});
  EXPECT_EQ(json::write(body["messages"]), json::write(js(R"([
      {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",
        "function":{"name":"t","arguments":"{}"}}]},
      {"role":"assistant","content":"one\ntwo"}])")));

  compat(model).requiresThinkingAsText = true;
  context.messages = {assistant({TextContent{"t", std::nullopt}}),
                      assistant({ThinkingContent{"a", std::nullopt, false},
                                 ThinkingContent{"b", std::nullopt, false}})};
  compat(model).requiresReasoningContent = true;
  body = build_chat_request(model, context, {});
  EXPECT_EQ(json::write(body["messages"]), json::write(js(R"([
      {"role":"assistant","content":[{"type":"text","text":"t"}],"reasoning_content":""},
      {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],
       "reasoning_content":"ab"}])")));
}

TEST(ChatRequest, ToolResultsAndTheirImages) {
  Model model = chat_model();
  model.input = {InputKind::Text, InputKind::Image};
  compat(model).requiresAssistantAfterToolResult = true;
  compat(model).requiresToolResultName = true;
  Context context;
  context.messages = {tool_result("a", {image()}), tool_result("b", {}, ""), user("next")};
  const std::string bridge =
      R"({"role":"assistant","content":"I have processed the tool results."})";
  EXPECT_EQ(json::write(build_chat_request(model, context, {})["messages"]), json::write(js(R"J([
      {"role":"tool","tool_call_id":"a","content":"(see attached image)","name":"tool"},
      {"role":"tool","tool_call_id":"b","content":"(no tool output)"},)J" + bridge + R"J(,
      {"role":"user","content":[{"type":"text","text":"Attached image(s) from tool result:"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},)J" + bridge +
                                                                                            R"J(,
      {"role":"user","content":"next"}])J")));

  // Without image input the images go nowhere; pending ones end a conversation.
  model.input = {InputKind::Text};
  context.messages = {tool_result("a", {image()})};
  EXPECT_EQ(build_chat_request(model, context, {})["messages"].size(), 1u);
  model.input = {InputKind::Image};
  EXPECT_EQ(build_chat_request(model, context, {})["messages"].back()["role"], "user");
}

TEST(ChatRequest, MaxTokens) {
  struct Case {
    bool reasoning;
    bool counts;
    uint64_t model_max;
    std::optional<uint64_t> option_max;
    std::optional<ThinkingLevel> level;
    std::optional<ThinkingBudgets> budgets;
    std::string expected;  // "key=value" or "" for no key
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {false, false, 100, std::nullopt, std::nullopt, std::nullopt, "max_tokens=100"},
      {true, false, 100, std::nullopt, std::nullopt, std::nullopt, "max_completion_tokens=100"},
      {false, false, 100, 0, std::nullopt, std::nullopt, ""},
      {false, false, 0, std::nullopt, std::nullopt, std::nullopt, ""},
      {true, true, 8192, std::nullopt, ThinkingLevel::Medium, std::nullopt,
       "max_completion_tokens=16384"},
      {true, true, 8192, std::nullopt, ThinkingLevel::Max, std::nullopt,
       "max_completion_tokens=24576"},
      {true, true, 0, std::nullopt, ThinkingLevel::Low, std::nullopt, "max_completion_tokens=2048"},
      {true, true, 10, std::nullopt, ThinkingLevel::Low, ThinkingBudgets{{}, 5, {}, {}},
       "max_completion_tokens=15"},
      {true, true, max, std::nullopt, ThinkingLevel::High, std::nullopt,
       "max_completion_tokens=" + std::to_string(max)},
      {true, true, 10, 7, ThinkingLevel::High, std::nullopt, "max_completion_tokens=7"},
  };
  for (const Case& c : cases) {
    Model model = chat_model();
    model.reasoning = c.reasoning;
    model.maxTokens = c.model_max;
    if (c.counts) compat(model).reasoningCountsTowardMaxTokens = true;
    StreamOptions options;
    options.maxTokens = c.option_max;
    options.reasoning = c.level;
    options.thinkingBudgets = c.budgets;
    const json::Value body = build_chat_request(model, {}, options);
    std::string found;
    for (const char* key : {"max_tokens", "max_completion_tokens"}) {
      if (body.contains(key))
        found = std::string(key) + "=" + std::to_string(body[key].get<uint64_t>());
    }
    EXPECT_EQ(found, c.expected);
  }
  Model named = chat_model();
  named.maxTokens = 5;
  compat(named).maxTokensField = MaxTokensField::MaxCompletionTokens;
  EXPECT_TRUE(build_chat_request(named, {}, {}).contains("max_completion_tokens"));
}

TEST(ChatRequest, ReasoningEffortThinkingAndFlags) {
  Model model = chat_model();
  model.reasoning = true;
  StreamOptions options;
  EXPECT_FALSE(build_chat_request(model, {}, options).contains("reasoning_effort"));
  options.reasoning = ThinkingLevel::Xhigh;
  EXPECT_EQ(build_chat_request(model, {}, options)["reasoning_effort"], "high");
  model.thinkingLevelMap =
      ThinkingLevelMap{{ThinkingLevel::Off, "none"}, {ThinkingLevel::Xhigh, std::nullopt}};
  EXPECT_FALSE(build_chat_request(model, {}, options).contains("reasoning_effort"));
  options.reasoning.reset();
  EXPECT_EQ(build_chat_request(model, {}, options)["reasoning_effort"], "none");
  compat(model).supportsReasoningEffort = false;
  EXPECT_FALSE(build_chat_request(model, {}, options).contains("reasoning_effort"));

  Model plain = chat_model();
  compat(plain).thinkingFormat = ThinkingFormat::Deepseek;
  options.reasoning = ThinkingLevel::High;
  json::Value body = build_chat_request(plain, {}, options);
  EXPECT_EQ(body["thinking"]["type"], "disabled");
  EXPECT_FALSE(body.contains("reasoning_effort"));
  plain.thinkingLevelMap = ThinkingLevelMap{{ThinkingLevel::Off, std::nullopt}};
  EXPECT_FALSE(build_chat_request(plain, {}, options).contains("thinking"));

  Model flags = chat_model();
  compat(flags).supportsStore = true;
  compat(flags).supportsUsageInStreaming = false;
  compat(flags).supportsDeveloperRole = true;
  flags.reasoning = true;
  Context context;
  context.systemPrompt = "sys";
  body = build_chat_request(flags, context, {});
  EXPECT_EQ(body["store"], false);
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["messages"][0]["role"], "developer");
  // Another compat kind: every flag counts as unset.
  flags.compat = AnthropicMessagesCompat{};
  body = build_chat_request(flags, context, {});
  EXPECT_FALSE(body.contains("store"));
  EXPECT_EQ(body["messages"][0]["role"], "system");
}

TEST(ChatRequest, TemperatureAndSamplingParameters) {
  Model model = chat_model();
  model.samplingParams = js(R"({"temperature":0.2,"top_k":5})");
  StreamOptions options;
  options.temperature = 0.7;
  json::Value body = build_chat_request(model, {}, options);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "stream_options",
                                            "temperature", "top_k"}));
  EXPECT_EQ(body["temperature"], 0.2);
  model.samplingParams.reset();
  options.temperature = std::nan("");
  EXPECT_TRUE(build_chat_request(model, {}, options)["temperature"].is_null());
}

TEST(ChatRequest, UserContentBlocks) {
  Context context;
  context.messages = {UserMessage{std::vector<Content>{TextContent{"", std::nullopt}, image(),
                                                       ThinkingContent{"x", std::nullopt, false}},
                                  0}};
  EXPECT_EQ(
      json::write(build_chat_request(chat_model(), context, {})["messages"][0]["content"]),
      R"([{"type":"text","text":""},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])");
}

}  // namespace
}  // namespace qel::ai
