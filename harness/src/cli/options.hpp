#pragma once
// The command line of qel-harness.
#include <optional>
#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::harness::cli {

struct Options {
  std::string verb;                          // "help" and "version" for --help and --version
  std::vector<std::string> positional;       // after the verb: the plug-in or script path first
  json::Value host = json::Value::object();  // host settings of the script the verb runs
  std::string dialog_script_path;
  std::vector<std::string> tools;           // --tools: ToolProgram's plug-ins
  bool any_option = false;                  // a host setting was given
  std::string base_url;                     // chat: the model's base URL
  std::optional<std::string> api_key;       // chat: the key handed over in options.apiKey
  std::optional<uint32_t> cancel_after_ms;  // stream: the cancel probe answers from then on
  bool no_reply_slot = false;               // auth: call the handler with a null reply slot
  bool verbose = false;                     // print polls that brought nothing too
  bool text = false;  // call, command, chat, stream, run: only the result or the answer
};

// A failure here is a usage error.
Result<Options> parse_options(const std::vector<std::string>& args);

const char* usage_text();
const char* version_text();

}  // namespace qel::harness::cli
