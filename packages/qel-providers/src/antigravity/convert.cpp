// Context and message conversion. Tool results are placed by the origin of
// the call they answer, found in a first pass over the assistant messages.
#include "antigravity/convert.hpp"

#include <string_view>
#include <unordered_map>

#include "antigravity/json.hpp"
#include "antigravity/schema.hpp"
#include "qel/json/member.hpp"
#include "qel/json/value.hpp"

namespace qel::providers::antigravity {
namespace {

// Returns an Error, not a Result, so the same call can end functions that return a Status as well
// as those that return a Result.
Error must_be_string(std::string_view path) {
  return fail("Invalid Zeb context: " + std::string(path) + " must be a string");
}
Error must_be_array(std::string_view path) {
  return fail("Invalid Zeb context: " + std::string(path) + " must be an array");
}

// Blank means nothing is left after trimming, so "" and " \n" both count.
bool is_blank(const std::string& text) {
  return trim_ecma_whitespace(text).empty();
}

// A block whose `type` is no string matches no type; the callers' chains of tests then pass over
// it without an error.
bool is_type(const json::Value& block, std::string_view type) {
  const json::Value& t = js_member(block, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

// With the target's provider or model unset or empty there is nothing to compare, so every message
// counts as the request's own. Otherwise both must match exactly: the same provider with another
// model is a foreign origin.
bool is_same_origin(const json::Value& message, const ConversionTarget& target) {
  if (!target.provider || !target.model || target.provider->empty() || target.model->empty()) {
    return true;
  }
  const json::Value& provider = js_member(message, "provider");
  const json::Value& model = js_member(message, "model");
  return provider.is_string() && model.is_string() &&
         provider.get_ref<const std::string&>() == *target.provider &&
         model.get_ref<const std::string&>() == *target.model;
}

// Whatever name the block uses for its signature, the part carries it as "thoughtSignature". A
// falsy signature leaves the key out instead of sending an empty one.
void add_signature(json::Value& part, const json::Value& block, const char* name, bool keep) {
  const json::Value& signature = js_member(block, name);
  if (keep && js_truthy(signature)) part["thoughtSignature"] = signature;
}

// A string is returned as it is. From an array the text blocks are joined by newlines and other
// blocks ignored: text "a", an image and text "b" give "a\nb".
Result<std::string> content_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return must_be_array("content");
  std::string text;
  // A flag instead of a test for empty text, because an empty first block still counts: ""
  // followed by "b" gives "\nb".
  bool first = true;
  for (const json::Value& block : content) {
    if (!is_type(block, "text")) continue;
    const json::Value& part = js_member(block, "text");
    if (!part.is_string()) return must_be_string("text");
    if (!first) text.push_back('\n');
    first = false;
    text += part.get_ref<const std::string&>();
  }
  return text;
}

bool has_role(const json::Value& message, std::string_view role) {
  const json::Value& r = js_member(message, "role");
  return r.is_string() && r.get_ref<const std::string&>() == role;
}

// Call id -> whether the assistant message holding the call is of the
// request's own origin. The ids are borrowed from the messages.
using Origins = std::unordered_map<std::string_view, bool>;

// Runs before any conversion, so a result finds its call's origin wherever the call stands in the
// list. The keys are views into `messages`, which must stay alive and unchanged while the map is
// used.
Result<Origins> tool_call_origins(const json::Value& messages, const ConversionTarget& target) {
  Origins origins;
  for (const json::Value& message : messages) {
    if (!has_role(message, "assistant")) continue;
    bool same = is_same_origin(message, target);
    const json::Value& content = js_member(message, "content");
    if (!content.is_array()) return must_be_array("assistant.content");
    for (const json::Value& block : content) {
      if (!is_type(block, "toolCall")) continue;
      const json::Value& id = js_member(block, "id");
      if (!id.is_string()) return must_be_string("toolCall.id");
      // When two calls share an id, the later assistant message decides, also for results that
      // stand before it.
      origins[id.get_ref<const std::string&>()] = same;
    }
  }
  return origins;
}

// A content string is dropped when blank, but a text block only when falsy: the string " " adds
// nothing, while a text block holding " " is sent.
Status append_user(const json::Value& message, json::Value& contents) {
  const json::Value& content = js_member(message, "content");
  json::Value parts = json::Value::array();
  if (content.is_string()) {
    if (!is_blank(content.get_ref<const std::string&>())) {
      parts.push_back(json::Value{{"text", content}});
    }
  } else if (content.is_array()) {
    for (const json::Value& block : content) {
      if (is_type(block, "text")) {
        const json::Value& text = js_member(block, "text");
        // Falsiness is tested before the type, so a null or empty text is skipped and only a
        // truthy value that is no string is an error.
        if (!js_truthy(text)) continue;
        if (!text.is_string()) return must_be_string("text");
        parts.push_back(json::Value{{"text", text}});
      } else if (is_type(block, "image")) {
        const json::Value& data = js_member(block, "data");
        // An image without data is skipped before its mimeType is looked at, so a missing mimeType
        // matters only when there is data to send.
        if (!js_truthy(data)) continue;
        const json::Value& mime = js_member(block, "mimeType");
        if (!mime.is_string()) return must_be_string("image.mimeType");
        if (!data.is_string()) return must_be_string("image.data");
        json::Value inline_data = json::Value::object();
        inline_data["mimeType"] = mime;
        inline_data["data"] = data;
        parts.push_back(json::Value{{"inlineData", std::move(inline_data)}});
      }
    }
  } else {
    return must_be_array("user.content");
  }
  // A message left without parts adds no entry at all, so the entries on either side of it become
  // neighbours in `contents`.
  if (!parts.empty()) {
    contents.push_back(json::Value{{"role", "user"}, {"parts", std::move(parts)}});
  }
  return ok_status();
}

// Text and tool calls are kept from any origin. Thinking, and the signatures on text and calls,
// are kept only when the message is of the request's own origin.
Status append_assistant(const json::Value& message, const ConversionTarget& target,
                        json::Value& contents) {
  bool same = is_same_origin(message, target);
  const json::Value& content = js_member(message, "content");
  if (!content.is_array()) return must_be_array("assistant.content");
  json::Value parts = json::Value::array();
  for (const json::Value& block : content) {
    if (is_type(block, "text")) {
      const json::Value& text = js_member(block, "text");
      // Stricter than for user text: here the type is checked first, so a null text is an error
      // and not a skip.
      if (!text.is_string()) return must_be_string("text");
      if (is_blank(text.get_ref<const std::string&>())) continue;
      json::Value part{{"text", text}};
      add_signature(part, block, "textSignature", same);
      parts.push_back(std::move(part));
    } else if (is_type(block, "thinking")) {
      // Foreign thinking is dropped before its members are checked, so a malformed one does not
      // fail the conversion.
      if (!same) continue;
      const json::Value& thinking = js_member(block, "thinking");
      if (!js_truthy(thinking)) continue;
      if (!thinking.is_string()) return must_be_string("thinking");
      json::Value part = json::Value::object();
      part["text"] = thinking;
      part["thought"] = true;
      add_signature(part, block, "thinkingSignature", true);
      parts.push_back(std::move(part));
    } else if (is_type(block, "toolCall")) {
      const json::Value& name = js_member(block, "name");
      if (!name.is_string()) return must_be_string("toolCall.name");
      const json::Value& arguments = js_member(block, "arguments");
      const json::Value& id = js_member(block, "id");
      if (!id.is_string()) return must_be_string("toolCall.id");
      json::Value call = json::Value::object();
      call["name"] = name;
      // Null arguments become an empty object; any other value is passed on as it came, with no
      // check that it is an object.
      call["args"] = arguments.is_null() ? json::Value::object() : arguments;
      call["id"] = id;
      json::Value part{{"functionCall", std::move(call)}};
      add_signature(part, block, "thoughtSignature", same);
      parts.push_back(std::move(part));
    }
  }
  if (!parts.empty()) {
    contents.push_back(json::Value{{"role", "model"}, {"parts", std::move(parts)}});
  }
  return ok_status();
}

// Expects an entry already placed in `contents`, which has "parts". It keeps a tool result from
// being joined to a user or model entry that holds text, images or calls.
bool holds_only_responses(const json::Value& content) {
  for (const json::Value& part : content["parts"]) {
    if (json::find_member(part, "functionResponse") == nullptr) return false;
  }
  return true;
}

// A result goes under "model" when its call came from the request's own origin, and under "user"
// when the call was foreign or its id is not in the map. Consecutive results under the same role
// share one entry.
Status append_tool_result(const json::Value& message, const Origins& origins,
                          json::Value& contents) {
  const json::Value& call_id = js_member(message, "toolCallId");
  if (!call_id.is_string()) return must_be_string("toolResult.toolCallId");
  auto origin = origins.find(call_id.get_ref<const std::string&>());
  const char* role = origin != origins.end() && origin->second ? "model" : "user";
  Result<std::string> text = content_text(js_member(message, "content"));
  if (!text) return std::move(text).take_error();
  json::Value response = json::Value::object();
  if (js_truthy(js_member(message, "isError"))) {
    // An error always carries some text: an empty one is replaced by "Error". An empty output is
    // sent as it is.
    response["error"] = text->empty() ? std::string("Error") : *text;
  } else {
    response["output"] = *text;
  }
  const json::Value& tool_name = js_member(message, "toolName");
  if (!tool_name.is_string()) return must_be_string("toolResult.toolName");
  json::Value function_response = json::Value::object();
  function_response["name"] = tool_name;
  function_response["response"] = std::move(response);
  function_response["id"] = call_id;
  json::Value part{{"functionResponse", std::move(function_response)}};
  // Two results in a row with the same role give one entry of two parts. A different role, or a
  // last entry holding anything but responses, starts a new one.
  if (!contents.empty() && contents.back()["role"] == role &&
      holds_only_responses(contents.back())) {
    contents.back()["parts"].push_back(std::move(part));
  } else {
    contents.push_back(
        json::Value{{"role", role}, {"parts", json::Value::array({std::move(part)})}});
  }
  return ok_status();
}

// The sanitiser writes numeric bounds as notes for the gpt-oss family.
bool bounds_as_notes(const ConversionTarget& target) {
  if (!target.model) return false;
  std::string_view id = *target.model;
  constexpr std::string_view kPrefix = "antigravity-";
  if (id.substr(0, kPrefix.size()) == kPrefix) id.remove_prefix(kPrefix.size());
  return id.substr(0, 8) == "gpt-oss-";
}

}  // namespace

// Two passes over the messages: the first records where each call came from, the second appends
// entries in message order. Messages with other roles are skipped. The first error ends the
// conversion and the entries built so far are discarded.
Result<json::Value> convert_messages(const json::Value& messages, const ConversionTarget& target) {
  Result<Origins> origins = tool_call_origins(messages, target);
  if (!origins) return std::move(origins).take_error();
  json::Value contents = json::Value::array();
  for (const json::Value& message : messages) {
    Status added = ok_status();
    if (has_role(message, "user")) {
      added = append_user(message, contents);
    } else if (has_role(message, "assistant")) {
      added = append_assistant(message, target, contents);
    } else if (has_role(message, "toolResult")) {
      added = append_tool_result(message, *origins, contents);
    }
    if (!added) return std::move(added).take_error();
  }
  return contents;
}

// Checks run in a fixed order, which decides the error reported when several members are bad: the
// messages and what they hold, then the system prompt's type, then the tools' type, and last each
// tool.
Result<json::Value> convert_context(const json::Value& context, const ConversionTarget& target) {
  const json::Value& messages = js_member(context, "messages");
  if (!messages.is_array()) return must_be_array("messages");
  Result<json::Value> contents = convert_messages(messages, target);
  if (!contents) return std::move(contents).take_error();

  json::Value result = json::Value::object();
  result["contents"] = std::move(*contents);

  const json::Value& system_prompt = js_member(context, "systemPrompt");
  if (!system_prompt.is_null() && !system_prompt.is_string()) {
    return must_be_string("systemPrompt");
  }
  const json::Value& tools = js_member(context, "tools");
  if (!tools.is_null() && !tools.is_array()) return must_be_array("tools");

  // An empty tools array is treated like a missing one, and "tools" is left out of the result.
  if (tools.is_array() && !tools.empty()) {
    // Decided once from the target model, so the declarations of one request all write their
    // bounds the same way.
    bool notes = bounds_as_notes(target);
    json::Value declarations = json::Value::array();
    for (const json::Value& tool : tools) {
      Result<json::Value> declaration = tool_to_function_declaration(tool, notes);
      if (!declaration) return std::move(declaration).take_error();
      declarations.push_back(std::move(*declaration));
    }
    // The declarations go together into a single entry of "tools", not one entry for each tool.
    result["tools"] =
        json::Value::array({json::Value{{"functionDeclarations", std::move(declarations)}}});
  }
  // A blank prompt is left out instead of being sent as an empty instruction.
  if (system_prompt.is_string() && !is_blank(system_prompt.get_ref<const std::string&>())) {
    json::Value text_part = json::Value::object();
    text_part["text"] = system_prompt;
    result["systemInstruction"] =
        json::Value{{"parts", json::Value::array({std::move(text_part)})}};
  }
  return result;
}

}  // namespace qel::providers::antigravity
