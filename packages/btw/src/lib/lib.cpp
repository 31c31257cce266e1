// The deliverable's one export: the /btw command, which hands side-chat
// operations to the host's SideQuestion action and words its replies.
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/reply_slot.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/text/white_space.hpp"

namespace {

using namespace qel;

constexpr abi::RuntimeAction kSideQuestion = abi::RuntimeAction::SideQuestion;
// The limit counts bytes of the trimmed question, not characters: exactly 20000 bytes pass, while
// 6667 three-byte characters make 20001 and are refused.
constexpr std::size_t kQuestionLimit = 20000;

// Registration keeps the host table here and each command call reads its link from here, so both
// must go through this one function-local static.
sdk::RuntimePair& btw_host() {
  static sdk::RuntimePair pair;
  return pair;
}

// The text is put together on the first call, and later calls return a reference to the same
// string.
const std::string& help_text() {
  static const std::string text = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"/btw", "Open or resume the side chat"},
        {"/btw <question>", "Ask or follow up; queue while an answer is running"},
        {"/btw new <question>", "Start a new topic, discarding the old thread"},
        {"/btw status", "Show the latest status and full answer"},
        {"/btw cancel", "Cancel generation and queued questions, keeping completed turns"},
        {"/btw clear", "Cancel and discard the side thread"},
        {"/btw hide", "Hide the side chat (does not cancel)"},
        {"/btw show", "Open or resume the side chat"},
        {"/btw help", "Show this help"},
    };
    std::string out = "BTW \xE2\x80\x94 independent, read-only side conversation\n\n```text\n";
    for (const auto& [command, explanation] : rows) {
      std::string padded = command;
      // Pads each command to a 21-column field. The longest, "/btw new <question>", has 19
      // characters, so two spaces remain; resize would cut a command longer than 21.
      padded.resize(21, ' ');
      out += padded + explanation + "\n";
    }
    out +=
        "```\n\nFollow up in the BTW input box: Enter submits, PgUp/PgDn scroll, Ctrl+End goes to "
        "latest, Esc hides, Ctrl+C cancels only BTW. Questions use the current model and a "
        "committed conversation excerpt. No tools or main-context writes; bounded side history "
        "stays in memory only.";
    return out;
  }();
  return text;
}

// The host words a failure as JSON too, so the reply is read before the
// status is looked at.
Result<json::Value> call_side_question(const sdk::RuntimeLink& link, const json::Value& request) {
  auto raw =
      sdk::exchange_runtime_action(link, kSideQuestion, request, "BTW host runtime is unavailable");
  // An exchange that produced no reply keeps its own error text, without the upgrade advice added
  // below.
  if (!raw) return std::move(raw).take_error();
  auto parsed = json::parse(raw->text);
  if (!parsed) {
    // The unsigned status is shown as signed, so 4294967295 reads as -1.
    return fail("Invalid SideQuestion response (status " +
                std::to_string(static_cast<int32_t>(raw->status)) +
                "). Upgrade qel to a host supporting /btw.");
  }
  // A non-zero status fails the call even though the body parsed. The host's "error" string leads
  // the message, and the fixed words stand in when that member is missing or not a string.
  if (raw->status != 0) {
    return fail(json::string_member_or(*parsed, "error", "SideQuestion failed") +
                "\n/btw requires host SideQuestion support (action 25). Upgrade qel if this "
                "action is unsupported; no subprocess fallback is used.");
  }
  return std::move(parsed).value();
}

// A version that is missing or not an unsigned integer counts as 0 and so fails the check; 2 and
// anything higher pass.
bool supports_protocol_two(const json::Value& reply) {
  return json::unsigned_member(reply, "protocolVersion").value_or(0) >= 2;
}

// Each member has a fallback, so a reply of {} still yields a view: status "unknown", queued 0,
// and blank question and text. The separators around blank parts stay in place.
std::string status_view(const json::Value& reply) {
  const json::Value* listed = json::array_member(reply, "queued");
  // Only the length of the "queued" array is shown. Any other JSON type, such as an object, counts
  // as 0.
  const std::size_t queued = listed != nullptr ? listed->size() : 0;
  const bool truncated = json::bool_member(reply, "historyTruncated").value_or(false);
  const std::string error = json::string_member_or(reply, "error", "");
  std::string view = "BTW \xC2\xB7 " + json::string_member_or(reply, "status", "unknown") +
                     " \xC2\xB7 queued " + std::to_string(queued);
  if (truncated) view += " \xC2\xB7 recent history only";
  view += "\n\n" + json::string_member_or(reply, "question", "") + "\n\n" +
          json::string_member_or(reply, "text", "");
  if (!error.empty()) view += "\n\n" + error;
  return view;
}

// The wording depends on the operation first. Show, hide and clear have fixed texts that ignore
// the reply's content, status and cancel share one view, and only start and new go on to the
// status tests below.
std::string render(const std::string& op, const json::Value& reply) {
  if (op == "show") return "BTW side chat opened. Ask or follow up in its input box.";
  if (op == "hide") return "BTW side chat hidden; any running question continues.";
  if (op == "clear") return "BTW thread cleared; generation and queued questions cancelled.";
  if (op == "status" || op == "cancel") return status_view(reply);
  const std::string* status = json::string_member(reply, "status");
  if (status != nullptr && (*status == "started" || *status == "running")) {
    return "BTW started in the independent side chat. Follow up in its input box; the main task "
           "continues unchanged.";
  }
  if (status != nullptr && *status == "queued") {
    return "BTW question queued. It will run after the current answer; follow up in the BTW "
           "input box.";
  }
  // A status outside the three known ones is quoted as it came; a missing or non-string one
  // becomes "an unknown status".
  return "BTW request returned " + (status != nullptr ? *status : "an unknown status") +
         ". Use /btw status to inspect it.";
}

// Turns the raw command input into the reply text. Failures come back as ordinary text behind the
// prefix, and everything that can be decided locally (bad JSON, help, usage, length) is settled
// before the link is needed, so help works without a host runtime.
std::string parse_btw_command(std::string_view input, const std::optional<sdk::RuntimeLink>& link) {
  const std::string prefix = "Unable to run /btw: ";
  auto parsed = json::parse(input);
  if (!parsed) return prefix + "Invalid command: " + parsed.error();
  const std::string* args = json::string_member(*parsed, "args");
  if (!args) return prefix + "Missing command arguments";
  // This view points into the string held by `parsed`, so `parsed` has to stay alive and unchanged
  // while it is used.
  const std::string_view a = text::trim_unicode_whitespace(*args);

  std::string op;
  std::optional<std::string> question;
  if (a.empty()) {
    op = "show";
  } else if (a == "help") {
    return help_text();
  } else if (a == "show" || a == "hide" || a == "clear" || a == "status" || a == "cancel") {
    // These words match only as the whole argument and in lower case: "Status" or "status now"
    // falls through to the last branch and is asked as a question.
    op = std::string(a);
  } else if (a == "new") {
    return prefix + "Usage: /btw new <question>";
  } else if (a.starts_with("new") &&
             text::trim_unicode_whitespace(a.substr(3)).size() < a.size() - 3) {
    // Trimming the rest shrinks it only when "new" is followed by white
    // space; the rest is never blank, since A is trimmed.
    op = "new";
    // For "new  what is X" the rest is 11 bytes and trims to 9, so this branch takes it. For
    // "newton's laws" the rest "ton's laws" stays at 10 bytes, so the whole text becomes a
    // question.
    question = std::string(text::trim_unicode_whitespace(a.substr(3)));
  } else {
    op = "start";
    question = std::string(a);
  }
  if (question && question->size() > kQuestionLimit) {
    return prefix + "Question must contain at most 20000 UTF-8 bytes.";
  }
  if (!link || link->runtime_action == nullptr) return prefix + "BTW host runtime is unavailable";

  // The check is made again for each command that reaches the host, and before the operation, so
  // an older host is refused without having started anything.
  auto capabilities = call_side_question(*link, json::Value{{"op", "capabilities"}});
  if (!capabilities) return prefix + capabilities.error();
  if (!supports_protocol_two(*capabilities)) {
    return prefix + "Upgrade qel: BTW side-chat protocol v2 is required; no request was started.";
  }
  json::Value request = json::Value{{"op", op}};
  // Only start and new set a question; the other operations send "op" alone.
  if (question) request["question"] = *question;
  auto reply = call_side_question(*link, request);
  if (!reply) return prefix + reply.error();
  return render(op, *reply);
}

// The return value tells only whether a reply could be delivered. A failed command still returns
// 0, with the failure worded in the reply text.
extern "C" uint32_t btw_command_handler(const abi::HostStr* input, abi::HostStr* reply,
                                        void* ctx) noexcept {
  return sdk::guarded("btw_command_handler", [&]() -> uint32_t {
    // Tested before the command is parsed, so without a place for the reply no host action is run.
    if (reply == nullptr) return 1;
    std::string_view bytes;
    if (input != nullptr && input->ptr != nullptr && input->len != 0) {
      bytes = std::string_view(input->ptr, input->len);
    }
    // The link is made from this call's `ctx`, so the host sees its actions under the context of
    // the command that caused them.
    const std::string text = parse_btw_command(bytes, btw_host().link(ctx));
    json::Value out = json::Value::object();
    out["kind"] = "message";
    out["text"] = text;
    out["markdown"] = true;
    sdk::ReplyHolder holder{reply, false};
    sdk::set_reply_slot(holder, json::write(out));
    return 0;
  });
}

uint32_t register_btw(const abi::ToolHostTable* table) {
  // The table has to pass this check before its slots are read, because a table that is too short
  // may not contain `register_command` at all.
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  if (table->register_command == nullptr) return abi::kRegisterRefused;
  // Kept before the command is registered, so the handler finds the table from the first call on.
  btw_host().keep(table);
  // A status given by the host is returned as it is; the refusal code fills in only when there is
  // no status.
  return sdk::register_command(table, "btw",
                               "Ask an independent side question without interrupting the main "
                               "task",
                               btw_command_handler)
      .value_or(abi::kRegisterRefused);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_btw)
