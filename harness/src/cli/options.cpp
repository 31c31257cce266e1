/*
 * Turns the argument list into an Options value or the message of a usage error. parse_options
 * walks the words once: the first plain word is the verb, later ones are positional, and
 * apply_value checks and stores each option value as it comes. The rules that tie options to verbs
 * wait for check_verb after the last word, because an option may stand before its verb. Host
 * settings gather in the JSON object options.host. A request for help or the version returns
 * early, before those rules.
 */
#include "cli/options.hpp"

#include <charconv>
#include <filesystem>
#include <set>

#include "script/script_model.hpp"

namespace qel::harness::cli {
namespace {

// "help" and "version" are absent because parse_options returns for them before check_verb looks
// here.
const std::set<std::string> kVerbs = {"run",  "list", "call",   "command", "event",
                                      "hook", "chat", "stream", "auth"};

// Options that take a value, as the next argument or after "=".
const std::set<std::string> kValueOptions = {
    "--flag",     "--dialog-script",   "--table-size", "--abi",   "--cwd",
    "--base-url", "--cancel-after-ms", "--status",     "--tools", "--api-key"};

// Being listed only lets a name through the checks; its effect is an assignment of its own at the
// end of the loop in parse_options.
const std::set<std::string> kSwitches = {"--no-reply-slot", "--verbose", "--text"};

Result<uint32_t> parse_u32(const std::string& option, const std::string& text) {
  uint32_t value = 0;
  // from_chars skips no blanks and accepts no sign for an unsigned type. "12x" stops at the x, so
  // the end test refuses it, and 4294967296 fails as out of range.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return fail(option + " needs an unsigned number, not \"" + text + "\"");
  return value;
}

Status add_flag(Options& options, const std::string& spec) {
  // The first "=" ends the name, so the JSON after it may contain more of them. "debug=true"
  // stores the boolean true, while "debug=yes" fails because a bare word is not JSON; a string
  // needs its quotes. A repeated name keeps the last value.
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
  // The "#N" part stays in the key: "SLOT#2=5" stores the number 5 under "SLOT#2", apart from a
  // plain "SLOT" entry. The slot is checked before the code, so a misspelt slot is reported first
  // when both are wrong.
  const std::string slot = spec.substr(0, equals);
  if (auto known = script::known_status_key("--status " + spec, slot); !known) return known;
  auto code = parse_u32("--status", spec.substr(equals + 1));
  if (!code) return std::move(code).take_error();
  options.host["status"][slot] = *code;
  return ok_status();
}

Status check_folder(const std::string& option, const std::string& path) {
  std::error_code error;
  // The overload with an error code reports trouble through the status instead of throwing. It
  // follows symbolic links, so a link to a folder passes.
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return fail(option + " " + path + ": no such folder");
  if (!std::filesystem::is_directory(status)) return fail(option + " " + path + " is not a folder");
  return ok_status();
}

Status check_url(const std::string& option, const std::string& url) {
  // rfind with position 0 can match only at the very start. The comparison is case-sensitive, and
  // nothing after the prefix is looked at.
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return ok_status();
  return fail(option + " needs a URL that starts with http:// or https://, not \"" + url + "\"");
}

Status apply_value(Options& options, const std::string& name, const std::string& value) {
  // These three are not host settings: check_verb ties each to its one verb and names it in the
  // message. Every other value option sets any_option, by which "run" refuses it, so "run s.json
  // --cwd DIR" is told that the host settings come from the script. A new value option that is no
  // host setting belongs in this test.
  if (name != "--base-url" && name != "--cancel-after-ms" && name != "--api-key")
    options.any_option = true;
  if (name == "--flag") return add_flag(options, value);
  if (name == "--status") return add_status(options, value);
  if (name == "--dialog-script") {
    options.dialog_script_path = value;
  } else if (name == "--cwd") {
    if (auto folder = check_folder(name, value); !folder) return folder;
    options.host["cwd"] = value;
  } else if (name == "--base-url") {
    if (auto url = check_url(name, value); !url) return url;
    options.base_url = value;
  } else if (name == "--api-key") {
    options.api_key = value;
  } else if (name == "--tools") {
    // The path goes to two places: the host settings, and options.tools, whose content shows
    // check_verb that the option was given. The order of the command line is kept in both.
    options.host["services"]["toolProgram"]["plugins"].push_back(value);
    options.tools.push_back(value);
  } else if (name == "--cancel-after-ms") {
    auto number = parse_u32(name, value);
    if (!number) return std::move(number).take_error();
    // Being optional, the field tells a given 0 from no option at all, so "--cancel-after-ms 0" is
    // still refused for verbs other than stream.
    options.cancel_after_ms = *number;
  } else {
    // Only --abi and --table-size are left at this point. A name added to kValueOptions without a
    // branch above would land here and be stored as tableSize.
    auto number = parse_u32(name, value);
    if (!number) return std::move(number).take_error();
    options.host[name == "--abi" ? "abi" : "tableSize"] = *number;
  }
  return ok_status();
}

// Which options go with which verbs, once every argument was read.
Status check_verb(const Options& options) {
  const std::string& verb = options.verb;
  // The verb is settled first, since the later messages rely on it being a known one.
  if (verb.empty()) return fail("no verb given");
  if (kVerbs.count(verb) == 0) return fail("unknown verb \"" + verb + "\"");
  if (verb == "run" && options.any_option)
    return fail("run takes its host settings from the script");
  // An empty base_url can stand for "not given" because check_url refuses an empty value. The API
  // key has no such check and is optional instead, so even an empty key counts as given.
  if (!options.base_url.empty() && verb != "chat") return fail("--base-url goes with chat");
  if (options.api_key && verb != "chat") return fail("--api-key goes with chat");
  if (options.cancel_after_ms && verb != "stream")
    return fail("--cancel-after-ms goes with stream");
  if (options.no_reply_slot && verb != "auth") return fail("--no-reply-slot goes with auth");
  if (!options.tools.empty() && verb != "call")
    return fail(
        "--tools goes with call: only a tool call (code mode's) asks ToolProgram for tools");
  if (options.text && verb != "call" && verb != "command" && verb != "chat" && verb != "stream" &&
      verb != "run")
    return fail("--text goes with call, command, chat, stream and run");
  // Only the first positional argument, the path, is required here; neither missing nor surplus
  // ones after it are counted.
  if (options.positional.empty())
    return fail(verb + (verb == "run" ? " needs a script path" : " needs a plug-in path"));
  return ok_status();
}

}  // namespace

// Nothing derives this text from the tables above, so a change to a verb, an option or an exit
// code has to be made here as well.
const char* usage_text() {
  return "usage: qel-harness VERB ARGUMENTS... [OPTIONS]\n"
         "Loads a plug-in into the stand-in host, drives it and prints what happens as JSON\n"
         "lines on standard output; errors go to standard error, one line each.\n"
         "\n"
         "verbs:\n"
         "  run SCRIPT.json|-                  host settings and steps from the script (-: stdin)\n"
         "  list PLUGIN.so                     what the plug-in registers\n"
         "  call PLUGIN.so TOOL [ARGS|@FILE]   one tool call (arguments: JSON, default {})\n"
         "  command PLUGIN.so NAME [ARGS]      one command\n"
         "  event PLUGIN.so KIND [A [B [C]]]   one event to every handler of its kind\n"
         "  hook PLUGIN.so REQUEST|@FILE       the prompt hook (a JSON request)\n"
         "  chat PLUGIN.so PROVIDER MODEL PROMPT|@FILE [--base-url URL] [--api-key KEY]\n"
         "                                     one user message to a catalog model\n"
         "  stream PLUGIN.so PROVIDER REQUEST|@FILE [--cancel-after-ms N]\n"
         "                                     a whole request {\"model\", \"context\", "
         "\"options\"}\n"
         "  auth PLUGIN.so REQUEST|@FILE [--no-reply-slot]\n"
         "                                     one call of the sign-in handler\n"
         "A plug-in path without a slash names a file in the current folder, and so do the\n"
         "relative paths of a script. ARGS, REQUEST and PROMPT given as @FILE are read from the\n"
         "file, as @- from standard input. Each run starts a fresh host: nothing is kept from\n"
         "one run of qel-harness to the next (the steps of a run script share one host and\n"
         "session).\n"
         "\n"
         "options (--NAME VALUE or --NAME=VALUE; -- ends the options, and an argument that\n"
         "starts with - goes after it):\n"
         "  --text              call, command, chat, stream, run: print only the result, or the\n"
         "                      answer as it arrives (thinking marked as such)\n"
         "  --verbose           print every poll and ToolProgram poll, also those that\n"
         "                      brought nothing new, and a call's last poll\n"
         "  --cwd DIR           working directory of tool calls (an existing folder)\n"
         "  --tools PLUGIN.so   call: a plug-in whose tools ToolProgram offers code mode,\n"
         "                      loaded before the first step (repeatable)\n"
         "  --flag NAME=JSON    a value GetCliFlag answers (repeatable)\n"
         "  --dialog-script FILE  UiDialog answers, a JSON array\n"
         "  --status SLOT[#N]=CODE  the status the host answers a table function (repeatable)\n"
         "  --abi N, --table-size N  the host table handed to the plug-in (4, 168)\n"
         "  --api-key KEY       chat: the key (default: the variable the catalog's apiKeyEnv\n"
         "                      names)\n"
         "  -h, --help, help    this text;  --version  the harness version\n"
         "run takes host settings from its script; only --verbose and --text go with it.\n"
         "\n"
         "exit codes: 0 every step did what it asked; 1 a step failed (a tool call ended with\n"
         "status 2 or an isError result, a stream ended with an error or a non-zero result, a\n"
         "registration or a sign-in answered non-zero, a load or a step could not run, standard\n"
         "output could not be written, a plug-in ended the process); 2 usage (unknown names\n"
         "included: a tool, command or provider the plug-ins do not have, a --tools plug-in\n"
         "that does not load or whose registration answers non-zero, a script that cannot be\n"
         "read); 3 an ownership breach of a plug-in, with nothing else failed.\n";
}

const char* version_text() {
  // The macro has to expand to a string literal, as it is joined with its neighbours at compile
  // time.
  return "qel-harness " QEL_HARNESS_VERSION " (host table ABI 4)\n";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is standard input; any other word that starts with a dash is
    // an option, so a misspelt one is not taken for an argument.
    const bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
    if (!is_option) {
      // The bare word counts only in the verb's place: in "call help" it is a positional argument.
      // After "--" it is taken as a verb, which check_verb then refuses as unknown.
      if (options.verb.empty() && arg == "help" && !options_ended) {
        options.verb = "help";
        return options;
      }
      if (options.verb.empty())
        options.verb = arg;
      else
        options.positional.push_back(arg);
      continue;
    }
    // Only the first "--" gets here. Once options_ended is set, a second one is a plain argument
    // like any other.
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Splitting at the first "=" turns "--flag=a=1" into the name "--flag" and the value "a=1".
    // Without one, substr takes the whole word as the name.
    const auto equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const bool inline_value = equals != std::string::npos;
    // Help wins over whatever follows it and needs no valid verb, but an error in an earlier word
    // has already been returned.
    if (name == "--help" || name == "-h") {
      options.verb = "help";
      return options;
    }
    if (name == "--version") {
      if (inline_value || args.size() != 1) return fail("--version takes no argument");
      options.verb = "version";
      return options;
    }
    if (kValueOptions.count(name)) {
      if (!inline_value && i + 1 >= args.size()) return fail(name + " needs a value");
      // The next word is taken as the value whatever it looks like, so "--cwd --verbose" looks for
      // a folder named "--verbose". The increment keeps the loop from reading that word again.
      const std::string value = inline_value ? arg.substr(equals + 1) : args[++i];
      if (auto applied = apply_value(options, name, value); !applied)
        return std::move(applied).take_error();
      continue;
    }
    // Words with a single dash, such as -5 meant as an argument, get the hint about "--"; -h was
    // handled above.
    if (name.rfind("--", 0) != 0)
      return fail("unknown option " + name +
                  " (options are spelt --NAME; an argument that starts with - goes after --)");
    if (kSwitches.count(name) == 0) return fail("unknown option " + name);
    if (inline_value) return fail(name + " takes no value");
    if (name == "--no-reply-slot") options.no_reply_slot = true;
    if (name == "--verbose") options.verbose = true;
    if (name == "--text") options.text = true;
  }
  if (auto checked = check_verb(options); !checked) return std::move(checked).take_error();
  return options;
}

}  // namespace qel::harness::cli
