// The chat-completions body. What differs between services comes only from
// the model record: its fields and its openaiCompletions compat flags.
#include <limits>

#include "qel/ai/openai_completions.hpp"
#include "write.hpp"

namespace qel::ai {
namespace {

// Builds the JSON body in one pass. build_chat_request looks up the compat flags once, lets
// MessageConverter turn the conversation into the messages array, then adds limits, reasoning
// settings and tools. The converter carries state from message to message, because images from
// tool results are held back until the run of results ends. The helpers for token limits and
// reasoning effort read only their arguments. The model's sampling parameters are applied last and
// so override what was computed before.
constexpr std::string_view kBridgeText = "I have processed the tool results.";
constexpr std::string_view kToolImagesText = "Attached image(s) from tool result:";

// The fallback is static, so the returned reference stays valid after the call; otherwise it
// points into the model. A compat record of another kind counts as none.
const OpenaiCompletionsCompat& compat_of(const Model& model) {
  static const OpenaiCompletionsCompat kUnset;
  if (!model.compat) return kUnset;
  const auto* compat = std::get_if<OpenaiCompletionsCompat>(&*model.compat);
  return compat != nullptr ? *compat : kUnset;
}

bool is_true(const Flag& flag) {
  return flag == true;
}
// Not the negation of is_true: a flag equal to neither value fails both tests. Testing with
// is_false makes a feature on by default, testing with is_true makes it off by default.
bool is_false(const Flag& flag) {
  return flag == false;
}

json::Value text_part(std::string_view text) {
  json::Value part = object();
  put(part, "type", "text");
  put(part, "text", std::string(text));
  return part;
}

// Nothing is encoded here, so the data must already be base64. Type "image/png" with data "AAAA"
// gives "data:image/png;base64,AAAA".
json::Value image_part(const ImageContent& image) {
  json::Value url = object();
  put(url, "url", "data:" + image.mimeType + ";base64," + image.data);
  json::Value part = object();
  put(part, "type", "image_url");
  put(part, "image_url", std::move(url));
  return part;
}

json::Value bridge_message() {
  json::Value message = object();
  put(message, "role", "assistant");
  put(message, "content", std::string(kBridgeText));
  return message;
}

json::Value tool_call_json(const ToolCall& call) {
  json::Value function = object();
  put(function, "name", call.name);
  // The arguments go out as a string holding JSON text, not as a nested object.
  put(function, "arguments", json::write(call.arguments));
  json::Value out = object();
  put(out, "id", call.id);
  put(out, "type", "function");
  put(out, "function", std::move(function));
  return out;
}

// Good for one conversion, since convert moves the result out. It keeps references to the model
// and the flags, which must outlive it.
class MessageConverter {
 public:
  MessageConverter(const Model& model, const OpenaiCompletionsCompat& compat)
      : model_(model), compat_(compat) {}

  json::Value convert(const Context& context) {
    if (context.systemPrompt && !context.systemPrompt->empty()) {
      json::Value system = object();
      const bool developer = model_.reasoning && is_true(compat_.supportsDeveloperRole);
      put(system, "role", developer ? "developer" : "system");
      put(system, "content", *context.systemPrompt);
      out_.push_back(std::move(system));
    }
    for (const Message& message : context.messages) {
      if (const auto* user = std::get_if<UserMessage>(&message)) {
        // Held images must go out before this message, or they would land after a turn that came
        // later than their tool results.
        flush_images();
        add_user(*user);
        after_tool_result_ = false;
      } else if (const auto* assistant = std::get_if<Box<AssistantMessage>>(&message)) {
        flush_images();
        add_assistant(**assistant);
        after_tool_result_ = false;
      } else {
        // Images are not flushed here, so consecutive tool messages stay adjacent. std::get throws
        // if the message is of yet another kind.
        add_tool_result(*std::get<Box<ToolResultMessage>>(message));
        after_tool_result_ = true;
      }
    }
    // A conversation may end with tool results, and then no later message triggers the flush.
    flush_images();
    return std::move(out_);
  }

 private:
  void add_user(const UserMessage& user) {
    // Some services reject a user turn directly after a tool result, so an assistant turn is put
    // between them.
    if (after_tool_result_ && is_true(compat_.requiresAssistantAfterToolResult)) {
      out_.push_back(bridge_message());
    }
    json::Value message = object();
    put(message, "role", "user");
    if (const auto* text = std::get_if<std::string>(&user.content)) {
      put(message, "content", *text);
    } else {
      json::Value parts = json::Value::array();
      for (const Content& block : std::get<std::vector<Content>>(user.content)) {
        if (const auto* text = std::get_if<TextContent>(&block))
          parts.push_back(text_part(text->text));
        if (const auto* image = std::get_if<ImageContent>(&block))
          parts.push_back(image_part(*image));
      }
      put(message, "content", std::move(parts));
    }
    out_.push_back(std::move(message));
  }

  void add_assistant(const AssistantMessage& assistant) {
    // Stays null when there is nothing to say, which is the form a message with only tool calls
    // takes.
    json::Value content(nullptr);
    // Text and thinking become separate parts in their original order, and empty ones are skipped.
    if (is_true(compat_.requiresThinkingAsText)) {
      json::Value parts = json::Value::array();
      for (const Content& block : assistant.content) {
        if (const auto* text = std::get_if<TextContent>(&block); text && !text->text.empty()) {
          parts.push_back(text_part(text->text));
        }
        if (const auto* thinking = std::get_if<ThinkingContent>(&block);
            thinking && !thinking->thinking.empty()) {
          parts.push_back(text_part(thinking->thinking));
        }
      }
      if (!parts.empty()) content = std::move(parts);
    } else {
      std::string joined;
      // Tracks blocks rather than characters: "a" and "b" give "a\nb", while an empty block
      // followed by "a" gives "\na".
      bool first = true;
      for (const Content& block : assistant.content) {
        if (const auto* text = std::get_if<TextContent>(&block)) {
          if (!first) joined += '\n';
          joined += text->text;
          first = false;
        }
      }
      if (!joined.empty()) content = std::move(joined);
    }
    json::Value calls = json::Value::array();
    std::string reasoning;
    for (const Content& block : assistant.content) {
      if (const auto* call = std::get_if<ToolCall>(&block)) calls.push_back(tool_call_json(*call));
      if (const auto* thinking = std::get_if<ThinkingContent>(&block))
        reasoning += thinking->thinking;
    }
    // A turn holding only thinking is dropped here unless the thinking was turned into content
    // above, even if reasoning text was gathered.
    if (content.is_null() && calls.empty()) return;
    json::Value message = object();
    put(message, "role", "assistant");
    put(message, "content", std::move(content));
    if (!calls.empty()) put(message, "tool_calls", std::move(calls));
    // With this flag the key is written even when the reasoning is empty.
    if (is_true(compat_.requiresReasoningContent)) put(message, "reasoning_content", reasoning);
    out_.push_back(std::move(message));
  }

  // The tool message itself carries only text. Images are queued for the user message that
  // flush_images builds.
  void add_tool_result(const ToolResultMessage& result) {
    std::string text;
    bool first = true;
    bool has_image = false;
    for (const Content& block : result.content) {
      if (const auto* part = std::get_if<TextContent>(&block)) {
        if (!first) text += '\n';
        text += part->text;
        first = false;
      }
      has_image = has_image || std::holds_alternative<ImageContent>(block);
    }
    // Content is never sent empty; a placeholder stands in for missing text.
    if (text.empty()) text = has_image ? "(see attached image)" : "(no tool output)";
    json::Value message = object();
    put(message, "role", "tool");
    put(message, "tool_call_id", result.toolCallId);
    put(message, "content", std::move(text));
    if (is_true(compat_.requiresToolResultName) && !result.toolName.empty()) {
      put(message, "name", result.toolName);
    }
    out_.push_back(std::move(message));
    if (!accepts_images()) return;
    for (const Content& block : result.content) {
      if (const auto* image = std::get_if<ImageContent>(&block))
        pending_images_.push_back(image_part(*image));
    }
  }

  // Two tool results with one image each yield tool, tool, then a single user message with the
  // caption and both images. If the service needs it, a bridge message comes before that user
  // message.
  void flush_images() {
    if (pending_images_.empty()) return;
    if (is_true(compat_.requiresAssistantAfterToolResult)) out_.push_back(bridge_message());
    json::Value parts = json::Value::array();
    parts.push_back(text_part(kToolImagesText));
    for (json::Value& image : pending_images_) parts.push_back(std::move(image));
    // The elements were moved from, and the emptied list keeps the next flush from sending them
    // again.
    pending_images_.clear();
    json::Value message = object();
    put(message, "role", "user");
    put(message, "content", std::move(parts));
    out_.push_back(std::move(message));
  }

  bool accepts_images() const {
    for (const InputKind kind : model_.input) {
      if (kind == InputKind::Image) return true;
    }
    return false;
  }

  const Model& model_;
  const OpenaiCompletionsCompat& compat_;
  json::Value out_ = json::Value::array();
  std::vector<json::Value> pending_images_;
  // True while the last converted message was a tool result; add_user reads it before convert
  // resets it.
  bool after_tool_result_ = false;
};

uint64_t default_budget(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::Minimal:
      return 1024;
    case ThinkingLevel::Low:
      return 2048;
    case ThinkingLevel::Medium:
      return 8192;
    case ThinkingLevel::High:
    case ThinkingLevel::Xhigh:
    case ThinkingLevel::Max:
      return 16384;
    case ThinkingLevel::Off:
      return 0;
  }
  return 0;
}

// Gives 0 when reasoning is unset or off. A budget from the caller wins over the default, even if
// it is 0.
uint64_t thinking_budget(const StreamOptions& options) {
  if (!options.reasoning || *options.reasoning == ThinkingLevel::Off) return 0;
  ThinkingLevel level = *options.reasoning;
  // The caller's budgets have no entry above high, so both upper levels share that one, and the
  // default branch below always means high.
  if (level == ThinkingLevel::Xhigh || level == ThinkingLevel::Max) level = ThinkingLevel::High;
  if (options.thinkingBudgets) {
    const ThinkingBudgets& budgets = *options.thinkingBudgets;
    const std::optional<uint64_t>* given = nullptr;
    switch (level) {
      case ThinkingLevel::Minimal:
        given = &budgets.minimal;
        break;
      case ThinkingLevel::Low:
        given = &budgets.low;
        break;
      case ThinkingLevel::Medium:
        given = &budgets.medium;
        break;
      default:
        given = &budgets.high;
        break;
    }
    if (given->has_value()) return **given;
  }
  return default_budget(level);
}

// An explicit limit is used as given, with no budget added. Otherwise a model limit of 4096 at
// medium level with the default budget gives 4096 + 8192 = 12288, if reasoning counts toward the
// limit.
uint64_t max_tokens(const Model& model, const OpenaiCompletionsCompat& compat,
                    const StreamOptions& options) {
  if (options.maxTokens) return *options.maxTokens;
  uint64_t value = model.maxTokens;
  if (model.reasoning && is_true(compat.reasoningCountsTowardMaxTokens)) {
    const uint64_t budget = thinking_budget(options);
    // Comparing with the room left avoids the wrap-around that adding first could cause; the sum
    // stops at the largest value.
    value = budget > std::numeric_limits<uint64_t>::max() - value
                ? std::numeric_limits<uint64_t>::max()
                : value + budget;
  }
  return value;
}

// An entry in the model's level map decides first, for Off too, and an entry without a value
// leaves the field out. Unmapped levels above high are sent as "high".
std::optional<std::string> reasoning_effort(const Model& model,
                                            const OpenaiCompletionsCompat& compat,
                                            const StreamOptions& options) {
  if (!model.reasoning || is_false(compat.supportsReasoningEffort)) return std::nullopt;
  const ThinkingLevel level = options.reasoning.value_or(ThinkingLevel::Off);
  if (model.thinkingLevelMap) {
    if (auto found = model.thinkingLevelMap->find(level); found != model.thinkingLevelMap->end()) {
      return found->second;
    }
  }
  switch (level) {
    case ThinkingLevel::Off:
      return std::nullopt;
    case ThinkingLevel::Minimal:
      return "minimal";
    case ThinkingLevel::Low:
      return "low";
    case ThinkingLevel::Medium:
      return "medium";
    default:
      return "high";
  }
}

}  // namespace

json::Value build_chat_request(const Model& model, const Context& context,
                               const StreamOptions& options) {
  const OpenaiCompletionsCompat& compat = compat_of(model);
  json::Value body = object();
  put(body, "model", model.id);
  put(body, "messages", MessageConverter(model, compat).convert(context));
  put(body, "stream", true);
  // Usage is requested unless the flag is explicitly false.
  if (!is_false(compat.supportsUsageInStreaming)) {
    json::Value stream_options = object();
    put(stream_options, "include_usage", true);
    put(body, "stream_options", std::move(stream_options));
  }
  // A limit of 0 means the field is left out.
  if (const uint64_t tokens = max_tokens(model, compat, options); tokens != 0) {
    std::string_view key = model.reasoning ? "max_completion_tokens" : "max_tokens";
    // The enum value serves as the index, so the name table must keep the enum's order.
    if (compat.maxTokensField) key = kMaxTokensFieldNames[static_cast<int>(*compat.maxTokensField)];
    put(body, key, tokens);
  }
  if (options.temperature) put(body, "temperature", write_f64(*options.temperature));
  if (compat.thinkingFormat == ThinkingFormat::Deepseek) {
    const bool enabled =
        model.reasoning && options.reasoning && *options.reasoning != ThinkingLevel::Off;
    bool omit = false;
    // A map entry for Off that has no value means the service should not be told "disabled", so
    // the thinking object is omitted. When thinking is enabled, the map is not consulted here.
    if (!enabled && model.thinkingLevelMap) {
      const auto off = model.thinkingLevelMap->find(ThinkingLevel::Off);
      omit = off != model.thinkingLevelMap->end() && !off->second;
    }
    if (!omit) {
      json::Value thinking = object();
      put(thinking, "type", enabled ? "enabled" : "disabled");
      put(body, "thinking", std::move(thinking));
    }
  }
  if (auto effort = reasoning_effort(model, compat, options))
    put(body, "reasoning_effort", *effort);
  if (!context.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const Tool& tool : context.tools) {
      json::Value function = object();
      put(function, "name", tool.name);
      put(function, "description", tool.description);
      put(function, "parameters", tool.parameters);
      json::Value definition = object();
      put(definition, "type", "function");
      put(definition, "function", std::move(function));
      tools.push_back(std::move(definition));
    }
    put(body, "tools", std::move(tools));
  }
  // Where the field is supported, storage is declined explicitly; elsewhere the key is absent.
  if (is_true(compat.supportsStore)) put(body, "store", false);
  // Anything but an object is ignored. The keys are not filtered, so an entry can replace "stream"
  // or "messages" as well, and this step has to stay last.
  if (model.samplingParams && model.samplingParams->is_object()) {
    // A sampling parameter replaces a key in its place or comes last.
    for (const auto& [key, value] : model.samplingParams->items()) body[key] = value;
  }
  return body;
}

}  // namespace qel::ai
