// ToolProgram (action 30): code mode's way to the host's tools. Settings
// ("host.services.toolProgram"):
//   {"plugins": [paths], "tools": [scripted tools], "runtimeKey": text}
// The named plug-ins are loaded into a host of its own and their tools,
// followed by the scripted ones, make up the invocation's catalog. A started
// call runs there (a scripted tool is done at its first poll) and its
// finished result is kept as a result reference, read in chunks and released
// on request. Calls and results belong to the invocation that started them
// (its runtimeHandle, the context of its requests): another invocation that
// names their ids is answered as for an id never given.
#include "services/tool_program.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

// A tool the script answers itself: {"name", "description", "parameters",
// and "result" (a tool result object, or a text that becomes its one text
// block) or "error" (the call fails with this text, as a failing plug-in
// tool's does)}.
struct ScriptedTool {
  std::string name;
  std::string description;
  Value parameters;
  Value result;       // the tool result, when the call succeeds
  std::string error;  // the failure text otherwise
  // Tells a failing tool from one that answers, since an empty `error` text is still a failure.
  bool fails = false;
};

// The scripted tools of the settings, or the text that names the first fault.
Result<std::vector<ScriptedTool>> scripted_tools(const Value& settings) {
  std::vector<ScriptedTool> tools;
  const Value* listed = json::find_member(settings, "tools");
  // Settings without "tools" are no fault: the list is empty and only plug-ins can offer tools.
  if (listed == nullptr) return tools;
  const Value& list = *listed;
  if (!list.is_array()) return fail("toolProgram.tools must be an array");
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& entry = list[i];
    const std::string where = "toolProgram.tools[" + std::to_string(i) + "]";
    if (!entry.is_object()) return fail(where + " must be an object");
    // A misspelt key is refused here, where otherwise it would pass unnoticed as a missing
    // optional one.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      static const std::vector<std::string> known = {"name", "description", "parameters", "result",
                                                     "error"};
      if (std::find(known.begin(), known.end(), it.key()) == known.end())
        return fail(where + " has an unknown key \"" + it.key() + "\"");
    }
    ScriptedTool tool;
    tool.name = json::string_member_or(entry, "name", "");
    if (tool.name.empty()) return fail(where + " needs a name");
    // A missing description becomes an empty text, but one of another type is refused.
    const Value* description = json::find_member(entry, "description");
    if (description != nullptr && !description->is_string())
      return fail(where + ".description must be a text");
    tool.description = json::string_member_or(entry, "description", "");
    const Value* parameters = json::find_member(entry, "parameters");
    tool.parameters = parameters != nullptr ? *parameters : Value{{"type", "object"}};
    if (!tool.parameters.is_object()) return fail(where + ".parameters must be an object");
    // The two sides are equal when both keys are given or neither is, so past this line exactly
    // one of them is present and the branches below need not consider the other cases.
    if (entry.contains("result") == entry.contains("error"))
      return fail(where + " needs either a result or an error");
    if (entry.contains("error")) {
      const std::string* error = json::string_member(entry, "error");
      if (error == nullptr) return fail(where + ".error must be a text");
      tool.fails = true;
      tool.error = *error;
    } else if (const std::string* text = json::string_member(entry, "result")) {
      // The text "hi" becomes {"content": [{"type": "text", "text": "hi"}]}, the same shape a
      // result object has, so poll() and done() treat both alike.
      tool.result = {{"content", Value::array({{{"type", "text"}, {"text", *text}}})}};
    } else if (const Value* result = json::object_member(entry, "result")) {
      tool.result = *result;
    } else {
      return fail(where + ".result must be a tool result object or a text");
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

// Faults in the settings or in loading do not stop the construction. They are kept as texts, and
// serve() answers every well-formed request with them. The private methods take no lock
// themselves: they rely on serve() holding mutex_ while it calls them, and a new caller has to do
// the same.
class ToolProgramService : public ActionService {
 public:
  // Plug-ins are loaded before the scripted tools are read because the check for double names
  // needs both sets. When the scripted tools are faulty, scripted_ stays empty and settings_error_
  // carries the reason.
  explicit ToolProgramService(const Value& settings) {
    runtime_key_ = json::string_member_or(settings, "runtimeKey", "");
    if (const Value* plugins = json::array_member(settings, "plugins")) {
      // Made only when plug-ins are named: the inner host has services of
      // its own, this one among them.
      inner_ = std::make_unique<Host>();
      std::vector<std::string> paths;
      // Entries that are not texts are left out of `paths`, not of the results, so paths[i] and
      // loaded[i] below still speak of the same plug-in.
      for (const Value& path : *plugins)
        if (path.is_string()) paths.push_back(path.get<std::string>());
      const std::vector<Result<uint32_t>> loaded = load_tool_program_plugins(*inner_, paths);
      // A plug-in counts as failed when it did not load and also when its registration answered a
      // value other than 0. The failed paths are gathered into one text, each followed by a space.
      for (size_t i = 0; i < paths.size(); ++i)
        if (!loaded[i] || *loaded[i] != 0) load_errors_ += paths[i] + " ";
    }
    auto scripted = scripted_tools(settings);
    if (!scripted) {
      settings_error_ = scripted.error();
      return;
    }
    scripted_ = std::move(*scripted);
    // scripted() finds a tool by name alone, and start() asks it first, so a scripted tool sharing
    // its name with a plug-in's would hide that one. With a plug-in tool "grep" and a scripted
    // "grep", the second stops the loop and becomes the settings error.
    std::vector<std::string> names;
    for (const Registration& registration : plugin_tools()) names.push_back(registration.name);
    for (const ScriptedTool& tool : scripted_) {
      if (std::find(names.begin(), names.end(), tool.name) != names.end()) {
        settings_error_ = "toolProgram offers the tool " + tool.name + " twice";
        return;
      }
      names.push_back(tool.name);
    }
  }

  // Checks run from the general to the particular: faults of the settings, then an empty offer,
  // then plug-ins that did not load, then the runtime key, and only then the op. The settings
  // error has to come before the empty offer, since a faulty "tools" list leaves scripted_ empty
  // and would otherwise be reported as a lack of plug-ins.
  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return json_failure(request.error());
    // Held until the reply is built, so the maps, the counter and the calls into the inner host
    // are used by one request at a time. The request is parsed before it, as that touches no
    // shared state.
    std::lock_guard lock(mutex_);
    if (!settings_error_.empty()) return json_failure("harness: " + settings_error_);
    if (!inner_ && scripted_.empty())
      return json_failure("harness: no plug-ins offer tools to ToolProgram");
    // One plug-in that failed is enough to refuse every request, including those for tools that
    // did load.
    if (!load_errors_.empty()) return json_failure("harness: cannot load " + load_errors_);
    // An empty key in the settings turns this check off. Otherwise a request without the member
    // reads as an empty text, which differs from the key and is refused.
    if (!runtime_key_.empty() &&
        json::string_member_or(*request, "__qelRuntimeKey", "") != runtime_key_) {
      return json_failure("harness: expired invocation");
    }
    // The context serves only as a number to compare; it is not followed as a pointer here.
    const Scope scope = reinterpret_cast<Scope>(call.ctx);
    const std::string op = json::string_member_or(*request, "op", "");
    if (op == "list") return json_reply(list(*request));
    if (op == "start") return start(scope, *request);
    if (op == "poll") {
      return json_reply(poll(scope, json::string_member_or(*request, "requestId", "")));
    }
    // Both ops answer the same way for an unknown id, so repeating them does no harm. A cancelled
    // call stays in calls_ and can still be polled, while a disposed one is cancelled, released
    // and forgotten. Neither touches results_: a result already kept can be read until
    // release_result drops it.
    if (op == "cancel" || op == "dispose") {
      const std::string id = json::string_member_or(*request, "requestId", "");
      if (auto found = calls_.find({scope, id}); found != calls_.end()) {
        const Call& running = found->second;
        if (!running.scripted) (void)inner_->cancel(running.tool, running.token);
        if (op == "dispose") {
          if (!running.scripted) (void)inner_->release(running.tool, running.token);
          // Has to come last, because `running` refers into the entry erased here.
          calls_.erase(found);
        }
      }
      return json_reply(
          Value{{"requestId", id}, {"status", op == "cancel" ? "cancelled" : "disposed"}});
    }
    if (op == "read_result") return read(scope, *request);
    if (op == "release_result") {
      const std::string id = json::string_member_or(*request, "resultId", "");
      // Erasing an id that is not there does nothing, and the answer is "released" all the same.
      results_.erase({scope, id});
      return json_reply(Value{{"resultId", id}, {"status", "released"}});
    }
    if (op == "measure_result_content") return measure(scope, *request);
    return json_failure("harness: unknown ToolProgram op \"" + op + "\"");
  }

 private:
  // The invocation a call or result belongs to: the runtimeHandle its
  // requests carry as their context.
  using Scope = uintptr_t;
  using Key = std::pair<Scope, std::string>;

  // A null `scripted` marks a plug-in tool's call, and only then does `token` mean anything. Code
  // that passes the token to the inner host has to test `scripted` first.
  struct Call {
    std::string tool;
    uint64_t token = 0;  // of the inner host's call
    const ScriptedTool* scripted = nullptr;
  };

  // Asks the inner host anew each time and returns copies. Without an inner host the list is
  // empty, so callers need no check of their own.
  std::vector<Registration> plugin_tools() const {
    std::vector<Registration> found;
    if (!inner_) return found;
    for (const Registration& registration : inner_->registrations()) {
      if (registration.kind == "tool" && registration.name != "codemode") {
        found.push_back(registration);
      }
    }
    return found;
  }

  // The catalog: the plug-ins' tools in load order, then the scripted ones.
  Value catalog() const {
    Value entries = Value::array();
    for (const Registration& registration : plugin_tools()) {
      // A plug-in hands its schema over as text. If that does not parse to an object, the entry
      // gets an empty object, so one bad schema does not spoil the whole list.
      auto schema = json::parse(registration.parameters);
      entries.push_back(
          {{"name", registration.name},
           {"description", registration.description},
           {"parameters", schema && schema->is_object() ? *schema : Value::object()}});
    }
    for (const ScriptedTool& tool : scripted_) {
      entries.push_back({{"name", tool.name},
                         {"description", tool.description},
                         {"parameters", tool.parameters}});
    }
    return entries;
  }

  const ScriptedTool* scripted(const std::string& name) const {
    for (const ScriptedTool& tool : scripted_) {
      if (tool.name == name) return &tool;
    }
    return nullptr;
  }

  // Answers one page of the catalog. With 40 tools and the default limit of 32, offset 0 gives 32
  // entries and nextOffset 32; offset 32 gives the other 8, and since 40 is not below 40,
  // nextOffset is null. An offset past the end gives an empty page and null.
  Value list(const Value& request) const {
    const Value all = catalog();
    const uint64_t offset = json::unsigned_member(request, "offset").value_or(0);
    const uint64_t limit = json::unsigned_member(request, "limit").value_or(32);
    Value entries = Value::array();
    for (uint64_t i = offset; i < all.size() && entries.size() < limit; ++i) {
      entries.push_back(all[i]);
    }
    const uint64_t next = offset + entries.size();
    Value capabilities = Value::object();
    for (const char* name : {"resultEnvelope", "hostAccounting", "parentProgress", "losslessValues",
                             "resultReferences", "contentAttachments"}) {
      capabilities[name] = 1;
    }
    return {{"protocolVersion", 1},
            {"capabilities", capabilities},
            {"tools", entries},
            {"nextOffset", next < all.size() ? Value(next) : Value(nullptr)}};
  }

  // The call's number is taken only once the start has succeeded. With next_ at 0 the id is
  // "program-call-1" and the inner host sees "program-1"; if the inner start fails, next_ stays 0
  // and the next attempt uses the same number.
  ActionReply start(Scope scope, const Value& request) {
    const std::string name = json::string_member_or(request, "name", "");
    const std::string id = "program-call-" + std::to_string(next_ + 1);
    // The scripted tools are asked first, and a call to one needs neither the inner host nor the
    // request's arguments.
    Call call{name, 0, scripted(name)};
    if (call.scripted == nullptr) {
      if (!inner_) return json_failure("harness: no tool " + name);
      // A call without arguments is started with an empty object.
      const Value* given = json::find_member(request, "arguments");
      const Value arguments = given != nullptr ? *given : Value::object();
      auto token =
          inner_->start(name, json::write(arguments), "program-" + std::to_string(next_ + 1));
      if (!token) return json_failure("harness: " + token.error());
      call.token = *token;
    }
    ++next_;
    calls_[{scope, id}] = call;
    return json_reply(Value{{"requestId", id}, {"status", "running"}});
  }

  // A failed or unknown call is still an ordinary reply, with the status "failed" and the reason
  // in "error"; json_failure is not used here. Polling does not remove the call, whatever its
  // state: that takes a dispose.
  Value poll(Scope scope, const std::string& id) {
    auto found = calls_.find({scope, id});
    if (found == calls_.end())
      return {{"requestId", id}, {"status", "failed"}, {"error", "unknown call"}};
    if (const ScriptedTool* tool = found->second.scripted) {
      if (tool->fails) return {{"requestId", id}, {"status", "failed"}, {"error", tool->error}};
      return done(scope, id, tool->result);
    }
    auto polled = inner_->poll(found->second.tool, found->second.token);
    if (!polled) return {{"requestId", id}, {"status", "failed"}, {"error", polled.error()}};
    // Status 0 means still running and 1 means finished with a result text; with any other value
    // the text is taken as the reason of the failure.
    if (polled->status == 0) return {{"requestId", id}, {"status", "running"}};
    if (polled->status != 1)
      return {{"requestId", id}, {"status", "failed"}, {"error", polled->text}};
    // A result text that is not a JSON object is replaced by an empty one, which done() then gives
    // an empty content array.
    auto result = json::parse(polled->text);
    return done(scope, id, result && result->is_object() ? *result : Value::object());
  }

  // Keeps a finished call's result under the call's id and answers with its reference.
  Value done(Scope scope, const std::string& id, Value value) {
    // Covers a missing "content" as well as one that is not an array. It has to happen before the
    // value is written out, as measure() reads the blocks back from the kept text.
    if (json::array_member(value, "content") == nullptr) value["content"] = Value::array();
    const bool is_error = json::bool_member(value, "isError").value_or(false);
    const bool terminate = json::bool_member(value, "terminate").value_or(false);
    const std::string text = json::write(value);
    // Keeping the written text rather than the value fixes its bytes: byteLength below and the
    // offsets of read() count in this same text. Polling a finished scripted call again stores an
    // equal text under the same key.
    results_[{scope, id}] = text;
    return {{"requestId", id},
            {"status", "done"},
            {"isError", is_error},
            {"resultReference",
             {{"id", id},
              {"version", 1},
              {"byteLength", text.size()},
              {"contentBlocks", value["content"].size()},
              {"isError", is_error},
              {"terminate", terminate}}}};
  }

  // Offsets and limits count bytes. A text of 100000 bytes read with the default limit gives 65536
  // bytes and nextOffset 65536, if no character lies across that point, then the other 34464 bytes
  // and null. An offset at or past the end gives empty data and null.
  ActionReply read(Scope scope, const Value& request) const {
    const std::string id = json::string_member_or(request, "resultId", "");
    auto found = results_.find({scope, id});
    if (found == results_.end()) return json_failure("harness: no result " + id);
    const uint64_t offset = json::unsigned_member(request, "offset").value_or(0);
    const uint64_t limit = json::unsigned_member(request, "limit").value_or(65536);
    const std::string& text = found->second;
    // "data" is a JSON string, so a chunk ends before a character the limit
    // would split (unless the limit is smaller than that one character).
    const std::string_view rest =
        offset < text.size() ? std::string_view(text).substr(offset) : std::string_view();
    size_t length = text::utf8_prefix_length(rest, limit);
    // Lets a read go forward when not even the first character fits: with a limit of 2 before a
    // character of three bytes the prefix is 0, and 2 bytes are taken instead.
    if (length == 0) length = std::min<uint64_t>(rest.size(), limit);
    const std::string chunk(rest.substr(0, length));
    const uint64_t next = offset + chunk.size();
    return json_reply(Value{{"resultId", id},
                            {"offset", offset},
                            {"byteLength", text.size()},
                            {"data", chunk},
                            {"nextOffset", next < text.size() ? Value(next) : Value(nullptr)}});
  }

  // Counts the blocks of a kept result and adds up their written sizes, each block by itself,
  // without the brackets and commas of the array around them.
  ActionReply measure(Scope scope, const Value& request) const {
    const std::string id = json::string_member_or(request, "resultId", "");
    auto found = results_.find({scope, id});
    if (found == results_.end()) return json_failure("harness: no result " + id);
    // Kept by done(), always an object with a content array.
    const auto kept = json::parse(found->second);
    const Value* listed = kept ? json::array_member(*kept, "content") : nullptr;
    const Value content = listed != nullptr ? *listed : Value::array();
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    auto count = [&](const Value& block) {
      ++blocks;
      bytes += json::written_size(block);
    };
    // Indices that are not unsigned numbers or lie past the last block are skipped, and one given
    // twice counts twice: [0, 0, 9] on two blocks gives contentBlocks 2. An empty array measures
    // nothing, while a request without the array measures every block.
    if (const Value* indices = json::array_member(request, "indices")) {
      for (const Value& index : *indices) {
        const std::optional<uint64_t> at = json::unsigned_value(index);
        if (at && *at < content.size()) count(content[static_cast<size_t>(*at)]);
      }
    } else {
      for (const Value& block : content) count(block);
    }
    return json_reply(Value{{"resultId", id}, {"contentBlocks", blocks}, {"encodedBytes", bytes}});
  }

  std::mutex mutex_;
  // Null when the settings have no "plugins" array; then every call is a scripted one.
  std::unique_ptr<Host> inner_;
  std::vector<ScriptedTool> scripted_;  // calls point into it; never changed after construction
  std::string runtime_key_;
  std::string load_errors_;
  std::string settings_error_;
  // An entry stays until its call is disposed, finished or not.
  std::map<Key, Call> calls_;
  // An entry stays until release_result names it, even when its call is long disposed.
  std::map<Key, std::string> results_;
  // Counts the started calls of all invocations together, so no two of them get the same id.
  uint64_t next_ = 0;
};

}  // namespace

std::vector<Result<uint32_t>> load_tool_program_plugins(Host& host,
                                                        const std::vector<std::string>& paths) {
  std::vector<Result<uint32_t>> loaded;
  // Goes on after a plug-in that fails and adds one result per path, in the order of the paths.
  // ToolProgramService pairs the two lists by index and depends on that.
  for (const std::string& path : paths) loaded.push_back(host.load(path));
  return loaded;
}

ServiceModule tool_program_module() {
  return ServiceModule{"toolProgram",
                       {static_cast<uint32_t>(abi::RuntimeAction::ToolProgram)},
                       [](const ServiceContext& context) {
                         return std::make_unique<ToolProgramService>(context.settings);
                       }};
}

}  // namespace qel::harness::services
