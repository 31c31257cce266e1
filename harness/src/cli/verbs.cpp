// Every verb is a harness script: run reads one from a file, the others
// build a one-step script from their arguments.
#include "cli/verbs.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/printer.hpp"
#include "qel/harness/script.hpp"
#include "qel/json/member.hpp"

namespace qel::harness::cli {
namespace {

int error(const std::string& text, int code = kExitError) {
  std::fprintf(stderr, "qel-harness: %s%s\n", text.c_str(),
               code == kExitUsage ? " (qel-harness --help shows the usage)" : "");
  return code;
}

Result<std::string> read_file(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return fail("cannot read " + path + ": it is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path + ": " + std::strerror(errno));
  return text.str();
}

// An argument given as @file names the file that holds it; @- is standard input.
Result<std::string> argument_text(const std::string& arg) {
  if (arg == "@-") {
    std::ostringstream text;
    text << std::cin.rdbuf();
    if (std::cin.bad())
      return fail("cannot read standard input: " + std::string(std::strerror(errno)));
    return text.str();
  }
  if (arg.rfind('@', 0) == 0) return read_file(arg.substr(1));
  return arg;
}

const std::string& positional(const Options& options, size_t index, const std::string& fallback) {
  return index < options.positional.size() ? options.positional[index] : fallback;
}

// Positional arguments after the verb: at least, at most.
std::pair<size_t, size_t> arity(const std::string& verb) {
  if (verb == "run" || verb == "list") return {1, 1};
  if (verb == "call" || verb == "command") return {2, 3};
  if (verb == "event") return {2, 5};
  if (verb == "chat") return {4, 4};
  if (verb == "stream") return {3, 3};
  if (verb == "auth") return {2, 2};
  return {2, 2};  // hook
}

// The one step of a verb other than run and list.
Result<Value> verb_step(const Options& options) {
  const std::string& verb = options.verb;
  const std::string& name = options.positional[1];
  if (verb == "call") {
    auto text = argument_text(positional(options, 2, "{}"));
    if (!text) return std::move(text).take_error();
    auto arguments = json::parse(*text);
    if (!arguments) return fail("tool arguments are not JSON: " + arguments.error());
    return Value{{"call", name}, {"arguments", std::move(*arguments)}};
  }
  if (verb == "command") return Value{{"command", name}, {"args", positional(options, 2, "")}};
  if (verb == "hook") return Value{{"hook", name}};
  if (verb == "auth") {
    auto text = argument_text(name);
    if (!text) return std::move(text).take_error();
    return Value{{"auth", *text}, {"noReplySlot", options.no_reply_slot}};
  }
  if (verb == "chat") {
    Value step{
        {"stream", name}, {"model", options.positional[2]}, {"prompt", options.positional[3]}};
    if (!options.base_url.empty()) step["baseUrl"] = options.base_url;
    if (options.api_key) step["options"] = Value{{"apiKey", *options.api_key}};
    return step;
  }
  if (verb == "stream") {
    auto text = argument_text(options.positional[2]);
    if (!text) return std::move(text).take_error();
    // Sent byte for byte, but a text that is not JSON is no request at all.
    if (auto request = json::parse(*text); !request)
      return fail("the request is not JSON: " + request.error());
    Value step{{"stream", name}, {"rawRequest", *text}};
    if (options.cancel_after_ms) step["cancelAfterMs"] = *options.cancel_after_ms;
    return step;
  }
  uint32_t kind = 0;
  auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), kind);
  if (failed != std::errc() || end != name.data() + name.size() || name.empty())
    return fail("event kind must be an unsigned number, not \"" + name + "\"");
  return Value{{"event", kind},
               {"a", positional(options, 2, "")},
               {"b", positional(options, 3, "")},
               {"c", positional(options, 4, "")}};
}

Result<Value> verb_script(const Options& options) {
  Value host = options.host;
  if (!options.dialog_script_path.empty()) {
    auto text = read_file(options.dialog_script_path);
    if (!text) return std::move(text).take_error();
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array())
      return fail("dialog script " + options.dialog_script_path + " is not a JSON array");
    host["dialog"] = std::move(*parsed);
  }
  host["plugins"] = Value::array({options.positional[0]});
  Value steps = Value::array();
  if (options.verb != "list") {
    auto step = verb_step(options);
    if (!step) return std::move(step).take_error();
    steps.push_back(std::move(*step));
  }
  return Value{{"host", std::move(host)}, {"steps", std::move(steps)}};
}

// Code mode reaches tools only through ToolProgram, which offers none unless
// the script names plug-ins or scripted tools for it.
bool tool_program_is_empty(const Value& script) {
  const Value* settings = &script;
  for (const char* key : {"host", "services", "toolProgram"}) {
    settings = json::find_member(*settings, key);
    if (settings == nullptr) return true;
  }
  auto empty = [&](const char* key) {
    const Value* listed = json::array_member(*settings, key);
    return listed == nullptr || listed->empty();
  };
  return empty("plugins") && empty("tools");
}

}  // namespace

int run_verb(const Options& options) {
  if (options.verb == "help") {
    std::fputs(usage_text(), stdout);
    return kExitOk;
  }
  if (options.verb == "version") {
    std::fputs(version_text(), stdout);
    return kExitOk;
  }
  const auto [least, most] = arity(options.verb);
  if (options.positional.size() < least || options.positional.size() > most)
    return error(options.verb + " takes " +
                     (least == most ? std::to_string(least)
                                    : std::to_string(least) + " to " + std::to_string(most)) +
                     " arguments, not " + std::to_string(options.positional.size()),
                 kExitUsage);

  Value script;
  if (options.verb == "run") {
    auto text = read_file(options.positional[0]);
    if (!text) return error(text.error(), kExitUsage);
    auto parsed = json::parse(*text);
    if (!parsed)
      return error("script " + options.positional[0] + " is not JSON: " + parsed.error(),
                   kExitUsage);
    script = std::move(*parsed);
  } else {
    auto built = verb_script(options);
    if (!built) return error(built.error(), kExitUsage);
    script = std::move(*built);
  }
  Printer printer(options, tool_program_is_empty(script));
  const ScriptResult result = run_script(script, [&](const Value& line) { printer.line(line); });
  printer.finish();
  if (result.refused) return kExitUsage;
  if (result.failed || printer.failed()) return kExitError;
  return result.breaches != 0 ? kExitBreach : kExitOk;
}

}  // namespace qel::harness::cli
