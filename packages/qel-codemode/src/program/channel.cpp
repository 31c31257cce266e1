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
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// The next frame from standard input; none at its end or on a broken frame.
std::optional<json::Value> read_frame(wire::FrameReader& reader) {
  char buffer[65536];
  for (;;) {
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
const std::string kMemoryFrame = wire::encode_frame(json::Value{{"memory", true}});

wire::FrameReader& input() {
  static auto* reader = new wire::FrameReader();
  return *reader;
}

}  // namespace

EngineChannel::EngineChannel() : watch_([this] { watch_for_cancel(); }) {}

EngineChannel::~EngineChannel() {
  if (watch_.joinable()) watch_.detach();
}

Result<StartRequest> EngineChannel::receive_start() {
  auto frame = read_frame(input());
  const json::Value* start = frame ? json::find_member(*frame, "start") : nullptr;
  if (start == nullptr || !start->is_object()) return fail("no start frame");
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
    if (::poll(&still, 1, 0) > 0 || !input().empty()) {
      cancel_->store(true);
      return;
    }
  }
}

std::optional<json::Value> EngineChannel::next_reply() {
  for (;;) {
    auto frame = read_frame(input());
    if (!frame) return std::nullopt;
    if (json::find_member(*frame, "cancel") == nullptr) return frame;
    cancel_->store(true);
  }
}

bool EngineChannel::send(const json::Value& message) {
  return write_all(wire::encode_frame(message));
}

Result<json::Value> EngineChannel::request(json::Value request) {
  {
    std::lock_guard guard(lock_);
    awaiting_ = true;
  }
  std::optional<json::Value> reply;
  if (send(json::Value{{"host", std::move(request)}})) reply = next_reply();
  {
    std::lock_guard guard(lock_);
    awaiting_ = false;
  }
  idle_.notify_all();
  if (!reply) return fail("the worker is gone");
  if (const std::string* error = json::string_member(*reply, "error")) return fail(*error);
  json::Value* value = json::find_member(*reply, "reply");
  if (value == nullptr) return fail("invalid worker reply");
  return std::move(*value);
}

void send_memory_notice() {
  (void)write_all(kMemoryFrame);
}

}  // namespace qel::codemode::program
