#pragma once
// One ask_user call: its state, and the poll and cancel steps that drive the
// host dialog (runtime action UiDialog) one question at a time. Both steps
// run with the call's lock held by the caller.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ask_model.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "qel/sdk/kept_table.hpp"

namespace qel::ask {

using Instant = std::chrono::steady_clock::time_point;

struct ShownQuestion {
  AskQuestion question;
  std::string request_id;
  std::optional<Instant> deadline;
};

struct AskCallState : sdk::CallRecordBase {
  AskCallState(std::string id, json::Value args)
      : call_id(std::move(id)), arguments(std::move(args)) {}
  std::mutex lock;  // every field below
  std::optional<ShownQuestion> shown;
  std::string call_id;
  std::deque<AskQuestion> pending;
  std::vector<AskAnswer> answers;
  json::Value arguments;
  bool opened = false;
  bool completed = false;
};

// What the steps reach outside the call: the kept table's runtime entries
// and the clock (tests replace both).
struct DialogHost {
  std::optional<sdk::RuntimeLink> link;  // none: the table was never kept
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct PollReply {
  uint32_t status = 0;  // 0 waiting, 1 finished, 2 failed
  std::string text;
};

// One host poll of the call, after the token was resolved.
PollReply ask_poll_locked(AskCallState& call, const DialogHost& host);

// The cancel callback's part after the flag is set: closes the shown dialog.
void ask_cancel_locked(AskCallState& call, const DialogHost& host);

// "ask-{pid}-{n}-{unix ns}" with the process-wide counter.
std::string next_request_id();

}  // namespace qel::ask
