/*
 * Plays the host side of the tool protocol in memory, so that a run can list tools, call them and
 * read their results without a real service. Each request is recorded, offered to the intercept
 * hook and then answered by its op. A start only stores the call; the tool runs on the poll that
 * completes it, and its result is kept as JSON text under the call's id. From there it is read in
 * chunks, measured and released separately from the call. One mutex guards the catalog, the
 * record, the calls and the results.
 */
#include "tool_program_host.hpp"

#include "qel/json/member.hpp"

namespace qel::codemode::testing {

Value text_result(const std::string& text, const Value& details) {
  return {{"content", Value::array({{{"type", "text"}, {"text", text}}})}, {"details", details}};
}

Value list_reply(Value tools, Value next_offset) {
  return {{"protocolVersion", 1},
          {"capabilities",
           {{"resultEnvelope", 1},
            {"hostAccounting", 1},
            {"parentProgress", 1},
            {"losslessValues", 1},
            {"resultReferences", 1},
            {"contentAttachments", 1}}},
          {"tools", std::move(tools)},
          {"nextOffset", std::move(next_offset)}};
}

ToolProgramHost::ToolProgramHost() {
  add_tool({"echo",
            [](const Value& arguments) { return text_result(json::write(arguments), arguments); }});
}

// A tool with a known name replaces the old one in place, so the catalog keeps its order and never
// lists a name twice.
void ToolProgramHost::add_tool(TestTool tool) {
  std::lock_guard guard(lock_);
  for (auto& existing : tools_) {
    if (existing.name == tool.name) {
      existing = std::move(tool);
      return;
    }
  }
  tools_.push_back(std::move(tool));
}

harness::HostOptions ToolProgramHost::options() {
  harness::HostOptions options;
  // The callback holds a bare pointer to this object, which therefore has to outlive every host
  // made with these options.
  options.action_override = [this](uint32_t action, const std::string& request, void*) {
    return serve(action, request);
  };
  return options;
}

std::vector<Value> ToolProgramHost::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::vector<Value> ToolProgramHost::requests_of(const std::string& op) const {
  std::vector<Value> found;
  // Works on the copy that requests() returns. Taking lock_ here as well would lock a
  // non-recursive mutex twice.
  for (const Value& request : requests()) {
    if (request.value("op", "") == op) found.push_back(request);
  }
  return found;
}

size_t ToolProgramHost::held_results() const {
  std::lock_guard guard(lock_);
  return results_.size();
}

std::optional<harness::ActionReply> ToolProgramHost::serve(uint32_t action,
                                                           const std::string& request) {
  // An empty answer means that this service does not handle the action.
  if (action != 30) return std::nullopt;
  // A start's arguments may nest as deep as a reader takes, inside the
  // request's own object.
  json::ReadOptions options;
  options.max_depth = json::kMaxDepth + 1;
  auto parsed = json::parse(request, options);
  if (!parsed) return harness::ActionReply{1, R"({"error":"request is not JSON"})"};
  {
    // The lock ends with this block because answer() takes it again, and an intercept may call
    // requests() or add_tool(). Recording comes first, so requests that an intercept answers are
    // also in the record.
    std::lock_guard guard(lock_);
    requests_.push_back(*parsed);
  }
  if (intercept) {
    if (auto replaced = intercept(*parsed)) return replaced;
  }
  Value reply = answer(*parsed);
  // "__fail" is internal to this class: answer() uses it to signal failure, and it leaves here as
  // status 1 with an error object.
  if (const Value* failure = json::find_member(reply, "__fail"))
    return harness::ActionReply{1, json::write({{"error", *failure}})};
  return harness::ActionReply{0, json::write(reply)};
}

Value ToolProgramHost::answer(const Value& request) {
  // Held for the whole answer, including the tool's own function, so a test tool must not call
  // this object's locking methods.
  std::lock_guard guard(lock_);
  const std::string op = request.value("op", "");
  if (request.value("__qelRuntimeKey", "") != runtime_key) return {{"__fail", "wrong runtime key"}};
  if (op == "list") {
    const uint64_t offset = request["offset"].get<uint64_t>();
    const uint64_t limit = request["limit"].get<uint64_t>();
    Value tools = Value::array();
    for (uint64_t i = offset; i < tools_.size() && tools.size() < limit; ++i) {
      tools.push_back({{"name", tools_[i].name},
                       {"description", "test tool " + tools_[i].name},
                       {"parameters", {{"type", "object"}}}});
    }
    // With three tools and a limit of 2, offset 0 gives two tools and next offset 2; offset 2
    // gives one tool, and since 3 is the catalog size the next offset is null.
    const uint64_t next = offset + tools.size();
    return list_reply(std::move(tools), next < tools_.size() ? Value(next) : Value(nullptr));
  }
  if (op == "start") {
    const std::string id = "req-" + std::to_string(++next_id_);
    // The tool name is not checked here. An unknown tool shows up as a failed status on the first
    // poll.
    calls_[id] = Call{request["name"].get<std::string>(), request["arguments"], 0};
    return {{"requestId", id}, {"status", "running"}};
  }
  if (op == "poll") {
    const std::string id = request["requestId"].get<std::string>();
    auto found = calls_.find(id);
    if (found == calls_.end())
      return {{"requestId", id}, {"status", "failed"}, {"error", "unknown call"}};
    const TestTool* tool = nullptr;
    for (const auto& candidate : tools_) {
      if (candidate.name == found->second.tool) tool = &candidate;
    }
    if (tool == nullptr)
      return {{"requestId", id}, {"status", "failed"}, {"error", "no such tool"}};
    // Compares the count before this poll: with polls_running at 2, the first two polls see 0 and
    // 1 and answer "running", and the third sees 2 and goes on to run the tool.
    if (found->second.polls++ < tool->polls_running)
      return {{"requestId", id}, {"status", "running"}};
    Value result = tool->run(found->second.arguments);
    if (tool->is_error) result["isError"] = true;
    if (tool->terminate) result["terminate"] = true;
    // Written after the flags are set, so the stored text and byteLength include them.
    const std::string text = json::write(result);
    results_[id] = text;
    const Value* content = json::find_member(result, "content");
    const uint64_t blocks = content != nullptr ? content->size() : 0;
    return {{"requestId", id},
            {"status", "done"},
            {"isError", tool->is_error},
            {"resultReference",
             {{"id", id},
              {"version", 1},
              {"byteLength", text.size()},
              {"contentBlocks", blocks},
              {"isError", tool->is_error},
              {"terminate", tool->terminate}}}};
  }
  if (op == "dispose" || op == "cancel") {
    // Only the call is forgotten. Its result stays in results_ until release_result, which is what
    // held_results() counts.
    calls_.erase(request["requestId"].get<std::string>());
    return {{"status", "ok"}};
  }
  if (op == "read_result") {
    const std::string id = request["resultId"].get<std::string>();
    auto found = results_.find(id);
    if (found == results_.end()) return {{"__fail", "unknown result " + id}};
    const uint64_t offset = request["offset"].get<uint64_t>();
    const uint64_t limit = request["limit"].get<uint64_t>();
    const std::string& text = found->second;
    // The chunk can be shorter than the limit, so the next offset is computed from its real size.
    // The offset may equal the text's length but not exceed it, as substr throws beyond that.
    const std::string chunk =
        text.substr(offset, text::utf8_prefix_length(std::string_view(text).substr(offset), limit));
    const uint64_t next = offset + chunk.size();
    return {{"resultId", id},
            {"offset", offset},
            {"byteLength", text.size()},
            {"data", chunk},
            {"nextOffset", next < text.size() ? Value(next) : Value(nullptr)}};
  }
  if (op == "release_result") {
    const std::string id = request["resultId"].get<std::string>();
    results_.erase(id);
    return {{"resultId", id}, {"status", "released"}};
  }
  if (op == "measure_result_content") {
    const std::string id = request["resultId"].get<std::string>();
    auto found = results_.find(id);
    if (found == results_.end()) return {{"__fail", "unknown result " + id}};
    Value content = json::parse(found->second)->at("content");
    uint64_t blocks = 0, bytes = 0;
    auto count = [&](const Value& block) {
      ++blocks;
      // Each block is measured as JSON on its own, without the array's brackets and commas: two
      // blocks of 26 bytes give 52, though the array holding them takes 55.
      bytes += json::write(block).size();
    };
    // Null indices select every block; otherwise the listed ones are counted, a repeated index
    // each time it appears.
    if (request["indices"].is_null()) {
      for (const Value& block : content) count(block);
    } else {
      for (const Value& index : request["indices"]) count(content.at(index.get<size_t>()));
    }
    return {{"resultId", id}, {"contentBlocks", blocks}, {"encodedBytes", bytes}};
  }
  return {{"__fail", "unknown op " + op}};
}

}  // namespace qel::codemode::testing
