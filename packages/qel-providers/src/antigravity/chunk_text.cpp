/*
 * Reads a chunk in one pass through nested functions, each taking one object or array whose
 * opening bracket is already consumed or checked, and returning when it closes. Control goes down
 * from the response to its candidates, the first candidate, its content and the parts, filling one
 * shared ChunkFields on the way. A false at any level is passed straight up and ends the read.
 * Each object has its own SeenKeys, in which every key of interest has a fixed number, so a
 * repeated key is refused.
 */
#include "antigravity/chunk_text.hpp"

#include "qel/json/reader.hpp"

namespace qel::providers::antigravity {
namespace {

using Kind = json::PullReader::Kind;
using json::SeenKeys;

// A string or null; any other type is the tree's.
bool read_string_or_null(json::PullReader& reader, json::Value& out) {
  // A null leaves `out` untouched, which is right only because the caller passes a field that is
  // still null.
  Kind kind;
  if (!reader.value(kind)) return false;
  if (kind == Kind::String) {
    out = std::string(reader.string());
    return true;
  }
  return kind == Kind::Null;
}

// After a part's '{'.
bool read_part(json::PullReader& reader, PartFields& out) {
  SeenKeys seen;
  bool more = false;
  while (true) {
    if (!reader.member(more, "text")) return false;
    if (!more) return true;
    // The reader hands out string values through the same call, so the key is compared before its
    // value is read and not used afterwards.
    const std::string_view key = reader.string();
    // Starts false so that a key no branch reads, here "functionCall", makes the whole read fail.
    bool read = false;
    if (key == "text") {
      read = seen.first(0) && read_string_or_null(reader, out.text);
    } else if (key == "thought") {
      Kind kind;
      read = seen.first(1) && reader.value(kind) &&
             (kind == Kind::True || kind == Kind::False || kind == Kind::Null);
      // Null leaves `thought` null, which stays distinct from an explicit false.
      if (read && kind != Kind::Null) out.thought = kind == Kind::True;
    } else if (key == "thoughtSignature") {
      read = seen.first(2) && read_string_or_null(reader, out.signature);
    } else if (key != "functionCall") {
      read = reader.skip_value();
    }
    if (!read) return false;
  }
}

// Elements must be objects. The part is appended before it is read, so a failure can leave a
// half-filled one behind.
bool read_parts(json::PullReader& reader, ChunkFields& out) {
  bool more = false;
  while (true) {
    if (!reader.element(more)) return false;
    if (!more) return true;
    Kind kind;
    if (!reader.value(kind) || kind != Kind::Object) return false;
    if (!read_part(reader, out.parts.emplace_back())) return false;
  }
}

// After the content's '{'.
bool read_content(json::PullReader& reader, ChunkFields& out) {
  SeenKeys seen;
  bool more = false;
  while (true) {
    if (!reader.member(more, "parts")) return false;
    if (!more) return true;
    // Keys other than "parts" are stepped over whole; the reader has to consume their values to
    // reach the next member.
    if (reader.string() != "parts") {
      if (!reader.skip_value()) return false;
      continue;
    }
    Kind kind;
    if (!seen.first(0) || !reader.value(kind) || kind != Kind::Array) return false;
    if (!read_parts(reader, out)) return false;
  }
}

// After the first candidate's '{'.
bool read_candidate(json::PullReader& reader, ChunkFields& out) {
  SeenKeys seen;
  bool more = false;
  while (true) {
    if (!reader.member(more, "content")) return false;
    if (!more) return true;
    const std::string_view key = reader.string();
    bool read = false;
    if (key == "content") {
      Kind kind;
      read =
          seen.first(0) && reader.value(kind) && kind == Kind::Object && read_content(reader, out);
    } else if (key == "finishReason") {
      read = seen.first(1) && read_string_or_null(reader, out.finish);
    } else {
      read = reader.skip_value();
    }
    if (!read) return false;
  }
}

// Only the first candidate is read. An empty array is accepted and leaves no parts and a null
// finish reason.
bool read_candidates(json::PullReader& reader, ChunkFields& out) {
  Kind kind;
  if (!reader.value(kind) || kind != Kind::Array) return false;
  bool more = false;
  if (!reader.element(more)) return false;
  if (!more) return true;
  if (!reader.value(kind) || kind != Kind::Object || !read_candidate(reader, out)) return false;
  // Further candidates are skipped but still walked, so that the reader ends up after the closing
  // bracket.
  while (true) {
    if (!reader.element(more)) return false;
    if (!more) return true;
    if (!reader.skip_value()) return false;
  }
}

// After the response's '{'.
bool read_response(json::PullReader& reader, ChunkFields& out) {
  SeenKeys seen;
  bool more = false;
  while (true) {
    if (!reader.member(more, "candidates")) return false;
    if (!more) return true;
    const std::string_view key = reader.string();
    bool read = false;
    if (key == "candidates") {
      read = seen.first(0) && read_candidates(reader, out);
    } else if (key == "usageMetadata") {
      // Usage is rare enough to be read by the tree, on its own text.
      std::string_view text;
      // skip_value yields the text of just this value, so only the usage object is built as a tree
      // and not the whole chunk.
      read = seen.first(1) && reader.skip_value(text);
      if (read) {
        auto usage = json::parse(text);
        read = usage.ok();
        if (read) {
          out.usage = std::move(*usage);
          out.has_usage = true;
        }
      }
    } else if (key != "error" && key != "promptFeedback") {
      read = reader.skip_value();
    }
    if (!read) return false;
  }
}

}  // namespace

// Clearing comes first because the readers below append parts and leave fields alone on null;
// without it, values of the previous chunk would show through.
bool read_chunk_text(json::PullReader& reader, std::string_view text, ChunkFields& out) {
  out.clear();
  reader.reset(text);
  Kind kind;
  if (!reader.value(kind) || kind != Kind::Object) return false;
  SeenKeys seen;
  bool more = false;
  bool has_response = false;
  while (true) {
    if (!reader.member(more, "response")) return false;
    if (!more) break;
    if (reader.string() != "response") {
      if (!reader.skip_value()) return false;
      continue;
    }
    if (!seen.first(0) || !reader.value(kind) || kind != Kind::Object) return false;
    if (!read_response(reader, out)) return false;
    has_response = true;
  }
  // An object without "response", such as {}, is refused, and so is text that goes on after the
  // closing brace.
  return has_response && reader.end();
}

}  // namespace qel::providers::antigravity
