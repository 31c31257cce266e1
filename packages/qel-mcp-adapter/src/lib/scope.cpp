// Session scope keys, and the turn-end message of queued resource updates.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "adapter.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::mcp::adapter {

sdk::OnceTable& kept_table();

namespace {

std::mutex g_last_scope_lock;
std::optional<std::string>* g_last_scope = new std::optional<std::string>();

uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; the cast to unsigned would otherwise turn the negative count
  // into a huge one.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// A session id wins over a directory: sessionId "a" gives "session:a" whatever cwd says. The
// prefixes keep a session and a directory of the same name apart.
CallContext scope_key_from_params(const json::Value& arguments) {
  CallContext context;
  const json::Value* qel = json::find_member(arguments, "__qel");
  const std::string* session = qel ? json::string_member(*qel, "sessionId") : nullptr;
  const std::string* cwd = qel ? json::string_member(*qel, "cwd") : nullptr;
  if (session != nullptr) {
    context.scope = "session:" + *session;
  } else if (cwd != nullptr) {
    std::error_code code;
    auto canonical = std::filesystem::canonical(*cwd, code);
    // Resolving symbolic links gives two paths to one directory the same key. If the path cannot
    // be resolved, for instance because it does not exist, the text is used as given.
    context.scope = "project:" + (code ? *cwd : text::utf8_lossy(canonical.string()));
  } else {
    context.scope = "library";
  }
  {
    std::lock_guard guard(g_last_scope_lock);
    *g_last_scope = context.scope;
  }
  if (cwd != nullptr) {
    // Taken as given, not in resolved form, and also when the scope came from the session.
    context.base_directory = *cwd;
  } else {
    std::error_code code;
    auto current = std::filesystem::current_path(code);
    context.base_directory = code ? "." : current.string();
  }
  return context;
}

std::optional<std::string> turn_scope_key() {
  if (const char* value = std::getenv("QEL_SESSION_ID")) {
    const std::string text(value);
    // A set but ill-formed or blank variable yields an empty key, not the last scope. No key made
    // by scope_key_from_params is empty, so it equals none of them.
    if (text::first_ill_formed(text)) return std::string();
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::string();
    return "session:" + std::string(trimmed);
  }
  std::lock_guard guard(g_last_scope_lock);
  // Holds no value until a first call has recorded its scope.
  return *g_last_scope;
}

Status deliver_resource_updates() {
  McpRuntime& mcp = runtime();
  const std::optional<std::string> scope = turn_scope_key();
  // Takes the updates out of the runtime before sending, so a failed send has to put them back.
  // The message text is built from copies, which leaves the batch whole for that.
  UpdateBatch batch = mcp.take_updates(scope);
  if (batch.updates.empty()) return ok_status();
  std::string text = "\xF0\x9F\x94\x94 MCP resource update(s):";
  for (const ResourceUpdate& update : batch.updates) {
    text += "\n\n--- " + update.uri + " (server " + update.key + ")\n" + update.text;
  }
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json::Value data = json::Value::object();
  data["customType"] = "mcp-resources";
  data["display"] = true;
  json::Value message = json::Value::object();
  message["kind"] = "custom";
  message["role"] = "custom";
  message["content"] = json::Value::array({std::move(item)});
  message["data"] = std::move(data);
  message["timestamp"] = now_millis();
  json::Value request = json::Value::object();
  request["message"] = std::move(message);
  auto sent = sdk::call_runtime_action(
      kept_table().link(), abi::RuntimeAction::AppendEntry, request,
      sdk::RuntimeTexts{"mcp runtime unavailable", sdk::FailureWording::Generic});
  if (sent) return ok_status();
  // The scope is read again because a call on another thread may have changed it during the send;
  // the batch is requeued just when it is still the same. The error is returned either way.
  if (turn_scope_key() == scope) McpRuntime::requeue_updates(std::move(batch));
  return std::move(sent).take_error();
}

}  // namespace qel::mcp::adapter
