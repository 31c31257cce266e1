/*
 * Runs one approval dialog over the host's UiDialog action and reduces it to allow, deny or an
 * error text. `describe_gated_call` draws a fresh request id, sends the open request and then
 * repeats one poll request under that id until the host reports an answer, a cancellation or a
 * failed action. The replies stay JSON values up to `reply_status` and `answer_allows`, which pick
 * out the few fields that matter. The only state shared between calls is the atomic sequence
 * counter, so dialogs on several threads keep separate ids.
 */
#include "gate_dialog.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gate_description.hpp"
#include "gate_state.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/json_runtime_action.hpp"
#include "qel/text/ascii.hpp"

namespace qel::gate {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::atomic<uint64_t>& gate_request_seq() {
  static std::atomic<uint64_t> seq{0};
  return seq;
}

// `std::to_string` has no overload for 128-bit integers. Digits come out lowest first and are put
// in front: 120 yields 0, 2, 1 and reads "120". The loop body runs before its test, so zero gives
// "0" and not an empty string.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// A clock that fails or stands before 1970 gives 0; the process id and sequence number still tell
// the ids apart. The seconds are widened before the multiplication, so the product is formed in
// 128 bits.
unsigned __int128 nanos_since_epoch() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(now.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(now.tv_nsec);
}

// The gate's own wording of a failed dialog action.
const sdk::JsonReplyTexts& dialog_texts() {
  static const sdk::JsonReplyTexts texts = [] {
    sdk::JsonReplyTexts made;
    made.unavailable = "permission gate runtime is unavailable";
    made.failed = [](uint32_t status, const std::string& raw_reply) {
      if (!raw_reply.empty()) return raw_reply;
      // The signed cast makes a status of 4294967295 read as -1.
      return "UI dialog failed with status " + std::to_string(static_cast<int32_t>(status));
    };
    made.not_json = [](uint32_t, const json::ReadFault& fault) {
      return "UI dialog returned invalid JSON: " + fault.at_line_column();
    };
    made.not_json_only_after_success = true;
    return made;
  }();
  return texts;
}

json::Value open_request(const std::string& request_id, std::string_view call_id,
                         std::string_view tool, const json::Value& arguments) {
  json::Value yes = json::Value::object();
  yes["title"] = "Yes";
  yes["permission"] = "allow_once";
  json::Value no = json::Value::object();
  no["title"] = "No";
  no["permission"] = "reject_once";

  json::Value ui = json::Value::object();
  ui["kind"] = "confirm";
  ui["purpose"] = "permission";
  ui["id"] = "permission-gate";
  ui["question"] = "Allow " + std::string(tool) + "?";
  ui["message"] = describe_call(tool, arguments);
  ui["options"] = json::Value::array({std::move(yes), std::move(no)});

  json::Value request = json::Value::object();
  request["op"] = "open";
  request["requestId"] = request_id;
  request["toolCallId"] = std::string(call_id);
  request["ui"] = std::move(ui);
  return request;
}

json::Value poll_request(const std::string& request_id) {
  json::Value request = json::Value::object();
  request["op"] = "poll";
  request["requestId"] = request_id;
  return request;
}

// "answered", "cancelled", or empty for a dialog that is still open.
std::string_view reply_status(const json::Value& reply) {
  // The comparison is exact: "Cancelled", a number or a missing status all count as still open and
  // lead to another poll. The views returned point at literals, so they outlive the reply.
  const std::string* status = json::string_member(reply, "status");
  if (status == nullptr) return {};
  const std::string& text = *status;
  if (text == "answered") return "answered";
  if (text == "cancelled") return "cancelled";
  return {};
}

bool is_yes(const std::string& text) {
  return qel::text::ascii_iequals(text, "yes");
}

}  // namespace

std::string next_request_id() {
  const uint64_t seq = gate_request_seq().fetch_add(1);
  return "gate-" + std::to_string(static_cast<uint32_t>(::getpid())) + "-" + std::to_string(seq) +
         "-" + decimal(nanos_since_epoch());
}

Result<json::Value> gate_ui_dialog(const json::Value& request) {
  return sdk::call_json_runtime_action(gate_runtime(), qel::abi::RuntimeAction::UiDialog, request,
                                       dialog_texts());
}

bool answer_allows(const json::Value& reply) {
  const json::Value* answer = json::object_member(reply, "answer");
  if (answer == nullptr) return false;
  // An array under "values" settles the matter even when it is empty or holds no string; "value"
  // is then not looked at. Entries that are not strings are skipped, so [1, "YES", "no"] allows
  // and ["no", "yes"] denies.
  if (const json::Value* values = json::array_member(*answer, "values")) {
    for (const json::Value& candidate : *values) {
      if (candidate.is_string()) return is_yes(candidate.get_ref<const std::string&>());
    }
    return false;
  }
  const std::string* value = json::string_member(*answer, "value");
  return value != nullptr && is_yes(*value);
}

Result<bool> describe_gated_call(std::string_view call_id, std::string_view tool,
                                 const json::Value& arguments) {
  const std::string request_id = next_request_id();
  // What the open reply says is not read: only polls settle the dialog.
  if (auto opened = gate_ui_dialog(open_request(request_id, call_id, tool, arguments)); !opened) {
    return std::move(opened).take_error();
  }
  const json::Value poll = poll_request(request_id);
  // There is no time limit here: the calling thread stays in this loop until the host answers,
  // cancels or fails. A failed poll ends it at once, with no retry.
  for (;;) {
    auto reply = gate_ui_dialog(poll);
    if (!reply) return std::move(reply).take_error();
    const std::string_view status = reply_status(*reply);
    if (status == "cancelled") return false;
    if (status == "answered") return answer_allows(*reply);
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace qel::gate
