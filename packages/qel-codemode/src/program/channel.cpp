/*
 * Exchanges frames with the worker over standard input and output. The run's thread reads the
 * start frame, then sends each request and reads until its reply comes. A second thread polls the
 * same input and raises the cancel flag when bytes arrive that no request waits for. The lock and
 * the two flags decide which thread may use the input and its reader.
 */
#include "channel.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "../wire/frames.hpp"
#include "qel/json/member.hpp"
#include "qel/platform/fd.hpp"

namespace qel::codemode::program {

namespace {

constexpr int kInput = 0;
constexpr int kOutput = 1;

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(kOutput, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // A write may take part of the bytes: if 4 of 10 go out, the next round sends the other 6.
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// The next frame from standard input; none at its end or on a broken frame.
std::optional<wire::Frame> read_frame(wire::FrameReader& reader) {
  char buffer[wire::kReadBytes];
  for (;;) {
    // Frames already buffered come first; one read can bring several, and reading again could
    // block with a frame in hand.
    auto frame = reader.next();
    if (!frame) return std::nullopt;
    if (*frame) return std::move(**frame);
    // A failed look leaves the read to find out.
    (void)platform::spin_until_readable(kInput, wire::kAnswerSpin);
    const ssize_t got = ::read(kInput, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    reader.add(std::string_view(buffer, static_cast<size_t>(got)));
  }
}

// Made before any script runs: the notice must not need memory.
const std::string kMemoryFrame = wire::encode_frame(wire::FrameKind::kMemory, true);

wire::FrameReader& input() {
  // One reader serves every read, since bytes beyond the current frame stay in it for the next. It
  // is never deleted, so the detached watch cannot outlive it.
  static auto* reader = new wire::FrameReader(wire::kFromWorker);
  return *reader;
}

}  // namespace

// The thread starts while the members are being initialized. It uses the flag, lock and condition,
// so watch_ must stay the last member declared.
EngineChannel::EngineChannel() : watch_([this] { watch_for_cancel(); }) {}

EngineChannel::~EngineChannel() {
  // Destroying a joinable std::thread would end the process through std::terminate.
  if (watch_.joinable()) watch_.detach();
}

Result<StartRequest> EngineChannel::receive_start() {
  auto frame = read_frame(input());
  if (!frame || frame->kind != wire::FrameKind::kStart) return fail("no start frame");
  const json::Value* start = &frame->value;
  if (!start->is_object()) return fail("no start frame");
  const json::Value* code = json::find_member(*start, "code");
  const json::Value* deadline = json::find_member(*start, "deadlineNs");
  if (code == nullptr || !code->is_string() || deadline == nullptr ||
      !deadline->is_number_integer()) {
    return fail("invalid start frame");
  }
  StartRequest request{code->get<std::string>(), deadline->get<int64_t>()};
  {
    std::lock_guard guard(lock_);
    started_ = true;
  }
  idle_.notify_all();
  return request;
}

void EngineChannel::watch_for_cancel() {
  {
    // Until then the input holds the start frame, which is no cancel.
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return started_; });
  }
  for (;;) {
    pollfd input_ready{kInput, POLLIN, 0};
    if (::poll(&input_ready, 1, -1) < 0 && errno != EINTR) return;
    std::unique_lock guard(lock_);
    // Bytes a waiting request is to read are its reply's.
    idle_.wait(guard, [&] { return !awaiting_; });
    pollfd still{kInput, POLLIN, 0};
    // The first poll may have seen a reply that the request has since read, so the input is
    // checked again under the lock, which keeps a new request from starting. Bytes read along with
    // that reply sit in the reader, where poll cannot see them. A closed input also counts as
    // ready, so a vanished worker stops the script too.
    if (::poll(&still, 1, 0) > 0 || !input().empty()) {
      cancel_->store(true);
      return;
    }
  }
}

std::optional<wire::Frame> EngineChannel::next_reply() {
  for (;;) {
    auto frame = read_frame(input());
    if (!frame) return std::nullopt;
    if (frame->kind != wire::FrameKind::kCancel) return frame;
    // The flag is raised, but the wait goes on: the reply still to come is returned to the
    // request.
    cancel_->store(true);
  }
}

bool EngineChannel::send(wire::FrameKind kind, const json::Value& value) {
  return write_all(wire::encode_frame(kind, value));
}

Result<json::Value> EngineChannel::request(json::Value request) {
  {
    std::lock_guard guard(lock_);
    // Set before the request is sent, or a quick reply could be taken for a cancel.
    awaiting_ = true;
  }
  std::optional<wire::Frame> reply;
  if (send(wire::FrameKind::kHostRequest, request)) reply = next_reply();
  {
    std::lock_guard guard(lock_);
    // Cleared even when sending failed; otherwise the watch would wait forever and miss a later
    // cancel.
    awaiting_ = false;
  }
  idle_.notify_all();
  if (!reply) return fail("the worker is gone");
  // An error frame whose value is not a string falls through and is reported as an invalid reply.
  if (reply->kind == wire::FrameKind::kError && reply->value.is_string()) {
    return fail(reply->value.get<std::string>());
  }
  if (reply->kind != wire::FrameKind::kReply) return fail("invalid worker reply");
  return std::move(reply->value);
}

void send_memory_notice() {
  (void)write_all(kMemoryFrame);
}

}  // namespace qel::codemode::program
