// The stdio transport. Three threads per connection: the writer feeds the
// child's standard input from a bounded queue, the reader splits its
// standard output into lines (answering the server's own requests and
// handing its notifications to the sink), and the stderr thread keeps the
// newest bytes of its error output. Requests wait on the caller's thread in
// slices of at most 10 ms so that cancellation and the deadline are seen
// promptly.
#include "qel/mcp/stdio.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"
#include "qel/platform/fd.hpp"
#include "qel/sdk/plugin_thread.hpp"
#include "qel/text/line_reader.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::mcp {

struct StdioConnection::Shared {
  std::mutex lock;
  std::string tail;
  // The connection's request time-out, which also bounds the reader's wait
  // for room to queue a reply to the server.
  std::atomic<uint64_t> timeout_seconds{60};
};

namespace {

constexpr size_t kTailLimit = 8192;
constexpr size_t kQueueCapacity = 16;

using WriteCommand = StdioConnection::WriteCommand;
using Incoming = StdioConnection::Incoming;

void write_stdin(platform::UniqueFd pipe, Receiver<WriteCommand> queue) {
  for (;;) {
    WriteCommand command;
    const ReceiveResult got = queue.receive_for(std::chrono::hours(24), command);
    if (got == ReceiveResult::kTimedOut) continue;
    if (got == ReceiveResult::kEnded) break;
    command.line += '\n';
    Status written = platform::write_all(pipe.get(), command.line);
    if (!written) {
      (void)command.reply.try_send(std::string("write MCP stdin: ") + written.error());
      break;
    }
    (void)command.reply.try_send(std::nullopt);
  }
  queue.reset();
  pipe.reset();
}

// A full pipe's worth per read, so a long line takes few reads.
constexpr size_t kReadBuffer = 65536;

// The next line of the server's output, its line feed kept; nullopt at the
// end of the stream; an error text as Error.
Result<std::optional<std::string>> next_line(text::LineReader& reader) {
  text::LineRead next = reader.next();
  switch (next.kind) {
    case text::LineRead::Kind::kLine:
      break;
    case text::LineRead::Kind::kEnd:
      return std::optional<std::string>();
    case text::LineRead::Kind::kTooLong:
      return fail("MCP response exceeded the 16 MiB limit");
    case text::LineRead::Kind::kReadError:
      return fail("read MCP stdout", next.error);
  }
  if (auto valid = check_utf8(next.line); !valid) {
    return fail("MCP response is not UTF-8", valid.error());
  }
  return std::optional<std::string>(std::move(next.line));
}

void read_stdout(platform::UniqueFd pipe, Sender<WriteCommand> writer, Sender<Incoming> incoming,
                 std::optional<NotificationSink> sink,
                 std::shared_ptr<const StdioConnection::Shared> shared) {
  text::LineReader reader(
      [fd = pipe.get()](std::span<char> into) { return platform::read_some(fd, into); },
      kMessageLimit, kReadBuffer);
  for (;;) {
    auto next = next_line(reader);
    if (!next) {
      (void)incoming.send(Incoming{true, next.error(), std::nullopt});
      break;
    }
    if (!next->has_value()) break;
    std::string& line = **next;
    auto parsed = json::parse_located(line);
    if (parsed && parsed->is_object() && parsed->contains("method") && check_message(*parsed)) {
      std::optional<Value> reply = route_incoming(*parsed);
      if (!reply) {
        if (sink) (void)sink->try_send(std::move(*parsed));
        continue;
      }
      auto [reply_sender, reply_receiver] = make_channel<std::optional<std::string>>(1);
      reply_receiver.reset();
      // A burst of server requests outruns the writer; each reply waits for
      // room as long as a request of the client's own may wait.
      const std::chrono::seconds limit(shared->timeout_seconds.load());
      if (writer.send_for(WriteCommand{json::write(*reply), std::move(reply_sender)}, limit) !=
          SendResult::kSent) {
        (void)incoming.send(
            Incoming{true, "MCP server request reply queue full or closed", std::nullopt});
        break;
      }
      continue;
    }
    std::optional<Value> value;
    if (parsed) value = std::move(*parsed);
    if (!incoming.send(Incoming{false, std::move(line), std::move(value)})) break;
  }
  pipe.reset();
}

void collect_stderr(platform::UniqueFd pipe, std::shared_ptr<StdioConnection::Shared> tail) {
  std::array<char, 2048> chunk{};
  for (;;) {
    auto got = platform::read_some(pipe.get(), std::span<char>(chunk.data(), chunk.size()));
    if (!got || *got == 0) break;
    std::lock_guard guard(tail->lock);
    tail->tail.append(chunk.data(), *got);
    if (tail->tail.size() > kTailLimit) tail->tail.erase(0, tail->tail.size() - kTailLimit);
  }
  pipe.reset();
}

}  // namespace

Result<std::unique_ptr<StdioConnection>> start_stdio_server(const StdioServerSpec& spec,
                                                            std::optional<NotificationSink> sink) {
  platform::Command command;
  command.program = spec.command;
  command.args = spec.args;
  command.working_directory = spec.cwd;
  for (const auto& [name, value] : spec.env) command.environment_changes.emplace_back(name, value);
  command.stdin_from = platform::StdinFrom::kPipe;
  command.stdout_to = platform::OutputTo::kPipe;
  command.stderr_to = platform::OutputTo::kPipe;
  auto child = platform::start(command);
  if (!child) return child.error_in("failed to start MCP stdio server");

  std::unique_ptr<StdioConnection> connection(new StdioConnection());
  connection->child_ = std::move(*child);
  connection->pid_ = connection->child_.id();
  platform::UniqueFd stdin_pipe = std::move(connection->child_.stdin_pipe());
  platform::UniqueFd stdout_pipe = std::move(connection->child_.stdout_pipe());
  platform::UniqueFd stderr_pipe = std::move(connection->child_.stderr_pipe());
  if (!stdin_pipe) return fail("MCP stdin unavailable");
  if (!stdout_pipe) return fail("MCP stdout unavailable");
  if (!stderr_pipe) return fail("MCP stderr unavailable");

  auto [writer_sender, writer_receiver] = make_channel<WriteCommand>(kQueueCapacity);
  auto [incoming_sender, incoming_receiver] = make_channel<Incoming>(kQueueCapacity);
  Sender<WriteCommand> reader_writer = writer_sender;
  connection->writer_ = std::move(writer_sender);
  connection->incoming_ = std::move(incoming_receiver);
  connection->tail_ = std::make_shared<StdioConnection::Shared>();
  // The bodies own their pipes and queue ends; a thread that cannot start
  // drops them with the closure, and the connection's close ends the child.
  auto start = [&connection](std::function<void()> body) -> Status {
    auto started = sdk::start_plugin_thread(sdk::ThreadPolicy::guarded, "", std::move(body));
    if (!started) return started.error_in("failed to start MCP stdio server");
    connection->threads_.push_back(std::move(*started));
    return ok_status();
  };
  Status started = start(
      [pipe = std::make_shared<platform::UniqueFd>(std::move(stdin_pipe)),
       queue = std::make_shared<Receiver<WriteCommand>>(std::move(writer_receiver))]() mutable {
        write_stdin(std::move(*pipe), std::move(*queue));
      });
  if (started) {
    started = start([pipe = std::make_shared<platform::UniqueFd>(std::move(stdout_pipe)),
                     writer = std::move(reader_writer), incoming = std::move(incoming_sender),
                     sink = std::move(sink), shared = connection->tail_]() mutable {
      read_stdout(std::move(*pipe), std::move(writer), std::move(incoming), std::move(sink),
                  std::move(shared));
    });
  }
  if (started) {
    started = start([pipe = std::make_shared<platform::UniqueFd>(std::move(stderr_pipe)),
                     tail = connection->tail_]() mutable {
      collect_stderr(std::move(*pipe), std::move(tail));
    });
  }
  if (!started) return std::move(started).take_error();
  return connection;
}

void StdioConnection::set_timeout(uint64_t seconds) {
  timeout_ = seconds;
  if (tail_) tail_->timeout_seconds.store(clamp_timeout(seconds));
}

StdioConnection::~StdioConnection() {
  close();
}

void StdioConnection::close() {
  writer_.reset();
  incoming_.reset();
  child_.close();
  pid_ = 0;
  for (platform::Thread& thread : threads_) thread.join();
  threads_.clear();
}

Error StdioConnection::closed_with_tail(std::string text) {
  close();
  std::string tail;
  if (tail_) {
    std::lock_guard guard(tail_->lock);
    tail = text::utf8_lossy(tail_->tail);
  }
  const std::string_view trimmed = text::trim_unicode_whitespace(tail);
  if (!trimmed.empty()) {
    text += "\nMCP server stderr:\n";
    text += trimmed;
  }
  return fail(std::move(text));
}

Status StdioConnection::send_message(const Value& message, const RequestControl& control) {
  if (auto checked = control.check(); !checked) return checked;
  std::string line = json::write(message);
  if (line.size() > kMessageLimit) return fail("MCP request exceeded the 16 MiB limit");
  if (!writer_) return fail("MCP connection closed");
  auto [reply_sender, reply_receiver] = make_channel<std::optional<std::string>>(1);
  switch (writer_->try_send(WriteCommand{std::move(line), std::move(reply_sender)})) {
    case SendResult::kSent:
      break;
    case SendResult::kFull:
      return fail("queue MCP write: sending on a full channel");
    case SendResult::kClosed:
      return fail("queue MCP write: sending on a closed channel");
  }
  for (;;) {
    if (auto checked = control.check(); !checked) return checked;
    std::optional<std::string> outcome;
    switch (reply_receiver.receive_for(control.slice(), outcome)) {
      case ReceiveResult::kReceived:
        if (outcome) return fail(std::move(*outcome));
        return ok_status();
      case ReceiveResult::kTimedOut:
        continue;
      case ReceiveResult::kEnded:
        return fail("MCP server closed pipe");
    }
  }
}

Result<Response> StdioConnection::request(const Request& request, const CancelFlags& cancel) {
  const RequestControl control(timeout_, request.method, cancel);
  if (auto sent = send_message(request.to_json(), control); !sent) {
    return closed_with_tail(sent.error());
  }
  for (;;) {
    if (!incoming_) return closed_with_tail("MCP connection closed");
    if (auto checked = control.check(); !checked) return closed_with_tail(checked.error());
    Incoming entry;
    switch (incoming_->receive_for(control.slice(), entry)) {
      case ReceiveResult::kTimedOut:
        continue;
      case ReceiveResult::kEnded:
        return closed_with_tail("MCP server closed pipe");
      case ReceiveResult::kReceived:
        break;
    }
    if (entry.is_error) return closed_with_tail(std::move(entry.text));
    if (!entry.value) {
      auto parsed = json::parse_located(text::trim_unicode_whitespace(entry.text));
      if (!parsed) {
        return closed_with_tail("decode MCP response: " + parsed.fault().at_line_column());
      }
      entry.value = std::move(*parsed);
    }
    const Value& message = *entry.value;
    if (auto checked = check_message(message); !checked) return closed_with_tail(checked.error());
    if (json::unsigned_member(message, "id") != request.id) continue;
    auto response = check_response(message, request.id);
    if (!response) return closed_with_tail(response.error());
    return response;
  }
}

Status StdioConnection::notify(const Notification& notification, const CancelFlags& cancel) {
  const RequestControl control(timeout_, notification.method, cancel);
  if (auto sent = send_message(notification.to_json(), control); !sent) {
    return closed_with_tail(sent.error());
  }
  return ok_status();
}

}  // namespace qel::mcp
