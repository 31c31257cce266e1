#pragma once
// A response chunk's fields read from its text token by token. Nearly every
// chunk of a long answer carries one small text part, and building and
// freeing its tree cost the stream more than all else it does per event.
// Whatever this reader does not follow exactly as the tree would (an error,
// blocked prompt feedback, a tool call, a value of another type, a repeated
// key, a fault) is left to the tree.
#include <string_view>
#include <vector>

#include "qel/json/pull.hpp"
#include "qel/json/value.hpp"

namespace qel::providers::antigravity {

// One part, with each value the tree would have held under its key (null
// where the key is missing).
struct PartFields {
  json::Value text;       // a string or null
  json::Value thought;    // a boolean or null
  json::Value signature;  // "thoughtSignature": a string or null
};

// The fields of the response a chunk carries.
struct ChunkFields {
  bool has_usage = false;
  json::Value usage;              // "usageMetadata", when has_usage
  std::vector<PartFields> parts;  // of the first candidate's content
  json::Value finish;             // the first candidate's "finishReason": a string or null

  void clear() {
    has_usage = false;
    usage = nullptr;
    parts.clear();
    finish = nullptr;
  }
};

// The buffers a stream keeps from chunk to chunk for reading them.
struct ChunkReading {
  json::PullReader reader;
  ChunkFields fields;
};

// Reads one "data:" value; false leaves it to the tree, with `out` in no
// particular state. `reader` and `out` are kept by the caller for their
// buffers.
bool read_chunk_text(json::PullReader& reader, std::string_view text, ChunkFields& out);

}  // namespace qel::providers::antigravity
