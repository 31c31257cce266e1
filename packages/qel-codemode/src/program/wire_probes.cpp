/*
 * Plays a JSON array of steps as raw frames on the engine's channel, writing to descriptor 1 and
 * reading replies from descriptor 0. The steps run strictly in order on the calling thread, so a
 * reply is read only where a step asks for one. The process ends with 0 after the last step, 1
 * when a read or write fails or meets the end, and 2 when the steps do not parse or are not an
 * array.
 */
#include "wire_probes.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "../wire/frames.hpp"
#include "qel/json/member.hpp"

namespace qel::codemode::program {

namespace {

void put(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(1, bytes.data(), bytes.size());
    if (done <= 0) ::_exit(1);
    bytes.remove_prefix(static_cast<size_t>(done));
  }
}

// Discards exactly `count` bytes; capping each read at what is left keeps the next reply's header
// in the pipe.
void take(size_t count) {
  char buffer[wire::kReadBytes];
  while (count > 0) {
    const ssize_t got = ::read(0, buffer, std::min(count, sizeof buffer));
    if (got <= 0) ::_exit(1);
    count -= static_cast<size_t>(got);
  }
}

void read_reply() {
  char header[wire::kHeaderBytes];
  size_t have = 0;
  while (have < sizeof header) {
    const ssize_t got = ::read(0, header + have, sizeof header - have);
    if (got <= 0) ::_exit(1);
    have += static_cast<size_t>(got);
  }
  // The length is little endian in the header's first four bytes: 0, 1, 0, 0 gives 256. The
  // unsigned cast keeps a byte above 127 from sign-extending over the others.
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i)
    length |= uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
  take(length);
}

std::string frame_of(char kind, const std::string& text) {
  std::string frame(wire::kHeaderBytes, '\0');
  wire::write_header(frame.data(), static_cast<wire::FrameKind>(kind),
                     static_cast<uint32_t>(text.size()));
  return frame + text;
}

// Puts the round's number for every "$i": in round 12, "a$i-$i" becomes "a12-12".
std::string with_round(std::string text, size_t round) {
  const std::string number = std::to_string(round);
  for (size_t at = text.find("$i"); at != std::string::npos; at = text.find("$i", at)) {
    text.replace(at, 2, number);
    at += number.size();
  }
  return text;
}

// Keeps half a request in flight: each middle write ends one request and begins the next, so every
// reply but the last is read with the next request half sent. A `count` of 0 still sends one, as 1
// does.
void stream(size_t count, size_t padding) {
  const std::string request =
      frame_of('h', R"({"op":"list","offset":0,"limit":1)" + std::string(padding, ' ') + "}");
  const size_t cut = request.size() / 2;
  put(std::string_view(request).substr(0, cut));
  for (size_t i = 1; i < count; ++i) {
    put(std::string(request.substr(cut)) + request.substr(0, cut));
    read_reply();
  }
  put(std::string_view(request).substr(cut));
  read_reply();
}

void run_steps(const json::Value& steps, size_t round) {
  if (!steps.is_array()) ::_exit(2);
  for (const json::Value& step : steps) {
    if (const std::string* kind = json::string_member(step, "frame")) {
      const json::Value* value = json::find_member(step, "json");
      const std::string* text = json::string_member(step, "text");
      std::string payload = with_round(text ? *text : json::write(*value), round);
      // `fill` is a text and a repeat count. It goes in after the round's number, so a "$i" in the
      // filler stays as it is; the payload must hold "$fill".
      if (const json::Value* fill = json::find_member(step, "fill")) {
        std::string filler;
        for (uint64_t i = 0; i < fill->at(1).get<uint64_t>(); ++i) {
          filler += fill->at(0).get<std::string>();
        }
        payload.replace(payload.find("$fill"), 5, filler);
      }
      const std::string frame = frame_of((*kind)[0], payload);
      // Must be at least 1 for the loop to advance; 4 splits a 10-byte frame into 4, 4 and 2.
      const size_t per_write =
          step.contains("bytesPerWrite") ? step.at("bytesPerWrite").get<size_t>() : frame.size();
      for (size_t at = 0; at < frame.size(); at += per_write) {
        put(std::string_view(frame).substr(at, per_write));
      }
    } else if (const std::string* kind = json::string_member(step, "oversize")) {
      for (const wire::FrameLimit& limit : wire::kFromEngine) {
        if (static_cast<char>(limit.kind) != (*kind)[0]) continue;
        char header[wire::kHeaderBytes];
        // Only the header is sent, announcing one byte over the kind's limit.
        wire::write_header(header, limit.kind, static_cast<uint32_t>(limit.bytes + 1));
        put(std::string_view(header, sizeof header));
      }
    } else if (step.contains("reply")) {
      read_reply();
    } else if (const json::Value* times = json::find_member(step, "repeat")) {
      // Nested steps see this repeat's round, not the outer one: `from` 5 repeated 3 times gives
      // 5, 6, 7.
      const uint64_t from = step.contains("from") ? step.at("from").get<uint64_t>() : 1;
      for (uint64_t i = 0; i < times->get<uint64_t>(); ++i) run_steps(step.at("steps"), from + i);
    } else if (const json::Value* times = json::find_member(step, "stream")) {
      stream(times->get<size_t>(), step.at("padding").get<size_t>());
    } else if (const json::Value* pause = json::find_member(step, "sleep")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause->get<uint64_t>()));
    } else if (step.contains("wait")) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
}

}  // namespace

void run_wire_probe(std::string_view steps) {
  auto parsed = json::parse(steps);
  if (!parsed) ::_exit(2);
  run_steps(*parsed, 0);
  ::_exit(0);
}

}  // namespace qel::codemode::program
