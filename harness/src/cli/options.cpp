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
  return "usage: qel-harness VERB ... [options]\n"
         "  run SCRIPT.json                  (settings and steps from the script)\n"
         "  list PLUGIN.so\n"
         "  call PLUGIN.so TOOL [ARGS_JSON|@file]\n"
         "  command PLUGIN.so NAME [ARGS]\n"
         "  event PLUGIN.so KIND [A [B [C]]]\n"
         "  hook PLUGIN.so REQUEST_JSON\n"
         "  chat PLUGIN.so PROVIDER MODEL PROMPT [--base-url URL]\n"
         "  stream PLUGIN.so PROVIDER REQUEST_JSON|@request.json [--cancel-after-ms N]\n"
         "  auth PLUGIN.so REQUEST_JSON|@request.json [--no-reply-slot]\n"
         "options (not with run): --flag name=JSON (repeatable), --dialog-script FILE,\n"
         "  --table-size N, --abi N, --cwd DIR, --status slot[#N]=CODE (repeatable)\n";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takes_value = arg == "--flag" || arg == "--dialog-script" || arg == "--table-size" ||
                             arg == "--abi" || arg == "--cwd" || arg == "--base-url" ||
                             arg == "--cancel-after-ms" || arg == "--status";
    if (takes_value) {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      options.any_option = true;
      const std::string& value = args[++i];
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
      options.any_option = true;
      options.no_reply_slot = true;
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      return fail("unknown option " + arg);
    } else if (options.verb.empty()) {
      options.verb = arg;
    } else {
      options.positional.push_back(arg);
    }
  }
  if (options.verb.empty()) return fail("no verb given");
  if (kVerbs.count(options.verb) == 0) return fail("unknown verb " + options.verb);
  if (options.verb == "run" && options.any_option)
    return fail("run takes its settings from the script");
  if (options.positional.empty())
    return fail(options.verb +
                (options.verb == "run" ? " needs a script path" : " needs a plug-in path"));
  return options;
}

}  // namespace qel::harness::cli
