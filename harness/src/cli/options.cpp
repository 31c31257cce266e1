#include "cli/options.hpp"

#include <charconv>
#include <set>

namespace qel::harness::cli {
namespace {

const std::set<std::string> kVerbs = {"run",  "list", "call",   "command", "event",
                                      "hook", "chat", "stream", "auth"};

Result<uint32_t> parse_u32(const std::string& option, const std::string& text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return fail(option + " needs an unsigned number, not \"" + text + "\"");
  return value;
}

Status add_flag(Options& options, const std::string& spec) {
  const auto equals = spec.find('=');
  if (equals == std::string::npos || equals == 0) return fail("--flag needs name=JSON");
  auto value = json::parse(spec.substr(equals + 1));
  if (!value) return fail("--flag " + spec.substr(0, equals) + ": " + value.error());
  options.host["flags"][spec.substr(0, equals)] = std::move(*value);
  return ok_status();
}

// --status SLOT[#N]=CODE: the status the host answers that slot (its n-th call).
Status add_status(Options& options, const std::string& spec) {
  const auto equals = spec.find('=');
  if (equals == std::string::npos || equals == 0) return fail("--status needs slot=CODE");
  auto code = parse_u32("--status", spec.substr(equals + 1));
  if (!code) return std::move(code).take_error();
  options.host["status"][spec.substr(0, equals)] = *code;
  return ok_status();
}

}  // namespace

const char* usage_text() {
  return "usage: qel-harness VERB ARGUMENTS... [OPTIONS]\n"
         "Loads a plug-in into the stand-in host, drives it and prints what happens as JSON\n"
         "lines on standard output; errors go to standard error, one line each.\n"
         "\n"
         "verbs:\n"
         "  run SCRIPT.json                    host settings and steps from the script\n"
         "  list PLUGIN.so                     what the plug-in registers\n"
         "  call PLUGIN.so TOOL [ARGS|@FILE]   one tool call (arguments: JSON, default {})\n"
         "  command PLUGIN.so NAME [ARGS]      one command\n"
         "  event PLUGIN.so KIND [A [B [C]]]   one event to every handler of its kind\n"
         "  hook PLUGIN.so REQUEST             the prompt hook\n"
         "  chat PLUGIN.so PROVIDER MODEL PROMPT [--base-url URL]\n"
         "                                     one user message to a catalog model\n"
         "  stream PLUGIN.so PROVIDER REQUEST|@FILE [--cancel-after-ms N]\n"
         "                                     a whole request {\"model\", \"context\", "
         "\"options\"}\n"
         "  auth PLUGIN.so REQUEST|@FILE [--no-reply-slot]\n"
         "                                     one call of the sign-in handler\n"
         "A plug-in path without a slash names a file in the current folder.\n"
         "\n"
         "options:\n"
         "  --text              call, chat, stream: print only the result, or the answer as it\n"
         "                      arrives (thinking marked as such)\n"
         "  --verbose           print every poll, also those that brought nothing\n"
         "  --cwd DIR           working directory of tool calls\n"
         "  --flag NAME=JSON    a value GetCliFlag answers (repeatable)\n"
         "  --dialog-script FILE  UiDialog answers, a JSON array\n"
         "  --status SLOT[#N]=CODE  the status the host answers a table function (repeatable)\n"
         "  --abi N, --table-size N  the host table handed to the plug-in (4, 168)\n"
         "  -h, --help, help    this text;  --version  the harness version\n"
         "run takes host settings from its script; only --verbose goes with it.\n"
         "\n"
         "exit codes: 0 every step did what it asked; 1 a step failed (a tool call ended with\n"
         "status 2, a stream ended with an error or a non-zero result, a registration or a\n"
         "sign-in answered non-zero, a load or a step could not run); 2 usage (unknown names\n"
         "included); 3 an ownership breach of a plug-in, with nothing else failed.\n";
}

const char* version_text() {
  return "qel-harness " QEL_HARNESS_VERSION " (host table ABI 4)\n";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takes_value = arg == "--flag" || arg == "--dialog-script" || arg == "--table-size" ||
                             arg == "--abi" || arg == "--cwd" || arg == "--base-url" ||
                             arg == "--cancel-after-ms" || arg == "--status";
    if (arg == "--help" || arg == "-h" || (arg == "help" && options.verb.empty())) {
      options.verb = "help";
      return options;
    }
    if (arg == "--version") {
      options.verb = "version";
      return options;
    }
    if (takes_value) {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg != "--base-url" && arg != "--cancel-after-ms") options.any_option = true;
      if (arg == "--flag") {
        if (auto added = add_flag(options, value); !added) return std::move(added).take_error();
      } else if (arg == "--status") {
        if (auto added = add_status(options, value); !added) return std::move(added).take_error();
      } else if (arg == "--dialog-script") {
        options.dialog_script_path = value;
      } else if (arg == "--cwd") {
        options.host["cwd"] = value;
      } else if (arg == "--base-url") {
        options.base_url = value;
      } else if (arg == "--cancel-after-ms") {
        auto number = parse_u32(arg, value);
        if (!number) return std::move(number).take_error();
        options.cancel_after_ms = *number;
      } else {
        auto number = parse_u32(arg, value);
        if (!number) return std::move(number).take_error();
        options.host[arg == "--abi" ? "abi" : "tableSize"] = *number;
      }
    } else if (arg == "--no-reply-slot") {
      options.no_reply_slot = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--text") {
      options.text = true;
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      return fail("unknown option " + arg);
    } else if (options.verb.empty()) {
      options.verb = arg;
    } else {
      options.positional.push_back(arg);
    }
  }
  if (options.verb.empty()) return fail("no verb given");
  if (kVerbs.count(options.verb) == 0) return fail("unknown verb \"" + options.verb + "\"");
  if (options.verb == "run" && options.any_option)
    return fail("run takes its host settings from the script");
  if (options.base_url.size() && options.verb != "chat") return fail("--base-url goes with chat");
  if (options.cancel_after_ms && options.verb != "stream")
    return fail("--cancel-after-ms goes with stream");
  if (options.no_reply_slot && options.verb != "auth")
    return fail("--no-reply-slot goes with auth");
  if (options.text && options.verb != "call" && options.verb != "chat" && options.verb != "stream")
    return fail("--text goes with call, chat and stream");
  if (options.positional.empty())
    return fail(options.verb +
                (options.verb == "run" ? " needs a script path" : " needs a plug-in path"));
  return options;
}

}  // namespace qel::harness::cli
