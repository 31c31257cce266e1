#include "session.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/envelope.hpp"
#include "qel/mcp/transport.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/plugin_thread.hpp"
#include "qel/text/line_reader.hpp"
#include "qel/text/utf8.hpp"

namespace qel::codegraph {
namespace {

constexpr size_t kReadBuffer = 8192;
// Lines read ahead of the exchange: a few, and no more text than a line of
// the largest size beside them, so a server that writes faster than its
// lines are parsed waits on its pipe.
constexpr size_t kLinesAhead = 4;
constexpr size_t kLineBytesAhead = mcp::kMessageLimit;
constexpr size_t kStderrLimit = 16384;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

constexpr std::string_view kCancelled = "codegraph request cancelled";
constexpr std::string_view kClosed = "CodeGraph MCP process closed before responding";
constexpr std::string_view kLineTooLong = "CodeGraph MCP response line exceeded the 16 MiB limit";

std::string timed_out_text() {
  return "CodeGraph MCP session timed out after " + std::to_string(kSessionSeconds) +
         " seconds; try `codegraph unlock`";
}

// Lines go on until the stream ends, a line is not valid UTF-8 (both end
// the channel, which the exchange reads as the server having closed) or a
// line passes the limit, which is handed on as the exchange's failure. A
// full channel makes the reader wait; the exchange's end (its receiver
// gone) ends the wait.
void read_server_lines(mcp::Sender<ServerLine> sender, platform::UniqueFd out) {
  text::LineReader reader(
      [fd = out.get()](std::span<char> into) { return platform::read_some(fd, into); },
      mcp::kMessageLimit, kReadBuffer);
  for (;;) {
    text::LineRead next = reader.next();
    if (next.kind == text::LineRead::Kind::kTooLong) {
      (void)sender.send(ServerLine{{}, std::string(kLineTooLong)});
      return;
    }
    if (next.kind != text::LineRead::Kind::kLine) return;
    std::string& line = next.line;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (text::first_ill_formed(line)) return;
    const size_t cost = line.size();
    if (!sender.send(ServerLine{std::move(line), std::nullopt}, cost)) return;
  }
}

void capture_server_stderr(std::shared_ptr<StderrCapture> capture, platform::UniqueFd err) {
  std::array<char, kReadBuffer> buffer;
  std::string bytes;
  for (;;) {
    auto got = platform::read_some(err.get(), buffer);
    if (!got || *got == 0) break;
    if (bytes.size() < kStderrLimit) {
      bytes.append(buffer.data(), std::min(*got, kStderrLimit - bytes.size()));
    }
  }
  if (text::first_ill_formed(bytes)) bytes.clear();
  std::lock_guard guard(capture->lock);
  capture->text = std::move(bytes);
}

Result<Unit> write_mcp_line(const SessionInput& input, const json::Value& message) {
  const std::atomic<bool>* cancel = input.cancel->get();
  auto body =
      platform::write_all_until(input.server_stdin, json::write(message), input.deadline, cancel);
  if (!body) return fail("failed to encode CodeGraph request", body.error());
  if (*body == platform::WriteEnd::kTimedOut) return fail(timed_out_text());
  if (*body == platform::WriteEnd::kCancelled) return fail(std::string(kCancelled));
  auto end = platform::write_all_until(input.server_stdin, "\n", input.deadline, cancel);
  if (!end) return fail("failed to write to CodeGraph MCP server", end.error());
  if (*end == platform::WriteEnd::kTimedOut) return fail(timed_out_text());
  if (*end == platform::WriteEnd::kCancelled) return fail(std::string(kCancelled));
  return Unit{};
}

// A reply is taken only when its id is written as a plain non-negative
// integer: "2", 2.0 and -2 are other messages.
Result<json::Value> wait_for_response(const SessionInput& input, uint64_t id) {
  for (;;) {
    if ((*input.cancel)->load()) return fail(std::string(kCancelled));
    const auto now = Clock::now();
    if (now >= input.deadline) return fail(timed_out_text());
    ServerLine line;
    const auto slice = std::min<Clock::duration>(input.deadline - now, kWaitSlice);
    const mcp::ReceiveResult got = input.lines->receive_for(slice, line);
    if (got == mcp::ReceiveResult::kTimedOut) continue;
    if (got == mcp::ReceiveResult::kEnded) return fail(std::string(kClosed));
    if (line.failure) return fail(std::move(*line.failure));
    // Only the reply is parsed: a line of any other id costs its text alone.
    if (mcp::read_envelope(line.text).id_number != id) continue;
    auto message = json::parse_located(line.text);
    if (!message) continue;
    if (const json::Value* error = json::find_member(*message, "error")) {
      if (const std::string* text = json::string_member(*error, "message")) return fail(*text);
      return fail(json::write(*error));
    }
    json::Value* result = json::find_member(*message, "result");
    return result == nullptr ? json::Value() : std::move(*result);
  }
}

}  // namespace

ServerReaders::ServerReaders(platform::UniqueFd stdout_pipe, platform::UniqueFd stderr_pipe)
    : capture_(std::make_shared<StderrCapture>()) {
  auto [sender, receiver] = mcp::make_channel<ServerLine>(kLinesAhead, kLineBytesAhead);
  lines_ = std::move(receiver);
  // The thread bodies are copyable functions, so the move-only ends they
  // take over travel in shared holders.
  auto out = std::make_shared<std::pair<decltype(sender), platform::UniqueFd>>(
      std::move(sender), std::move(stdout_pipe));
  auto err = std::make_shared<platform::UniqueFd>(std::move(stderr_pipe));
  auto started_out = sdk::start_plugin_thread(sdk::ThreadPolicy::guarded, "codegraph-out", [out] {
    read_server_lines(std::move(out->first), std::move(out->second));
  });
  if (!started_out) sdk::fatal("failed to spawn thread");
  stdout_reader_ = std::move(*started_out);
  auto started_err = sdk::start_plugin_thread(
      sdk::ThreadPolicy::guarded, "codegraph-err",
      [capture = capture_, err] { capture_server_stderr(capture, std::move(*err)); });
  if (!started_err) sdk::fatal("failed to spawn thread");
  stderr_reader_ = std::move(*started_err);
}

ServerReaders::~ServerReaders() {
  join();
}

void ServerReaders::join() {
  // The line channel ends for the reader once the receiver is gone, so a
  // reader still delivering lines stops at its next one.
  lines_.reset();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

std::string project_uri(std::string_view project_dir) {
  std::string text = text::utf8_lossy(project_dir);
  const size_t first = text.find_first_not_of('/');
  return "file:///" + (first == std::string::npos ? std::string() : text.substr(first));
}

std::string project_folder_name(std::string_view project_dir) {
  const size_t end = project_dir.find_last_not_of('/');
  if (end == std::string_view::npos) return "project";
  const size_t begin = project_dir.find_last_of('/', end);
  const std::string_view name = project_dir.substr(begin + 1, end - begin);
  if (name == "." || name == ".." || text::first_ill_formed(name)) return "project";
  return std::string(name);
}

Result<std::string> codegraph_mcp_session(const SessionInput& input) {
  const std::string uri = project_uri(input.project_dir);
  json::Value folder = json::Value::object();
  folder["uri"] = uri;
  folder["name"] = project_folder_name(input.project_dir);
  json::Value client = json::Value::object();
  client["name"] = "qel-codegraph";
  client["version"] = "0.1.9";
  json::Value params = json::Value::object();
  params["protocolVersion"] = "2024-11-05";
  params["rootUri"] = uri;
  params["workspaceFolders"] = json::Value::array({std::move(folder)});
  params["capabilities"] = json::Value::object();
  params["clientInfo"] = std::move(client);
  json::Value initialize = json::Value::object();
  initialize["jsonrpc"] = "2.0";
  initialize["id"] = 1;
  initialize["method"] = "initialize";
  initialize["params"] = std::move(params);
  if (auto sent = write_mcp_line(input, initialize); !sent) return std::move(sent).take_error();
  if (auto reply = wait_for_response(input, 1); !reply) return std::move(reply).take_error();

  json::Value initialized = json::Value::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "initialized";
  initialized["params"] = json::Value::object();
  if (auto sent = write_mcp_line(input, initialized); !sent) return std::move(sent).take_error();

  json::Value call_params = json::Value::object();
  call_params["name"] = input.tool_name;
  call_params["arguments"] = *input.arguments;
  json::Value call = json::Value::object();
  call["jsonrpc"] = "2.0";
  call["id"] = 2;
  call["method"] = "tools/call";
  call["params"] = std::move(call_params);
  if (auto sent = write_mcp_line(input, call); !sent) return std::move(sent).take_error();
  auto reply = wait_for_response(input, 2);
  if (!reply) return std::move(reply).take_error();
  return codegraph_result_text(*reply);
}

}  // namespace qel::codegraph
