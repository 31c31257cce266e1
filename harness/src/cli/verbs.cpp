// Every verb is a harness script: run reads one from a file, the others
// build a one-step script from their arguments.
#include "cli/verbs.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/printer.hpp"
#include "cli/standard_streams.hpp"
#include "qel/harness/host.hpp"
#include "qel/harness/script.hpp"
#include "qel/json/member.hpp"
#include "services/tool_program.hpp"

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
  if (arg == "@-") return read_standard_input();
  if (arg.rfind('@', 0) == 0) return read_file(arg.substr(1));
  return arg;
}

// An argument that is not JSON but names a file was meant as @file.
std::string at_file_hint(const std::string& arg, const std::string& what) {
  std::error_code ignored;
  if (arg.rfind('@', 0) == 0 || !std::filesystem::is_regular_file(arg, ignored)) return {};
  return " (@" + arg + " reads " + what + " from that file)";
}

// The argument as a JSON text (sent byte for byte), or why it is none.
Result<std::string> json_argument(const std::string& arg, const std::string& what) {
  auto text = argument_text(arg);
  if (!text) return std::move(text).take_error();
  if (auto parsed = json::parse(*text); !parsed)
    return fail(what + " is not JSON: " + parsed.error() + at_file_hint(arg, "the request"));
  return text;
}

// The script of run: a file, or standard input for - and @-.
Result<std::string> script_text(const std::string& path) {
  if (path == "-" || path == "@-") return read_standard_input();
  return read_file(path);
}

const std::string& positional(const Options& options, size_t index, const std::string& fallback) {
  return index < options.positional.size() ? options.positional[index] : fallback;
}

// Positional arguments after the verb: at least, at most, and how they read.
struct Arity {
  size_t least;
  size_t most;
  const char* form;
};
Arity arity(const std::string& verb) {
  if (verb == "run") return {1, 1, "run SCRIPT.json|-"};
  if (verb == "list") return {1, 1, "list PLUGIN.so"};
  if (verb == "call") return {2, 3, "call PLUGIN.so TOOL [ARGS|@FILE]"};
  if (verb == "command") return {2, 3, "command PLUGIN.so NAME [ARGS]"};
  if (verb == "event") return {2, 5, "event PLUGIN.so KIND [A [B [C]]]"};
  if (verb == "chat") return {4, 4, "chat PLUGIN.so PROVIDER MODEL PROMPT|@FILE"};
  if (verb == "stream") return {3, 3, "stream PLUGIN.so PROVIDER REQUEST|@FILE"};
  if (verb == "auth") return {2, 2, "auth PLUGIN.so REQUEST|@FILE"};
  return {2, 2, "hook PLUGIN.so REQUEST|@FILE"};
}

// "list takes 1 argument, not 2 (list PLUGIN.so; given: a.so, extra)".
std::string arity_failure(const Options& options, const Arity& expected) {
  const std::string count =
      expected.least == expected.most
          ? std::to_string(expected.least)
          : std::to_string(expected.least) + " to " + std::to_string(expected.most);
  std::string given;
  for (const std::string& arg : options.positional) given += (given.empty() ? "" : ", ") + arg;
  return options.verb + " takes " + count + (expected.most == 1 ? " argument" : " arguments") +
         ", not " + std::to_string(options.positional.size()) + " (" + expected.form +
         "; given: " + given + ")";
}

// The one step of a verb other than run and list.
Result<Value> verb_step(const Options& options) {
  const std::string& verb = options.verb;
  const std::string& name = options.positional[1];
  if (verb == "call") {
    const std::string arg = positional(options, 2, "{}");
    auto text = argument_text(arg);
    if (!text) return std::move(text).take_error();
    auto arguments = json::parse(*text);
    if (!arguments)
      return fail("tool arguments are not JSON: " + arguments.error() +
                  at_file_hint(arg, "the arguments"));
    return Value{{"call", name}, {"arguments", std::move(*arguments)}};
  }
  if (verb == "command") return Value{{"command", name}, {"args", positional(options, 2, "")}};
  if (verb == "hook") {
    auto text = json_argument(name, "the prompt-hook request");
    if (!text) return std::move(text).take_error();
    return Value{{"hook", *text}};
  }
  if (verb == "auth") {
    auto text = json_argument(name, "the sign-in request");
    if (!text) return std::move(text).take_error();
    return Value{{"auth", *text}, {"noReplySlot", options.no_reply_slot}};
  }
  if (verb == "chat") {
    auto prompt = argument_text(options.positional[3]);
    if (!prompt) return std::move(prompt).take_error();
    Value step{{"stream", name}, {"model", options.positional[2]}, {"prompt", *prompt}};
    if (!options.base_url.empty()) step["baseUrl"] = options.base_url;
    if (options.api_key) step["options"] = Value{{"apiKey", *options.api_key}};
    return step;
  }
  if (verb == "stream") {
    // Sent byte for byte, but a text that is not JSON is no request at all.
    auto text = json_argument(options.positional[2], "the request");
    if (!text) return std::move(text).take_error();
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

// The ABI version of the table each of the script's plug-ins is given, where
// the script names one.
std::map<std::string, uint32_t> table_abis(const Value& script) {
  std::map<std::string, uint32_t> abis;
  const Value* host = json::find_member(script, "host");
  if (host == nullptr) return abis;
  const std::optional<uint64_t> common = json::unsigned_member(*host, "abi");
  const Value* plugins = json::array_member(*host, "plugins");
  for (size_t i = 0; plugins != nullptr && i < plugins->size(); ++i) {
    const Value& plugin = (*plugins)[i];
    const std::string path =
        plugin.is_string() ? plugin.get<std::string>() : json::string_member_or(plugin, "path", "");
    std::optional<uint64_t> abi =
        plugin.is_object() ? json::unsigned_member(plugin, "abi") : std::nullopt;
    if (!abi) abi = common;
    if (abi && !path.empty()) abis[path] = static_cast<uint32_t>(*abi);
  }
  return abis;
}

// What ToolProgram's loading of the --tools plug-ins answers for each, in
// order: its registration's value, or why it did not load; nothing when
// the copy that tried them did not say (a plug-in ended it, as the run
// then tells). They are tried in a copy of this process, single-threaded
// until the run starts: a plug-in keeps the table of the first host it
// registers with, so one tried here would call a host that is gone.
std::optional<Value> tool_registrations(const std::vector<std::string>& paths) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close(ends[0]);
    // What a plug-in writes while it registers is the run's to show.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    Host tried;
    Value answers = Value::array();
    for (const Result<uint32_t>& loaded : services::load_tool_program_plugins(tried, paths))
      answers.push_back(loaded ? Value(*loaded) : Value(loaded.error()));
    const std::string text = json::write(answers);
    for (size_t put = 0; put < text.size();) {
      const ssize_t wrote = ::write(ends[1], text.data() + put, text.size() - put);
      if (wrote <= 0 && errno != EINTR) ::_exit(1);
      if (wrote > 0) put += static_cast<size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got = 0; copy > 0 && (got = ::read(ends[0], chunk, sizeof chunk)) != 0;) {
    if (got > 0) text.append(chunk, static_cast<size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(ends[0]);
  int status = 0;
  while (copy > 0 && ::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (copy <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto answers = json::parse(text);
  if (!answers || !answers->is_array() || answers->size() != paths.size()) return std::nullopt;
  return std::move(*answers);
}

// Each --tools plug-in loads and registers, or the run is refused before it
// starts: ToolProgram, which loads them with the host, tells of one that did
// not only when code mode first asks it for tools.
Status check_tools(const Options& options) {
  for (const std::string& path : options.tools)
    if (auto loadable = check_plugin_file(path); !loadable)
      return fail("--tools " + path + " does not load: " + loadable.error());
  if (options.tools.empty()) return ok_status();
  const std::optional<Value> answers = tool_registrations(options.tools);
  for (size_t i = 0; answers && i < answers->size(); ++i) {
    const Value& answer = (*answers)[i];
    const std::string& path = options.tools[i];
    if (answer.is_string())
      return fail("--tools " + path + " does not load: " + answer.get<std::string>());
    if (answer != 0)
      return fail("--tools " + path + " loads, but its qel_plugin_register answers " +
                  json::write(answer));
  }
  return ok_status();
}

}  // namespace

int run_verb(const Options& options) {
  if (options.verb == "help" || options.verb == "version") {
    write_standard_output(options.verb == "help" ? usage_text() : version_text());
    return kExitOk;
  }
  const Arity expected = arity(options.verb);
  if (options.positional.size() < expected.least || options.positional.size() > expected.most)
    return error(arity_failure(options, expected), kExitUsage);

  Value script;
  if (options.verb == "run") {
    const std::string& path = options.positional[0];
    auto text = script_text(path);
    if (!text) return error(text.error(), kExitUsage);
    auto parsed = json::parse(*text);
    if (!parsed)
      return error("script " + (path == "-" || path == "@-" ? "on standard input" : path) +
                       " is not JSON: " + parsed.error(),
                   kExitUsage);
    script = std::move(*parsed);
  } else {
    auto built = verb_script(options);
    if (!built) return error(built.error(), kExitUsage);
    script = std::move(*built);
  }
  if (auto tools = check_tools(options); !tools) return error(tools.error(), kExitUsage);
  Printer printer(options, tool_program_is_empty(script), table_abis(script));
  const ScriptResult result = run_script(script, [&](const Value& line) { printer.line(line); });
  printer.finish();
  if (!options.tools.empty() && !printer.tool_program_asked() && !result.refused)
    std::fprintf(stderr,
                 "qel-harness: note: --tools was given, but %s %s made no ToolProgram request "
                 "(code mode makes them)\n",
                 options.verb.c_str(), options.positional[1].c_str());
  if (result.refused) return kExitUsage;
  if (result.failed || printer.failed()) return kExitError;
  return result.breaches != 0 ? kExitBreach : kExitOk;
}

}  // namespace qel::harness::cli
