#include "cli/verbs.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/printer.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::harness::cli {
namespace {

int error(const std::string& text, int code = kExitError) {
  std::fprintf(stderr, "qel-harness: %s\n", text.c_str());
  if (code == kExitUsage) std::fputs(usage_text(), stderr);
  return code;
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An argument given as @file names the file that holds it.
Result<std::string> argument_text(const std::string& arg) {
  if (arg.rfind('@', 0) == 0) return read_file(arg.substr(1));
  return arg;
}

const std::string& positional(const Options& options, size_t index, const std::string& fallback) {
  return index < options.positional.size() ? options.positional[index] : fallback;
}

int call(Host& host, Printer& printer, const Options& options) {
  const std::string tool = options.positional[1];
  auto text = argument_text(positional(options, 2, "{}"));
  if (!text) return error(text.error());
  auto arguments = json::parse(*text);
  if (!arguments) return error("tool arguments are not JSON: " + arguments.error());

  CallContext context;
  context.cwd = options.cwd;
  context.on_poll = [&](const PollOutcome& poll) {
    printer.new_actions();
    printer.line(Value{{"poll", {{"status", poll.status}, {"text", poll.text}}}});
  };
  auto outcome = host.call_tool(tool, *arguments, context);
  printer.new_actions();
  if (!outcome) return error(outcome.error());
  if (outcome->status == abi::kPollDone)
    printer.line(Value{
        {"tool", tool}, {"status", outcome->status}, {"result", json_or_text(outcome->text)}});
  else
    printer.line(Value{{"tool", tool}, {"status", outcome->status}, {"error", outcome->text}});
  return kExitOk;
}

int command(Host& host, Printer& printer, const Options& options) {
  const std::string name = options.positional[1];
  auto outcome = host.run_command(name, positional(options, 2, ""), true, host.runtime_ctx());
  printer.new_actions();
  if (!outcome) return error(outcome.error());
  printer.line(Value{{"command", name},
                     {"result", outcome->result},
                     {"reply", outcome->reply_written ? json_or_text(outcome->reply) : Value()}});
  return kExitOk;
}

int event(Host& host, Printer& printer, const Options& options) {
  const std::string& kind_text = options.positional[1];
  uint32_t kind = 0;
  auto [end, failed] = std::from_chars(kind_text.data(), kind_text.data() + kind_text.size(), kind);
  if (failed != std::errc() || end != kind_text.data() + kind_text.size())
    return error("event kind must be an unsigned number, not \"" + kind_text + "\"", kExitUsage);
  const std::vector<uint32_t> results = host.send_event(
      kind, positional(options, 2, ""), positional(options, 3, ""), positional(options, 4, ""));
  printer.new_actions();
  printer.line(Value{{"event", kind}, {"results", results}});
  return kExitOk;
}

int hook(Host& host, Printer& printer, const Options& options) {
  auto reply = host.prompt_hook(options.positional[1]);
  printer.new_actions();
  if (!reply) return error(reply.error());
  printer.line(Value{{"hook", json_or_text(*reply)}});
  return kExitOk;
}

// Positional arguments after the verb: at least, at most.
std::pair<size_t, size_t> arity(const std::string& verb) {
  if (verb == "list") return {1, 1};
  if (verb == "call") return {2, 3};
  if (verb == "command") return {2, 3};
  if (verb == "event") return {2, 5};
  return {2, 2};  // hook
}

}  // namespace

int run_verb(const Options& options) {
  const auto [least, most] = arity(options.verb);
  if (options.positional.size() < least || options.positional.size() > most)
    return error("wrong number of arguments for " + options.verb, kExitUsage);

  HostOptions host_options = options.host;
  if (!options.dialog_script_path.empty()) {
    auto script = read_file(options.dialog_script_path);
    if (!script) return error(script.error());
    auto parsed = json::parse(*script);
    if (!parsed || !parsed->is_array())
      return error("dialog script " + options.dialog_script_path + " is not a JSON array");
    host_options.dialog_script = std::move(*parsed);
  }

  Host host(std::move(host_options));
  Printer printer(host);
  auto loaded = host.load(options.positional[0]);
  if (!loaded) return error(loaded.error());

  int code = kExitOk;
  if (options.verb == "list") {
    printer.registrations();
    printer.new_actions();
    printer.line(Value{{"result", *loaded}});
  } else {
    printer.new_actions();
    printer.line(Value{{"registered", host.registrations().size()}, {"result", *loaded}});
    if (options.verb == "call") code = call(host, printer, options);
    if (options.verb == "command") code = command(host, printer, options);
    if (options.verb == "event") code = event(host, printer, options);
    if (options.verb == "hook") code = hook(host, printer, options);
  }
  if (printer.breaches() && code == kExitOk) code = kExitBreach;
  return code;
}

}  // namespace qel::harness::cli
