// Reading a harness script: every key is checked for its type, and a key
// the format does not know is refused, so a misspelt setting is never
// silently ignored.
#include <limits>
#include <set>

#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "script/script_model.hpp"
#include "table_slots.hpp"

namespace qel::harness::script {
namespace {

// One object of the script with its place, for error texts.
class Reader {
 public:
  // Keeps a reference to the object, so the JSON must outlive the Reader. An empty place marks the
  // top level of the script.
  Reader(const Value& object, std::string place) : object_(object), place_(std::move(place)) {}

  // Must come before the other checks, which look keys up and so take an object for granted.
  Status check_object() const {
    if (!object_.is_object()) return fail(place_ + " must be an object");
    return ok_status();
  }
  // Called before the values are read, so a misspelt key is told of ahead of a wrong type
  // elsewhere in the object.
  Status only(std::initializer_list<const char*> known) const {
    const std::set<std::string> names(known.begin(), known.end());
    for (auto it = object_.begin(); it != object_.end(); ++it)
      if (names.count(it.key()) == 0)
        return fail((place_.empty() ? "" : place_ + ": ") + "unknown key \"" + it.key() + "\"");
    return ok_status();
  }
  bool has(const char* key) const { return object_.contains(key); }
  // The key must be there: a const lookup of a missing key is undefined, so test with has() first.
  const Value& at(const char* key) const { return object_[key]; }
  // Key "abi" in place "host" gives "host.abi"; at the top level it is just the key.
  std::string where(const char* key) const {
    return place_.empty() ? std::string(key) : place_ + "." + key;
  }

  // Like the other readers below, leaves `out` untouched when the key is absent, so the caller's
  // default stands.
  Status text(const char* key, std::string& out) const {
    if (!has(key)) return ok_status();
    if (!at(key).is_string()) return fail(where(key) + " must be a string");
    out = at(key).get<std::string>();
    return ok_status();
  }
  Status boolean(const char* key, bool& out) const {
    if (!has(key)) return ok_status();
    if (!at(key).is_boolean()) return fail(where(key) + " must be true or false");
    out = at(key).get<bool>();
    return ok_status();
  }
  // Reads through uint64_t and narrows only after the range test, so one method serves every
  // integer field without wrapping.
  template <class N>
  Status number(const char* key, N& out) const {
    if (!has(key)) return ok_status();
    const Value& v = at(key);
    // A non-negative value may be stored as signed or unsigned; both are taken, while negative
    // numbers and fractions are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
      return fail(where(key) + " must be an unsigned integer");
    const uint64_t n = v.get<uint64_t>();
    // For a uint32_t field 4294967295 passes and 4294967296 is refused; for an int such as
    // maxPolls the limit is 2147483647.
    if (n > static_cast<uint64_t>(std::numeric_limits<N>::max()))
      return fail(where(key) + " is too large");
    out = static_cast<N>(n);
    return ok_status();
  }
  Status names(const char* key, std::set<std::string>& out) const {
    if (!has(key)) return ok_status();
    if (!at(key).is_array()) return fail(where(key) + " must be an array of strings");
    // The list replaces the default instead of adding to it, and an empty array empties it.
    // Repeated names fall together in the set.
    out.clear();
    for (const Value& item : at(key)) {
      if (!item.is_string()) return fail(where(key) + " must be an array of strings");
      out.insert(item.get<std::string>());
    }
    return ok_status();
  }

 private:
  const Value& object_;
  std::string place_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A misspelt name would leave the setting without effect: every name must be one the host knows.
Status known_name(const std::string& place, const char* what, const std::string& name,
                  const std::vector<std::string>& known) {
  for (const std::string& k : known)
    if (k == name) return ok_status();
  return fail(place + ": no " + what + " \"" + name + "\" (one of " + joined(known) + ")");
}

// Shared by the host's nullSlots and those of a single plug-in, so both accept the same names.
Status known_slots(const std::string& place, const std::set<std::string>& slots) {
  for (const std::string& slot : slots)
    if (auto known = known_name(place, "table entry", slot, detail::table_entry_names()); !known)
      return known;
  return ok_status();
}

}  // namespace

Status known_status_key(const std::string& place, const std::string& key) {
  const auto hash = key.find('#');
  if (hash != std::string::npos) {
    const std::string nth = key.substr(hash + 1);
    // The order matters: the digit and length tests come before stoul, which would throw on text
    // without a number or on one too large. Nine digits reach 999999999 at most, which fits.
    // "register_tool#2" passes; "register_tool#", "register_tool#0" and "register_tool#1#2" are
    // refused.
    if (nth.empty() || nth.size() > 9 || nth.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(nth) == 0)
      return fail(place + ": \"" + key + "\" needs a call number from 1 after #");
  }
  // Without a # the position is npos, and substr then gives the whole key.
  return known_name(place, "table function", key.substr(0, hash), detail::status_function_names());
}

namespace {

// Asked of the built-in modules themselves, so a new module is accepted here without a change to
// the reader.
std::vector<std::string> service_names() {
  std::vector<std::string> names;
  for (const ServiceModule& module : builtin_service_modules()) names.push_back(module.name);
  return names;
}

// Takes the codes up to SideQuestion as one run without gaps, with ToolProgram standing apart. The
// error text in read_replies spells these ranges out by hand, so the two must change together.
bool is_runtime_action(uint32_t code) {
  using abi::RuntimeAction;
  return code <= static_cast<uint32_t>(RuntimeAction::SideQuestion) ||
         code == static_cast<uint32_t>(RuntimeAction::ToolProgram);
}

// Leaves the enclosing function with the error when the expression fails. It works in functions
// returning Status or Result, since both are built from take_error(), and the do-while makes it a
// single statement after an unbraced if. A comma outside parentheses in the argument would split
// it into two macro arguments.
#define QEL_TRY(expr)                                                            \
  do {                                                                           \
    if (auto status_ = (expr); !status_) return std::move(status_).take_error(); \
  } while (false)

// Each number and the slot set go through a local and are assigned only when the script has the
// key, so a setting left out keeps what TableOptions starts with.
Status read_table(const Reader& r, TableOptions& table) {
  if (r.has("abi")) {
    uint32_t abi = 0;
    QEL_TRY(r.number("abi", abi));
    table.abi_version = abi;
  }
  if (r.has("tableSize")) {
    uint32_t size = 0;
    QEL_TRY(r.number("tableSize", size));
    table.table_size = size;
  }
  if (r.has("nullSlots")) {
    std::set<std::string> slots;
    QEL_TRY(r.names("nullSlots", slots));
    QEL_TRY(known_slots(r.where("nullSlots"), slots));
    table.null_slots = std::move(slots);
  }
  return r.boolean("nullTable", table.null_table);
}

// A plug-in is either a plain path or an object with a path and its own table settings. The order
// of the list is kept, because the run loads in that order.
Status read_plugins(const Reader& host, std::vector<PluginLoad>& plugins) {
  if (!host.has("plugins")) return ok_status();
  const Value& list = host.at("plugins");
  if (!list.is_array()) return fail(host.where("plugins") + " must be an array");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string place = host.where("plugins") + "[" + std::to_string(i) + "]";
    PluginLoad load;
    if (list[i].is_string()) {
      load.path = list[i].get<std::string>();
    } else {
      Reader r(list[i], place);
      QEL_TRY(r.check_object());
      QEL_TRY(r.only({"path", "abi", "tableSize", "nullSlots", "nullTable"}));
      QEL_TRY(r.text("path", load.path));
      QEL_TRY(read_table(r, load.table));
    }
    // Catches both an empty string and an object without a path.
    if (load.path.empty()) return fail(place + " needs a plug-in path");
    plugins.push_back(std::move(load));
  }
  return ok_status();
}

// Reads one scripted answer; what the item leaves out keeps the defaults of ActionReply.
Status read_reply(const Value& item, const std::string& place, ActionReply& reply) {
  Reader r(item, place);
  QEL_TRY(r.check_object());
  QEL_TRY(r.only({"status", "reply", "replyText", "empty"}));
  QEL_TRY(r.number("status", reply.status));
  QEL_TRY(r.boolean("empty", reply.leave_reply_empty));
  // replyText is taken as it stands, so a script can answer with text that is not JSON; reply is
  // any JSON value and is written out as text. When both are given, replyText is used.
  if (r.has("replyText")) {
    QEL_TRY(r.text("replyText", reply.reply));
  } else if (r.has("reply")) {
    reply.reply = json::write(r.at("reply"));
  }
  return ok_status();
}

Status read_replies(const Reader& host, std::map<uint32_t, std::vector<ActionReply>>& out) {
  if (!host.has("replies")) return ok_status();
  const Value& replies = host.at("replies");
  if (!replies.is_object()) return fail(host.where("replies") + " must be an object");
  for (auto it = replies.begin(); it != replies.end(); ++it) {
    const std::string place = host.where("replies") + "." + it.key();
    uint32_t code = 0;
    const std::string& key = it.key();
    // Up to nine digits fit in uint32_t, so neither stoul nor the cast below can overflow.
    if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos || key.size() > 9)
      return fail(place + ": keys are runtime action codes");
    code = static_cast<uint32_t>(std::stoul(key));
    if (!is_runtime_action(code))
      return fail(place + ": no runtime action " + key + " (the codes are 0 to 25 and 30)");
    if (!it->is_array()) return fail(place + " must be an array of replies");
    for (size_t i = 0; i < it->size(); ++i) {
      ActionReply reply;
      QEL_TRY(read_reply((*it)[i], place + "[" + std::to_string(i) + "]", reply));
      // Replies keep the order of the script. Keys that spell the same number, such as "5" and
      // "05", add to one list, and an empty array leaves no entry for its code.
      out[code].push_back(std::move(reply));
    }
  }
  return ok_status();
}

// Without a host object all options keep their defaults. Otherwise the values are checked in a
// fixed order, and the first fault ends the reading.
Status read_host(const Value& document, Script& script) {
  const Value* given = json::find_member(document, "host");
  if (given == nullptr) return ok_status();
  Reader host(*given, "host");
  QEL_TRY(host.check_object());
  QEL_TRY(
      host.only({"plugins", "abi", "tableSize", "nullSlots", "status", "flags", "executionContext",
                 "activeTools", "dialog", "replies", "services", "session", "cwd"}));
  QEL_TRY(read_plugins(host, script.plugins));
  HostOptions& options = script.host;
  QEL_TRY(host.number("abi", options.abi_version));
  QEL_TRY(host.number("tableSize", options.table_size));
  QEL_TRY(host.names("nullSlots", options.null_slots));
  QEL_TRY(known_slots(host.where("nullSlots"), options.null_slots));
  if (host.has("status")) {
    const Value& statuses = host.at("status");
    if (!statuses.is_object()) return fail(host.where("status") + " must be an object");
    Reader r(statuses, host.where("status"));
    // The keys here are open, as a call number may follow the name, so known_status_key checks
    // them in place of only().
    for (auto it = statuses.begin(); it != statuses.end(); ++it) {
      uint32_t status = 0;
      QEL_TRY(known_status_key(host.where("status"), it.key()));
      QEL_TRY(r.number(it.key().c_str(), status));
      // Stored under the full key, call number included, so "register_tool" and "register_tool#2"
      // stay separate entries.
      options.registration_status[it.key()] = status;
    }
  }
  if (host.has("flags")) {
    // Flag names are not checked against a list, and their values may be of any JSON type.
    if (!host.at("flags").is_object()) return fail(host.where("flags") + " must be an object");
    for (auto it = host.at("flags").begin(); it != host.at("flags").end(); ++it)
      options.flags[it.key()] = *it;
  }
  if (host.has("executionContext")) {
    if (!host.at("executionContext").is_object())
      return fail(host.where("executionContext") + " must be an object");
    options.execution_context = host.at("executionContext");
  }
  if (host.has("activeTools")) {
    if (!host.at("activeTools").is_array())
      return fail(host.where("activeTools") + " must be an array");
    options.active_tools = host.at("activeTools");
  }
  if (host.has("dialog")) {
    if (!host.at("dialog").is_array()) return fail(host.where("dialog") + " must be an array");
    options.dialog_script = host.at("dialog");
  }
  if (host.has("services")) {
    if (!host.at("services").is_object())
      return fail(host.where("services") + " must be an object");
    // Only the service names are checked here; the settings inside each one are passed on as they
    // are.
    for (auto it = host.at("services").begin(); it != host.at("services").end(); ++it)
      QEL_TRY(known_name(host.where("services"), "service", it.key(), service_names()));
    options.service_settings = host.at("services");
  }
  QEL_TRY(read_replies(host, options.scripted_replies));
  QEL_TRY(host.text("session", options.session_id));
  // Tests the option and not the key, so it also covers a host object without "session": the
  // default in HostOptions must not be empty.
  if (options.session_id.empty()) return fail(host.where("session") + " must not be empty");
  // Used later for calls that bring no cwd of their own.
  return host.text("cwd", script.cwd);
}

// An event text given as a JSON value other than a string is sent as its compact text.
std::string event_text(const Reader& r, const char* key) {
  // A missing key gives an empty text. The string "x" goes out as x without quotes, while {"n": 1}
  // goes out as JSON text.
  if (!r.has(key)) return {};
  const Value& v = r.at(key);
  return v.is_string() ? v.get<std::string>() : json::write(v);
}

// Builds a call from the step. Whether a background name is already taken is not known here;
// read_script checks that across the steps.
Result<Step> read_call(const Reader& r) {
  QEL_TRY(r.only({"call", "arguments", "rawArguments", "background", "callId", "sessionId", "cwd",
                  "runtimeHandle", "runtimeKey", "omitContext", "maxPolls", "keep"}));
  CallStep call;
  QEL_TRY(r.text("call", call.tool));
  if (call.tool.empty()) return fail(r.where("call") + " must name a tool");
  if (r.has("arguments") && r.has("rawArguments"))
    return fail(r.where("call") + ": give arguments or rawArguments, not both");
  if (r.has("rawArguments")) {
    call.raw = true;
    QEL_TRY(r.text("rawArguments", call.arguments));
  } else {
    // A call without arguments gets an empty object, not null.
    call.json_arguments = r.has("arguments") ? r.at("arguments") : Value::object();
  }
  QEL_TRY(r.text("background", call.background));
  // An empty name means a foreground call everywhere else, so giving one explicitly is refused
  // instead of quietly running in the foreground.
  if (r.has("background") && call.background.empty())
    return fail(r.where("background") + " must not be empty");
  QEL_TRY(r.text("callId", call.context.call_id));
  // A background call without a callId is known by its background name in the output. A foreground
  // call may still have an empty id here; the run then numbers it.
  if (call.context.call_id.empty()) call.context.call_id = call.background;
  QEL_TRY(r.text("sessionId", call.context.session_id));
  QEL_TRY(r.text("cwd", call.context.cwd));
  QEL_TRY(r.number("runtimeHandle", call.context.runtime_handle));
  QEL_TRY(r.text("runtimeKey", call.context.runtime_key));
  QEL_TRY(r.boolean("omitContext", call.context.omit));
  QEL_TRY(r.number("maxPolls", call.max_polls));
  QEL_TRY(r.boolean("keep", call.keep));
  // A kept token is handed back by a later step that names the call, and a foreground call has no
  // name to use.
  if (call.keep && call.background.empty())
    return fail(r.where("keep") + " needs a background call, which a release step names");
  return Step{std::move(call)};
}

// Serves wait, cancel and release; any other key would come out as a release step, so callers must
// pass one of these three.
Result<Step> read_named(const Reader& r, const char* key) {
  QEL_TRY(r.only({key}));
  std::string name;
  QEL_TRY(r.text(key, name));
  if (name.empty()) return fail(r.where(key) + " must name a background call");
  const std::string k = key;
  if (k == "wait") return Step{WaitStep{name}};
  if (k == "cancel") return Step{CancelStep{name}};
  return Step{ReleaseStep{name}};
}

Result<Step> read_step(const Value& item, const std::string& place) {
  Reader r(item, place);
  QEL_TRY(r.check_object());
  // The keys that decide a step's kind. A new kind needs an entry here, its name in the error text
  // below and a branch of its own, or it would fall through to the session step at the end.
  static const char* const kKinds[] = {"call",     "wait",    "cancel", "release", "command",
                                       "event",    "hook",    "sleep",  "session", "stream",
                                       "shutdown", "destroy", "auth"};
  const char* kind = nullptr;
  for (const char* k : kKinds) {
    if (!r.has(k)) continue;
    // Exactly one kind is allowed, so no step's settings may share a name with a kind: {"call":
    // "x", "sleep": 5} is refused as having both.
    if (kind != nullptr) return fail(place + " has both \"" + kind + "\" and \"" + k + "\"");
    kind = k;
  }
  if (kind == nullptr)
    return fail(place +
                " needs one of call, wait, cancel, release, command, event, hook, "
                "sleep, session, stream, shutdown, destroy, auth");
  const std::string k = kind;
  if (k == "stream" || k == "shutdown" || k == "destroy" || k == "auth") {
    // Takes the raw item instead of the Reader, since provider steps have their own key checks.
    auto step = read_provider_step(item, k, place);
    if (!step) return std::move(step).take_error();
    return Step{std::move(*step)};
  }
  if (k == "call") return read_call(r);
  if (k == "wait" || k == "cancel" || k == "release") return read_named(r, kind);
  if (k == "command") {
    QEL_TRY(r.only({"command", "args", "input", "noReplySlot"}));
    CommandStep command;
    QEL_TRY(r.text("command", command.name));
    if (r.has("args") && r.has("input")) return fail(place + ": give args or input, not both");
    if (r.has("input")) {
      QEL_TRY(r.text("input", command.input));
    } else {
      std::string args;
      QEL_TRY(r.text("args", args));
      // Plain args are wrapped as the object {"args": TEXT}, with an empty text when the key is
      // absent; input is for sending anything else unchanged.
      command.input = json::write(Value{{"args", args}});
    }
    bool no_slot = false;
    QEL_TRY(r.boolean("noReplySlot", no_slot));
    // The script names the exception, the step stores the normal case, so the flag is turned
    // round.
    command.reply_slot = !no_slot;
    return Step{std::move(command)};
  }
  if (k == "event") {
    QEL_TRY(r.only({"event", "a", "b", "c"}));
    EventStep event;
    QEL_TRY(r.number("event", event.kind));
    event.a = event_text(r, "a");
    event.b = event_text(r, "b");
    event.c = event_text(r, "c");
    return Step{std::move(event)};
  }
  if (k == "hook") {
    QEL_TRY(r.only({"hook"}));
    return Step{HookStep{event_text(r, "hook")}};
  }
  if (k == "sleep") {
    QEL_TRY(r.only({"sleep"}));
    SleepStep sleep;
    QEL_TRY(r.number("sleep", sleep.milliseconds));
    return Step{sleep};
  }
  // The only kind left at this point.
  QEL_TRY(r.only({"session"}));
  SessionStep session;
  QEL_TRY(r.text("session", session.session));
  if (session.session.empty()) return fail(r.where("session") + " must not be empty");
  return Step{std::move(session)};
}

}  // namespace

// Reads the host first and then the steps in order, carrying the background names along, so that a
// reference to a call can be checked before anything runs. A document without steps is valid: its
// plug-ins are loaded and nothing more is done.
Result<Script> read_script(const Value& document) {
  if (!document.is_object()) return fail("must be a JSON object");
  Reader top(document, "");
  QEL_TRY(top.only({"host", "steps"}));
  Script script;
  QEL_TRY(read_host(document, script));
  if (const Value* listed = json::find_member(document, "steps")) {
    const Value& steps = *listed;
    if (!steps.is_array()) return fail("steps must be an array");
    // Holds the names started by the steps read so far. Names are never taken out, so one cannot
    // be used again even after its release.
    std::set<std::string> names;
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string place = "steps[" + std::to_string(i) + "]";
      auto step = read_step(steps[i], place);
      if (!step) return std::move(step).take_error();
      if (auto* call = std::get_if<CallStep>(&*step); call && !call->background.empty()) {
        // Two calls of one name would make the run replace the first call's record while its
        // thread may still be running.
        if (!names.insert(call->background).second)
          return fail(place + ": a background call named " + call->background + " exists already");
      }
      // Since only earlier steps have added names, a wait placed before its call is refused. The
      // run relies on this and looks names up without a check of its own.
      auto named = [&](const std::string& name) -> Status {
        if (names.count(name) == 0)
          return fail(place + ": no background call named " + name + " was started before");
        return ok_status();
      };
      if (auto* w = std::get_if<WaitStep>(&*step)) QEL_TRY(named(w->name));
      if (auto* c = std::get_if<CancelStep>(&*step)) QEL_TRY(named(c->name));
      if (auto* r = std::get_if<ReleaseStep>(&*step)) QEL_TRY(named(r->name));
      script.steps.push_back(std::move(*step));
    }
  }
  return script;
}

#undef QEL_TRY

}  // namespace qel::harness::script
