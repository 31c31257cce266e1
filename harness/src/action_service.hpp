#pragma once
// The host's own answers to runtime actions: an in-memory session branch,
// the active tool set, command-line flags, a scripted dialog and a fixed
// execution context. Every method is safe to call from several threads.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/harness/host.hpp"

namespace qel::harness::detail {

class ActionService {
 public:
  explicit ActionService(const HostOptions& options);

  ActionReply serve(uint32_t action, std::string_view request);

  Value session_entries() const;
  void append_session_entry(const Value& entry);
  Value active_tools() const;

 private:
  ActionReply append_entry(const Value& request);
  ActionReply session_branch(const Value& request) const;
  ActionReply set_active_tools(const Value& request);
  ActionReply cli_flag(const Value& request) const;
  ActionReply dialog(const Value& request);
  ActionReply execution_context() const;

  mutable std::mutex mutex_;
  Value entries_ = Value::array();
  Value active_tools_;
  std::map<std::string, Value> flags_;
  Value dialog_script_;
  std::vector<bool> dialog_step_used_;
  Value execution_context_;
};

}  // namespace qel::harness::detail
