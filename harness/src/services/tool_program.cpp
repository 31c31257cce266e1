// ToolProgram (action 30): code mode's way to the host's tools. The service
// loads the plug-ins its settings name ({"plugins": [paths], "runtimeKey":
// text}) into a host of its own and offers their tools as the invocation's
// catalog; a started call runs there and its finished result is kept as a
// result reference, read in chunks and released on request.
#include <map>
#include <memory>

#include "qel/harness/host.hpp"
#include "qel/sdk/abi.hpp"
#include "services/members.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

class ToolProgramService : public ActionService {
 public:
  explicit ToolProgramService(const Value& settings) {
    if (settings.is_object() && settings.contains("runtimeKey")) {
      runtime_key_ = string_member(settings, "runtimeKey");
    }
    if (settings.is_object() && settings.contains("plugins") && settings["plugins"].is_array()) {
      // Made only when plug-ins are named: the inner host has services of
      // its own, this one among them.
      inner_ = std::make_unique<Host>();
      for (const Value& path : settings["plugins"]) {
        if (!path.is_string()) continue;
        auto loaded = inner_->load(path.get<std::string>());
        if (!loaded || *loaded != 0) load_errors_ += path.get<std::string>() + " ";
      }
    }
  }

  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return json_failure(request.error());
    std::lock_guard lock(mutex_);
    if (!inner_) return json_failure("harness: no plug-ins offer tools to ToolProgram");
    if (!load_errors_.empty()) return json_failure("harness: cannot load " + load_errors_);
    if (!runtime_key_.empty() && string_member(*request, "__qelRuntimeKey") != runtime_key_) {
      return json_failure("harness: expired invocation");
    }
    const std::string op = string_member(*request, "op");
    if (op == "list") return json_reply(list(*request));
    if (op == "start") return start(*request);
    if (op == "poll") return json_reply(poll(string_member(*request, "requestId")));
    if (op == "cancel" || op == "dispose") {
      const std::string id = string_member(*request, "requestId");
      if (auto found = calls_.find(id); found != calls_.end()) {
        (void)inner_->cancel(found->second.tool, found->second.token);
        if (op == "dispose") {
          (void)inner_->release(found->second.tool, found->second.token);
          calls_.erase(found);
        }
      }
      return json_reply(
          Value{{"requestId", id}, {"status", op == "cancel" ? "cancelled" : "disposed"}});
    }
    if (op == "read_result") return read(*request);
    if (op == "release_result") {
      const std::string id = string_member(*request, "resultId");
      results_.erase(id);
      return json_reply(Value{{"resultId", id}, {"status", "released"}});
    }
    if (op == "measure_result_content") return measure(*request);
    return json_failure("harness: unknown ToolProgram op \"" + op + "\"");
  }

 private:
  struct Call {
    std::string tool;
    uint64_t token = 0;
  };

  std::vector<Registration> tools() const {
    std::vector<Registration> found;
    for (const Registration& registration : inner_->registrations()) {
      if (registration.kind == "tool" && registration.name != "codemode") {
        found.push_back(registration);
      }
    }
    return found;
  }

  Value list(const Value& request) const {
    const auto all = tools();
    const uint64_t offset = count_member(request, "offset").value_or(0);
    const uint64_t limit = count_member(request, "limit").value_or(32);
    Value entries = Value::array();
    for (uint64_t i = offset; i < all.size() && entries.size() < limit; ++i) {
      auto schema = json::parse(all[i].parameters);
      entries.push_back(
          {{"name", all[i].name},
           {"description", all[i].description},
           {"parameters", schema && schema->is_object() ? *schema : Value::object()}});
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

  ActionReply start(const Value& request) {
    const std::string name = string_member(request, "name");
    Value arguments = request.contains("arguments") ? request["arguments"] : Value::object();
    auto token =
        inner_->start(name, json::write(arguments), "program-" + std::to_string(next_ + 1));
    if (!token) return json_failure("harness: " + token.error());
    const std::string id = "program-call-" + std::to_string(++next_);
    calls_[id] = Call{name, *token};
    return json_reply(Value{{"requestId", id}, {"status", "running"}});
  }

  Value poll(const std::string& id) {
    auto found = calls_.find(id);
    if (found == calls_.end())
      return {{"requestId", id}, {"status", "failed"}, {"error", "unknown call"}};
    auto polled = inner_->poll(found->second.tool, found->second.token);
    if (!polled) return {{"requestId", id}, {"status", "failed"}, {"error", polled.error()}};
    if (polled->status == 0) return {{"requestId", id}, {"status", "running"}};
    if (polled->status != 1)
      return {{"requestId", id}, {"status", "failed"}, {"error", polled->text}};
    auto result = json::parse(polled->text);
    Value value = result && result->is_object() ? *result : Value{{"content", Value::array()}};
    if (!value.contains("content") || !value["content"].is_array())
      value["content"] = Value::array();
    const bool is_error = value.value("isError", false);
    const bool terminate = value.value("terminate", false);
    const std::string text = json::write(value);
    results_[id] = text;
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

  ActionReply read(const Value& request) const {
    const std::string id = string_member(request, "resultId");
    auto found = results_.find(id);
    if (found == results_.end()) return json_failure("harness: no result " + id);
    const uint64_t offset = count_member(request, "offset").value_or(0);
    const uint64_t limit = count_member(request, "limit").value_or(65536);
    const std::string& text = found->second;
    const std::string chunk = offset < text.size() ? text.substr(offset, limit) : std::string();
    const uint64_t next = offset + chunk.size();
    return json_reply(Value{{"resultId", id},
                            {"offset", offset},
                            {"byteLength", text.size()},
                            {"data", chunk},
                            {"nextOffset", next < text.size() ? Value(next) : Value(nullptr)}});
  }

  ActionReply measure(const Value& request) const {
    const std::string id = string_member(request, "resultId");
    auto found = results_.find(id);
    if (found == results_.end()) return json_failure("harness: no result " + id);
    const Value content = json::parse(found->second)->at("content");
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    auto count = [&](const Value& block) {
      ++blocks;
      bytes += json::write(block).size();
    };
    const Value indices = request.contains("indices") ? request["indices"] : Value(nullptr);
    if (indices.is_array()) {
      for (const Value& index : indices) {
        if (index.is_number_unsigned() && index.get<size_t>() < content.size())
          count(content[index.get<size_t>()]);
      }
    } else {
      for (const Value& block : content) count(block);
    }
    return json_reply(Value{{"resultId", id}, {"contentBlocks", blocks}, {"encodedBytes", bytes}});
  }

  std::mutex mutex_;
  std::unique_ptr<Host> inner_;
  std::string runtime_key_;
  std::string load_errors_;
  std::map<std::string, Call> calls_;
  std::map<std::string, std::string> results_;
  uint64_t next_ = 0;
};

}  // namespace

ServiceModule tool_program_module() {
  return ServiceModule{"toolProgram",
                       {static_cast<uint32_t>(abi::RuntimeAction::ToolProgram)},
                       [](const ServiceContext& context) {
                         return std::make_unique<ToolProgramService>(context.settings);
                       }};
}

}  // namespace qel::harness::services
