#include "channel.hpp"

#include <unistd.h>

#include <cerrno>

#include "../wire/frames.hpp"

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
    const ssize_t got = ::read(kInput, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    reader.add(std::string_view(buffer, static_cast<size_t>(got)));
  }
}

const json::Value* member_of(const json::Value& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Made before any script runs: the notice must not need memory.
const std::string kMemoryFrame = wire::encode_frame(json::Value{{"memory", true}});

wire::FrameReader& input() {
  static auto* reader = new wire::FrameReader();
  return *reader;
}

}  // namespace

EngineChannel::EngineChannel() = default;

EngineChannel::~EngineChannel() {
  if (reader_.joinable()) reader_.detach();
}

Result<StartRequest> EngineChannel::receive_start() {
  auto frame = read_frame(input());
  const json::Value* start = frame ? member_of(*frame, "start") : nullptr;
  if (start == nullptr || !start->is_object()) return fail("no start frame");
  const json::Value* code = member_of(*start, "code");
  const json::Value* deadline = member_of(*start, "deadlineNs");
  if (code == nullptr || !code->is_string() || deadline == nullptr ||
      !deadline->is_number_integer()) {
    return fail("invalid start frame");
  }
  StartRequest request{code->get<std::string>(), deadline->get<int64_t>()};
  reader_ = std::thread([this] { read_frames(); });
  return request;
}

void EngineChannel::read_frames() {
  for (;;) {
    auto frame = read_frame(input());
    std::lock_guard guard(lock_);
    if (!frame) {
      closed_ = true;
      arrived_.notify_all();
      return;
    }
    if (frame->contains("cancel")) {
      cancel_->store(true);
      continue;
    }
    replies_.push_back(std::move(*frame));
    arrived_.notify_all();
  }
}

bool EngineChannel::send(const json::Value& message) {
  return write_all(wire::encode_frame(message));
}

Result<json::Value> EngineChannel::request(json::Value request) {
  if (!send(json::Value{{"host", std::move(request)}})) return fail("the worker is gone");
  std::unique_lock guard(lock_);
  arrived_.wait(guard, [&] { return closed_ || !replies_.empty(); });
  if (replies_.empty()) return fail("the worker is gone");
  json::Value reply = std::move(replies_.front());
  replies_.pop_front();
  if (auto error = reply.find("error"); error != reply.end() && error->is_string()) {
    return fail(error->get<std::string>());
  }
  auto value = reply.find("reply");
  if (value == reply.end()) return fail("invalid worker reply");
  return std::move(*value);
}

void send_memory_notice() {
  (void)write_all(kMemoryFrame);
}

}  // namespace qel::codemode::program
