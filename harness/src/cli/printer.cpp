#include "cli/printer.hpp"

#include <cstdio>

#include "cli/standard_streams.hpp"
#include "qel/json/member.hpp"

namespace qel::harness::cli {
namespace {

using json::Value;

std::string text_member(const Value& object, const char* key) {
  const Value* found = json::find_member(object, key);
  if (found == nullptr) return {};
  return found->is_string() ? found->get<std::string>() : json::write(*found);
}

// Why qel_plugin_register answered what it did, as far as its code and the
// table's ABI version tell.
std::string registration_hint(int64_t code, uint32_t abi) {
  switch (code) {
    case 1:
      if (abi == 4)
        return "the plug-in refused the table (it may want an ABI version other than 4), or "
               "the host refused one of its registrations";
      return "the table's ABI version is not 4, or the host refused one of its registrations";
    case 2:
      return "it was given no table";
    case 3:
      return "the host table is smaller than it needs, or the host refused a registration with 3";
    default:
      return "the host refused one of its registrations with " + std::to_string(code);
  }
}

// The provider side answers 2 for a request it cannot read, and says no more.
std::string stream_failure(const std::string& provider, int64_t result) {
  const std::string head =
      "stream of provider " + provider + " answered " + std::to_string(result) + ": ";
  if (result == 2)
    return head +
           "the plug-in could not read the request; a request is {\"model\": the provider's "
           "whole catalog model entry (id, name, api, provider, baseUrl, reasoning, input, cost, "
           "contextWindow, maxTokens), \"context\": {\"messages\": [{\"role\": \"user\", "
           "\"content\": \"...\", \"timestamp\": 0}]}, \"options\": {}} (qel-harness chat builds "
           "one from a model id)";
  if (result == 1) return head + "the plug-in had no runtime or met an internal fault";
  return head + "not a result the provider side defines";
}

// Code mode's outcome of a script that selected no content of its own: the
// one text block is the outcome's JSON, which the details hold as a value
// ({"status", "result", "error", "logs", ...}). Null for any other result.
const Value* script_outcome(const Value& envelope) {
  if (!envelope.contains("$qelToolResult")) return nullptr;
  const Value* result = json::find_member(envelope, "result");
  const Value* details = result != nullptr ? json::find_member(*result, "details") : nullptr;
  const Value* content = result != nullptr ? json::array_member(*result, "content") : nullptr;
  if (details == nullptr || content == nullptr || content->size() != 1) return nullptr;
  if (!details->contains("status") || !details->contains("result")) return nullptr;
  if (text_member((*content)[0], "text") != json::write(*details)) return nullptr;
  return details;
}

// The script's printed lines, one each.
std::string script_logs(const Value& outcome) {
  std::string out;
  const Value* logs = json::array_member(outcome, "logs");
  for (size_t i = 0; logs != nullptr && i < logs->size(); ++i)
    out += text_member((*logs)[i], "text") + "\n";
  return out;
}

// The text blocks of a tool result; any other result as its JSON.
std::string result_text(const Value& result) {
  if (result.is_string()) return result.get<std::string>();
  // What a script returned, not the whole outcome around it.
  if (const Value* outcome = script_outcome(result)) return text_member(*outcome, "result");
  // Code mode wraps the result it hands the host in an envelope.
  const Value* inner = json::find_member(result, "result");
  if (inner != nullptr && result.contains("$qelToolResult")) return result_text(*inner);
  const Value* content = json::array_member(result, "content");
  if (content == nullptr) return json::write(result);
  std::string out;
  for (const Value& block : *content) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (json::string_member_or(block, "type", "") == "text")
      out += text_member(block, "text");
    else
      out += "[" + text_member(block, "type") + " block]";
  }
  return out;
}

// Code mode's envelope of a failed program: its syntax error, a tool that failed.
bool envelope_is_error(const Value& result) {
  return result.contains("$qelToolResult") && json::bool_member(result, "isError").value_or(false);
}

// The error an isError envelope carries, else the text of its result.
std::string envelope_error(const Value& envelope) {
  const Value* result = json::find_member(envelope, "result");
  if (const Value* details = result != nullptr ? json::find_member(*result, "details") : nullptr) {
    const std::string error = text_member(*details, "error");
    if (!error.empty()) return error;
  }
  return result_text(envelope);
}

// What a command answered, as a person reads it: a message's text, else the reply itself.
std::string reply_text(const Value& reply) {
  if (reply.is_null()) return {};
  if (const std::string* text = json::string_member(reply, "text")) return *text;
  return reply.is_string() ? reply.get<std::string>() : json::write(reply);
}

constexpr int64_t kToolProgram = 30;

}  // namespace

Printer::Printer(const Options& options, bool tool_program_empty,
                 std::map<std::string, uint32_t> table_abis)
    : verbose_(options.verbose),
      text_(options.text),
      one_step_(options.verb != "run"),
      tool_program_empty_(tool_program_empty),
      table_abis_(std::move(table_abis)) {}

void Printer::write_json(const Value& line) {
  write_text(json::write(line) + "\n");
}

void Printer::write_text(const std::string& text) {
  write_standard_output(text);
}

void Printer::failure(const std::string& why, bool as_written) {
  finish();
  failed_ = true;
  std::string line = "qel-harness: " + why;
  if (!as_written)
    for (char& c : line)
      if (c == '\n') c = ' ';
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Printer::finish() {
  block_ = -1;
  if (!answer_open_) return;
  answer_open_ = false;
  write_text("\n");
}

// Without --verbose: polls that brought nothing, the last poll (the tool line
// that follows carries its result or error), and ToolProgram polls of a call
// still running.
bool Printer::hidden(const std::string& kind, const Value& line) const {
  if (verbose_) return false;
  if (kind == "poll") {
    const int64_t status = json::integer_member(line[kind], "status").value_or(0);
    return status != 0 || text_member(line[kind], "text").empty();
  }
  if (kind != "action" || json::integer_member(line[kind], "code").value_or(0) != kToolProgram)
    return false;
  const Value& action = line[kind];
  const Value* request = json::find_member(action, "request");
  const Value* reply = json::find_member(action, "reply");
  if (request == nullptr || reply == nullptr) return false;
  return text_member(*request, "op") == "poll" && text_member(*reply, "status") == "running";
}

void Printer::line(const Value& line) {
  if (!line.is_object() || line.empty()) return write_json(line);
  const std::string kind = line.begin().key();
  if (kind == "error") {
    std::string place;
    if (line.contains("step") && !one_step_) place = "steps[" + text_member(line, "step") + "]: ";
    if (line.contains("call")) place = "background call " + text_member(line, "call") + ": ";
    return failure(place + text_member(line, "error"));
  }
  if (kind == "action" && json::integer_member(line[kind], "code").value_or(0) == kToolProgram)
    tool_program_asked_ = true;
  if (hidden(kind, line)) return;
  if (!text_) {
    write_json(line);
  } else if (kind == "breach" || kind == "lateCall") {
    finish();
    std::fprintf(stderr, "qel-harness: %s: %s\n", kind == "breach" ? "breach" : "late call",
                 text_member(line, kind.c_str()).c_str());
  } else if (kind == "tool" && json::integer_member(line, "status").value_or(0) == 1 &&
             !envelope_is_error(line["result"])) {
    std::string text = result_text(line["result"]);
    if (text.empty() || text.back() != '\n') text += '\n';
    write_text(text);
  } else if (kind == "tool" && json::integer_member(line, "status").value_or(0) == 1) {
    // A failed script: what it printed before the error line says why.
    if (const Value* outcome = script_outcome(line["result"])) write_text(script_logs(*outcome));
  } else if (kind == "command") {
    std::string text = reply_text(line["reply"]);
    if (!text.empty() && text.back() != '\n') text += '\n';
    write_text(text);
  } else if (kind == "providerEvent") {
    stream_text(line[kind]);
  } else if (kind == "stream" && line.contains("message")) {
    stream_end(line["message"]);
  }
  judge(line);
}

// With --text the tool's text goes out as the tool wrote it, line breaks and all.
void Printer::tool_failure(const Value& line, const std::string& how, const std::string& text) {
  std::string why = "tool " + text_member(line, "tool") + " " + how + " (" +
                    text_member(line, "call") + "): " + text;
  if (tool_program_empty_ && tool_program_asked_)
    why =
        "ToolProgram had no plug-ins to offer code mode (name them with --tools PLUGIN.so, or "
        "in a script under host.services.toolProgram.plugins); " +
        why;
  failure(why, text_);
}

// Deltas of several blocks may interleave: each switch of block starts a
// line, and a thinking block's line is marked as such.
void Printer::stream_text(const Value& event) {
  const std::string type = text_member(event, "type");
  std::string out;
  if (type == "text_delta" || type == "thinking_delta") {
    const int64_t index = json::integer_member(event, "contentIndex").value_or(0);
    if (index != block_) {
      if (answer_open_) out = "\n";
      if (type == "thinking_delta") out += "[thinking] ";
      block_ = index;
    }
    out += text_member(event, "delta");
    shown_[index] += text_member(event, "delta");
  } else if (type == "toolcall_end") {
    const Value* found = json::find_member(event, "toolCall");
    const Value call = found != nullptr ? *found : Value();
    out = std::string(answer_open_ ? "\n" : "") + "[tool call " + text_member(call, "name") + " " +
          text_member(call, "arguments") + "]\n";
    block_ = -1;
  }
  if (out.empty()) return;
  write_text(out);
  answer_open_ = out.back() != '\n';
}

// A stream can end, a cancelled one above all, before the deltas of what
// arrived were sent: the final message's blocks complete what the deltas
// showed, and a cut answer says so.
void Printer::stream_end(const Value& message) {
  const Value* content = json::array_member(message, "content");
  for (size_t i = 0; content != nullptr && i < content->size(); ++i) {
    const std::string type = text_member((*content)[i], "type");
    if (type != "text" && type != "thinking") continue;
    const std::string full = text_member((*content)[i], type.c_str());
    const std::string& shown = shown_[static_cast<int64_t>(i)];
    if (full.size() <= shown.size() || full.compare(0, shown.size(), shown) != 0) continue;
    stream_text(Value{
        {"type", type + "_delta"}, {"contentIndex", i}, {"delta", full.substr(shown.size())}});
  }
  shown_.clear();
  if (text_member(message, "stopReason") != "aborted") return;
  const std::string why = text_member(message, "errorMessage");
  finish();
  write_text("[cut: " + (why.empty() ? std::string("cancelled") : why) + "]\n");
}

void Printer::judge(const Value& line) {
  const std::string kind = line.begin().key();
  if (kind == "loaded") {
    const int64_t code = json::integer_member(line, "result").value_or(0);
    const std::string plugin = text_member(line, "loaded");
    const auto abi = table_abis_.find(plugin);
    if (code != 0)
      failure("qel_plugin_register of " + plugin + " answered " + std::to_string(code) + ": " +
              registration_hint(code, abi != table_abis_.end() ? abi->second : 4));
  } else if (kind == "cancelled") {
    cancelled_.insert(text_member(line, "cancelled"));
  } else if (kind == "tool") {
    // A call a cancel step ended did what was asked of it.
    const int64_t status = json::integer_member(line, "status").value_or(0);
    if (status == 2 && cancelled_.count(text_member(line, "call")) == 0)
      tool_failure(line, "failed", text_member(line, "error"));
    else if (status == 1 && envelope_is_error(line["result"]))
      tool_failure(line, "answered an error", envelope_error(line["result"]));
  } else if (kind == "stream" && line.contains("result")) {
    finish();
    const std::string provider = text_member(line, "stream");
    const int64_t result = json::integer_member(line, "result").value_or(0);
    const Value* found = json::find_member(line, "message");
    const Value message = found != nullptr ? *found : Value();
    if (result != 0) {
      failure(stream_failure(provider, result));
    } else if (text_member(message, "stopReason") == "error") {
      std::string why = text_member(message, "errorMessage");
      failure("stream of provider " + provider +
              " ended with an error: " + (why.empty() ? "(no error message)" : why));
    }
  } else if (kind == "auth") {
    const int64_t result = json::integer_member(line, "result").value_or(0);
    if (result != 0)
      failure("the sign-in handler answered " + std::to_string(result) +
              (line["auth"].is_null() ? std::string() : ": " + text_member(line, "auth")));
  }
}

}  // namespace qel::harness::cli
