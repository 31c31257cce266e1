#pragma once
// A harness script after reading: the host's options, the plug-ins to load
// and the steps, each checked before anything runs.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/harness/host.hpp"
#include "script/provider_steps.hpp"

namespace qel::harness::script {

struct PluginLoad {
  std::string path;
  TableOptions table;
};

struct CallStep {
  std::string tool;
  std::string arguments;   // the text handed to start
  bool raw = false;        // arguments go out byte for byte, without __qel
  Value json_arguments;    // when not raw
  std::string background;  // name of a background call; empty: in the foreground
  CallContext context;
  int max_polls = 100000;
  bool keep = false;  // leave the token to a release step
};
struct WaitStep {
  std::string name;
};
struct CancelStep {
  std::string name;
};
struct ReleaseStep {
  std::string name;
};
struct CommandStep {
  std::string name;
  std::string input;  // the raw input text
  bool reply_slot = true;
};
struct EventStep {
  uint32_t kind = 0;
  std::string a, b, c;
};
struct HookStep {
  std::string request;
};
struct SleepStep {
  uint64_t milliseconds = 0;
};
struct SessionStep {
  std::string session;
};

using Step = std::variant<CallStep, WaitStep, CancelStep, ReleaseStep, CommandStep, EventStep,
                          HookStep, SleepStep, SessionStep, ProviderStep>;

struct Script {
  HostOptions host;
  std::vector<PluginLoad> plugins;
  std::string cwd;  // default working directory of calls
  std::vector<Step> steps;
};

// Every fault is named with its place ("steps[2].call: ...").
Result<Script> read_script(const Value& document);

// A key of host.status: "register_tool" or "register_tool#2" (its second call
// only); a fault is told after "PLACE: ".
Status known_status_key(const std::string& place, const std::string& key);

}  // namespace qel::harness::script
