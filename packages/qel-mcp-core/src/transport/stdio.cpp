// The stdio transport. Three threads per connection: the writer feeds the
// child's standard input from a bounded queue, the reader splits its
// standard output into lines (answering the server's own requests and
// handing its notifications to the sink), and the stderr thread keeps the
// newest bytes of its error output. Requests wait on the caller's thread in
// slices of at most 10 ms so that cancellation and the deadline are seen
// promptly.
//
// What a server sends costs the host in proportion to what is kept of it:
// the reader reads each line's envelope without building its tree, drops an
// answer that no request waits for at once, and queues the awaited answer
// as text for the request to parse (or, for a request that reads its result
// from the text, to hand over unparsed); the queues are bounded in bytes as
// well as in entries, so a server that writes faster waits on its pipe.
#include "qel/mcp/stdio.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/envelope.hpp"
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

  // The id of the request whose answer the reader is to keep; the reader
  // takes it with the first answer that carries it, so a repeat is dropped.
  void await(uint64_t id) {
    std::lock_guard guard(awaited_lock);
    awaited = id;
  }
  bool take_awaited(uint64_t id) {
    std::lock_guard guard(awaited_lock);
    if (awaited != id) return false;
    awaited.reset();
    return true;
  }
  std::mutex awaited_lock;
  std::optional<uint64_t> awaited;
};

namespace {

constexpr size_t kTailLimit = 8192;
constexpr size_t kQueueCapacity = 16;
// Text bytes a queue may hold (an entry alone may hold more). The writer's
// takes a request of the largest size beside the replies to a server's
// requests; what comes in for the client is the one awaited answer and the
// lines that end the connection, so one message's worth holds it.
constexpr size_t kWriteQueueBytes = 2 * kMessageLimit;
constexpr size_t kIncomingQueueBytes = kMessageLimit;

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

// Answers a server's request from its envelope: only its id and method
// matter, so its tree is never built.
bool reply_to_server(const Envelope& envelope, Sender<WriteCommand>& writer,
                     const StdioConnection::Shared& shared) {
  auto id = json::parse(*envelope.id_text);
  if (!id) return false;
  Value request = Value::object();
  request["id"] = std::move(*id);
  if (envelope.method) request["method"] = *envelope.method;
  std::optional<Value> reply = route_incoming(request);
  if (!reply) return false;
  std::string line = json::write(*reply);
  const size_t cost = line.size();
  auto [reply_sender, reply_receiver] = make_channel<std::optional<std::string>>(1);
  reply_receiver.reset();
  // A burst of server requests outruns the writer; each reply waits for
  // room as long as a request of the client's own may wait.
  const std::chrono::seconds limit(shared.timeout_seconds.load());
  return writer.send_for(WriteCommand{std::move(line), std::move(reply_sender)}, limit, cost) ==
         SendResult::kSent;
}

// A notification goes to the sink only when the sink has room for its tree;
// otherwise it is dropped before it is parsed.
void offer_notification(std::string_view text, const Envelope& envelope,
                        std::optional<NotificationSink>& sink) {
  if (!sink) return;
  const size_t cost = envelope.tree_cost();
  if (cost > kNotificationBudget || !sink->has_room(cost)) return;
  auto parsed = json::parse(text);
  if (parsed) (void)sink->try_send(std::move(*parsed), cost);
}

void read_stdout(platform::UniqueFd pipe, Sender<WriteCommand> writer, Sender<Incoming> incoming,
                 std::optional<NotificationSink> sink,
                 std::shared_ptr<StdioConnection::Shared> shared) {
  text::LineReader reader(
      [fd = pipe.get()](std::span<char> into) { return platform::read_some(fd, into); },
      kMessageLimit, kReadBuffer);
  for (;;) {
    auto next = next_line(reader);
    if (!next) {
      const size_t cost = next.error().size();
      (void)incoming.send(Incoming{true, next.error()}, cost);
      break;
    }
    if (!next->has_value()) break;
    std::string& line = **next;
    const std::string_view message = text::trim_unicode_whitespace(line);
    const Envelope envelope = read_envelope(message);
    if (envelope.has_method && envelope.passes_message_check()) {
      if (!envelope.id_text) {
        offer_notification(message, envelope, sink);
        continue;
      }
      if (!reply_to_server(envelope, writer, *shared)) {
        (void)incoming.send(Incoming{true, "MCP server request reply queue full or closed"});
        break;
      }
      continue;
    }
    // An answer well formed but not awaited is dropped unread; every other
    // line is the waiting request's to judge.
    if (envelope.passes_message_check() &&
        !(envelope.id_number && shared->take_awaited(*envelope.id_number))) {
      continue;
    }
    // An answer that passes the response checks says where its result lies,
    // for a request that reads the result from its text.
    Incoming awaited;
    if (envelope.passes_message_check() && envelope.has_result && !envelope.has_error &&
        *envelope.result_text != "null") {
      awaited.result_from = static_cast<size_t>(envelope.result_text->data() - line.data());
      awaited.result_size = envelope.result_text->size();
    }
    const size_t cost = line.size();
    awaited.text = std::move(line);
    if (!incoming.send(std::move(awaited), cost)) break;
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

// The awaited answer whose envelope passed the response checks, its result
// kept as text.
Response answer_with_result_text(Incoming entry, uint64_t id) {
  Response response;
  response.jsonrpc = "2.0";
  response.id = id;
  entry.text.resize(entry.result_from + entry.result_size);
  entry.text.erase(0, entry.result_from);
  response.result_text = std::move(entry.text);
  return response;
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

  auto [writer_sender, writer_receiver] =
      make_channel<WriteCommand>(kQueueCapacity, kWriteQueueBytes);
  auto [incoming_sender, incoming_receiver] =
      make_channel<Incoming>(kQueueCapacity, kIncomingQueueBytes);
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
  const size_t cost = line.size();
  switch (writer_->try_send(WriteCommand{std::move(line), std::move(reply_sender)}, cost)) {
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
  // Set before the request goes out, so that its answer cannot come first.
  if (tail_) tail_->await(request.id);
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
    if (request.result_as_text && entry.result_size != 0) {
      return answer_with_result_text(std::move(entry), request.id);
    }
    auto parsed = json::parse_located(text::trim_unicode_whitespace(entry.text));
    if (!parsed) {
      return closed_with_tail("decode MCP response: " + parsed.fault().at_line_column());
    }
    entry.text = std::string();
    const Value& message = *parsed;
    if (auto checked = check_message(message); !checked) return closed_with_tail(checked.error());
    if (json::unsigned_member(message, "id") != request.id) continue;
    auto response = check_response(std::move(*parsed), request.id);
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
