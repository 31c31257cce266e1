/*
 * Writes stream events and the final message as JSON into one host buffer, without escaping a
 * growing text again for each event. The add functions collect pieces, which either point at bytes
 * held elsewhere or name a range of scratch_, and assemble copies them out in order. blocks_ and
 * head_ keep written forms from one event to the next: refresh brings them up to date, and only
 * then may add_partial and the other readers use them. Bytes a piece points at must stay in place
 * until assemble has run.
 */
#include "qel/sdk/provider/event_writer.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"
#include "qel/sdk/provider/host_buffer.hpp"

namespace qel::sdk::provider {
namespace {

// The written message starts with these: "role" is always "assistant" and
// "content" always comes second.
constexpr std::string_view kMessageOpen = R"({"role":"assistant","content":[)";
// Closes the array that kMessageOpen opens. The two joined are how a message with no content
// starts, and cutting them off leaves the rest of the head.
constexpr std::string_view kEmptyContent = "]";

std::string_view text_block_open(const ai::Content& block) {
  if (std::holds_alternative<ai::TextContent>(block)) return R"({"type":"text","text":")";
  return R"({"type":"thinking","thinking":")";
}

bool text_kind(const ai::Content& block) {
  return std::holds_alternative<ai::TextContent>(block) ||
         std::holds_alternative<ai::ThinkingContent>(block);
}

// Whether two values write the same text: the same kinds all through and
// floats bit for bit, which == does not ask (there 1 equals 1.0). Walked
// with a stack of its own, as the writer walks a value of any depth.
bool same_written(const json::Value& a, const json::Value& b) {
  std::vector<std::pair<const json::Value*, const json::Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    // Equal sizes let the loops below walk both values in step without running past the end of
    // either.
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        // Members are compared by position, so the same keys in another order count as different
        // text.
        if (i.key() != j.key()) return false;
        pending.emplace_back(&i.value(), &j.value());
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_number_float()) {
      // Comparing bits tells 0.0 from -0.0, which == treats as equal though they are written
      // differently.
      if (std::bit_cast<uint64_t>(x->get<double>()) != std::bit_cast<uint64_t>(y->get<double>())) {
        return false;
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

bool same_written_call(const ai::ToolCall& a, const ai::ToolCall& b) {
  // The address test spares a walk through long arguments when both sides are the same object, as
  // when a start event looks up the partial's own call.
  return &a == &b ||
         (a.id == b.id && a.name == b.name && a.thoughtSignature == b.thoughtSignature &&
          a.namespace_ == b.namespace_ && same_written(a.arguments, b.arguments));
}

// The same for a block that is neither text nor thinking.
bool same_written_block(const ai::Content& a, const ai::Content& b) {
  const auto* call = std::get_if<ai::ToolCall>(&a);
  const auto* other = std::get_if<ai::ToolCall>(&b);
  if (call != nullptr || other != nullptr) {
    return call != nullptr && other != nullptr && same_written_call(*call, *other);
  }
  return a == b;
}

}  // namespace

void HostEventWriter::add(std::string_view text) {
  // An offset is recorded instead of a pointer, because a later append may move scratch_.
  pieces_.push_back(Piece{nullptr, scratch_.size(), text.size()});
  scratch_.append(text);
}

// The text is not copied, so the caller must pass bytes that outlive assemble: a literal, a kept
// form or part of the event. A temporary has to go through add.
void HostEventWriter::add_external(std::string_view text) {
  pieces_.push_back(Piece{text.data(), 0, text.size()});
}

void HostEventWriter::add_string(std::string_view text) {
  const std::size_t from = scratch_.size();
  json::write_string(text, scratch_);
  // The piece's size is what the escape added, not the input's length: the two bytes hi take four
  // once quoted.
  pieces_.push_back(Piece{nullptr, from, scratch_.size() - from});
}

// The block's text between its quotes: the escaped part kept for it, and
// the few bytes after it that may still be the start of a character.
void HostEventWriter::add_block_text(const Written& written, std::string_view text) {
  add_external(written.escaped);
  // The text must start with the bytes that written covers; a text shorter than covered_bytes
  // would make substr throw. The tail is escaped into scratch_ and not kept, so a character still
  // incomplete now can be escaped properly once its remaining bytes arrive.
  const std::string_view rest = text.substr(written.covered_bytes);
  if (rest.empty()) return;
  const std::size_t from = scratch_.size();
  json::write_string_contents(rest, scratch_);
  pieces_.push_back(Piece{nullptr, from, scratch_.size() - from});
}

// A text or thinking block's shape holds no text: its written form is the
// opening, "" and the rest.
void HostEventWriter::write_shape(Written& written, const ai::Content& shape) {
  written.text_kind = text_kind(shape);
  written.arguments_at = 0;
  written.arguments_size = 0;
  if (const auto* call = std::get_if<ai::ToolCall>(&shape)) {
    write_tool_call(written, *call);
    return;
  }
  std::string whole = json::write(ai::content_to_json(shape));
  if (!written.text_kind) {
    written.whole = std::move(whole);
    return;
  }
  const std::string_view open = text_block_open(shape);
  // The text is empty here, so a quote must follow the opening directly. If the serialiser ever
  // orders or spaces its keys differently, this throws instead of cutting the form in the wrong
  // place.
  if (!std::string_view(whole).starts_with(open) || whole.size() <= open.size() ||
      whole[open.size()] != '"') {
    throw std::logic_error("unexpected text block form");
  }
  written.open.assign(open);
  // Begins with the text's closing quote and runs to the end of the block, including whatever
  // fields follow the text.
  written.close = whole.substr(open.size());
  written.whole.clear();
}

// Long arguments are written once, into the call's whole form: the call is
// written with null arguments and they take the null's place.
void HostEventWriter::write_tool_call(Written& written, const ai::ToolCall& call) {
  // The outline costs little to serialise and supplies whatever follows the arguments. The prefix
  // built below must match its start byte for byte, or the splice is refused.
  ai::ToolCall outline{call.id, call.name, json::Value(), call.thoughtSignature, call.namespace_};
  const std::string outline_text = json::write(ai::tool_call_to_json(outline));
  std::string prefix(R"({"type":"toolCall","id":)");
  json::write_string(call.id, prefix);
  prefix += R"(,"name":)";
  json::write_string(call.name, prefix);
  prefix += R"(,"arguments":)";
  constexpr std::string_view kNull = "null";
  if (!outline_text.starts_with(prefix) ||
      !std::string_view(outline_text).substr(prefix.size()).starts_with(kNull)) {
    throw std::logic_error("unexpected tool call form");
  }
  std::string whole = std::move(prefix);
  // This offset is valid in both strings, as they share the prefix. For id a and name f the prefix
  // is 51 bytes long, so arguments {} take bytes 51 and 52 and the outline is resumed at 55, just
  // past its null.
  written.arguments_at = whole.size();
  json::write(call.arguments, whole);
  written.arguments_size = whole.size() - written.arguments_at;
  whole.append(outline_text, written.arguments_at + kNull.size());
  written.whole = std::move(whole);
}

void HostEventWriter::refresh_block(Written& written, const ai::PartialBlock& block) {
  // Shapes are compared by pointer, so an unchanged block is not serialised again. For a text
  // block a new shape renews only the opening and the close; the escaped text is judged separately
  // below.
  if (written.shape != block.block) {
    written.shape = block.block;
    write_shape(written, *block.block);
  }
  if (!written.text_kind) return;
  const std::string_view text = block.text.view();
  // The kept escape can be extended only if the bytes it covers still start the text. A shared
  // store settles that without a comparison; otherwise the covered bytes are compared.
  const bool grown = written.covered_bytes <= text.size() &&
                     (block.text.shares_store(written.covered) ||
                      text.substr(0, written.covered_bytes) ==
                          written.covered.view().substr(0, written.covered_bytes));
  // The text was replaced or shortened, so its escape starts over from the first byte.
  if (!grown) {
    written.escaped.clear();
    written.covered_bytes = 0;
  }
  // Only the new bytes are escaped, and the call returns how many it took. With 5 bytes covered
  // and a text of 9 that ends in half of a two-byte character, it is given 4, takes 3 and leaves 8
  // covered.
  written.covered_bytes +=
      json::write_string_contents_prefix(text.substr(written.covered_bytes), written.escaped);
  written.covered = block.text;
}

void HostEventWriter::refresh(const ai::PartialMessage& partial) {
  if (!partial) return;
  // The head is written again only when the snapshot does not share the last one's, so a long run
  // of deltas reuses head_.
  if (!partial.same_head(head_of_)) {
    ai::AssistantMessage head = partial.head();
    head.content.clear();
    std::string written = json::write(ai::assistant_message_to_json(head));
    const std::string prefix = std::string(kMessageOpen) + std::string(kEmptyContent);
    if (!std::string_view(written).starts_with(prefix)) {
      throw std::logic_error("unexpected message form");
    }
    head_ = written.substr(prefix.size());
    head_of_ = partial;
  }
  // Growing may move the kept forms, so this has to happen before a piece points into them. The
  // vector is not shrunk, and entries past the partial's size are left as they were.
  if (blocks_.size() < partial.size()) blocks_.resize(partial.size());
  for (std::size_t i = 0; i < partial.size(); ++i) refresh_block(blocks_[i], partial.block(i));
}

void HostEventWriter::add_partial(const ai::PartialMessage& partial) {
  if (!partial) {
    add_external("null");
    return;
  }
  add_external(kMessageOpen);
  for (std::size_t i = 0; i < partial.size(); ++i) {
    if (i != 0) add_external(",");
    // Relies on refresh having run for this same partial; otherwise the form could be out of date
    // or the index out of range.
    const Written& written = blocks_[i];
    if (!written.text_kind) {
      add_external(written.whole);
      continue;
    }
    add_external(written.open);
    add_block_text(written, partial.block(i).text.view());
    add_external(written.close);
  }
  add_external(kEmptyContent);
  add_external(head_);
}

// The kept form of block `index` of the partial when that block is `call`:
// a long call's events then write its arguments from what its shape kept
// instead of serialising them again for each event.
const HostEventWriter::Written* HostEventWriter::written_call(const ai::PartialMessage& partial,
                                                              uint64_t index,
                                                              const ai::ToolCall& call) const {
  if (!partial || index >= partial.size() || index >= blocks_.size()) return nullptr;
  const auto* kept = std::get_if<ai::ToolCall>(partial.block(index).block.get());
  // The event's call is checked against the partial's, since the kept form is right only if both
  // would be written alike.
  if (kept == nullptr || !same_written_call(*kept, call)) return nullptr;
  return &blocks_[index];
}

// Repeats the call's keys at the event's top level, the same three that lift_tool_call_keys adds
// in event_json.cpp.
void HostEventWriter::add_tool_call_keys(const ai::ToolCall& call, const Written* written) {
  add_external(R"(,"id":)");
  add_string(call.id);
  add_external(R"(,"name":)");
  add_string(call.name);
  add_external(R"(,"arguments":)");
  if (written != nullptr) {
    add_external(
        std::string_view(written->whole).substr(written->arguments_at, written->arguments_size));
  } else {
    add(json::write(call.arguments));
  }
}

void HostEventWriter::add_final_block(std::size_t index, const ai::Content& block) {
  const std::string* text = nullptr;
  ai::Content shape = [&]() -> ai::Content {
    if (const auto* t = std::get_if<ai::TextContent>(&block)) {
      text = &t->text;
      return ai::TextContent{"", t->textSignature};
    }
    if (const auto* t = std::get_if<ai::ThinkingContent>(&block)) {
      text = &t->thinking;
      return ai::ThinkingContent{"", t->thinkingSignature, t->redacted};
    }
    // A placeholder that is not written: text stays null for other kinds, and they return before
    // shape is used.
    return ai::TextContent{};
  }();
  const Written* kept = index < blocks_.size() ? &blocks_[index] : nullptr;
  if (text == nullptr) {
    // A block the events carried unchanged, a long tool call above all,
    // keeps the form they wrote.
    if (kept != nullptr && !kept->text_kind && kept->shape &&
        same_written_block(*kept->shape, block)) {
      add_external(kept->whole);
    } else {
      add(json::write(ai::content_to_json(block)));
    }
    return;
  }
  // The shape comes from the final message, so a signature that differs from the streamed one is
  // still written correctly. Only the escaped text is taken from the kept block.
  Written written;
  write_shape(written, shape);
  // Copied with add, because this local Written is gone before assemble runs.
  add(written.open);
  const std::string_view whole = *text;
  if (kept != nullptr && kept->text_kind && kept->covered_bytes <= whole.size() &&
      whole.substr(0, kept->covered_bytes) == kept->covered.view().substr(0, kept->covered_bytes)) {
    // Covers a final text that equals or extends the streamed one; only the bytes past the covered
    // part are escaped now.
    add_block_text(*kept, whole);
  } else {
    const std::size_t from = scratch_.size();
    json::write_string_contents(whole, scratch_);
    pieces_.push_back(Piece{nullptr, from, scratch_.size() - from});
  }
  add(written.close);
}

abi::HostStr HostEventWriter::write_message(ai::AssistantMessage& message) {
  scratch_.clear();
  pieces_.clear();
  // The content is moved out and back so that the head can be serialised alone, without copying
  // long texts. With no earlier events blocks_ is empty and each block is written from scratch.
  std::vector<ai::Content> content = std::move(message.content);
  message.content.clear();
  const std::string head = json::write(ai::assistant_message_to_json(message));
  message.content = std::move(content);
  const std::string prefix = std::string(kMessageOpen) + std::string(kEmptyContent);
  if (!std::string_view(head).starts_with(prefix))
    throw std::logic_error("unexpected message form");
  add_external(kMessageOpen);
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    if (i != 0) add_external(",");
    add_final_block(i, message.content[i]);
  }
  add_external(kEmptyContent);
  add(std::string_view(head).substr(prefix.size()));
  return assemble();
}

abi::HostStr HostEventWriter::assemble() const {
  std::size_t size = 0;
  for (const Piece& piece : pieces_) size += piece.size;
  // The total is summed first so that one allocation holds the whole text. The buffer is not freed
  // here; it leaves with the returned record.
  char* buffer = allocate_host_buffer(size);
  char* at = buffer;
  for (const Piece& piece : pieces_) {
    // An empty view may have a null pointer, which memcpy must not be given and which would read
    // as a scratch_ piece below.
    if (piece.size == 0) continue;
    const char* from = piece.external != nullptr ? piece.external : scratch_.data() + piece.offset;
    std::memcpy(at, from, piece.size);
    at += piece.size;
  }
  return abi::HostStr{buffer, size};
}

abi::HostStr HostEventWriter::write(const ai::AssistantMessageEvent& event) {
  scratch_.clear();
  pieces_.clear();
  // Called for each event, compact or not, because it also moves compaction_ on to this snapshot.
  const bool compact = take_compact_form(event, compaction_);
  const ai::EventKind kind = ai::event_kind(event);
  add_external(R"({"type":")");
  add_external(ai::event_kind_name(kind));
  add_external("\"");
  const auto add_index = [&](uint64_t index) {
    // A 64-bit index has at most 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, index);
    add_external(R"(,"contentIndex":)");
    add(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  };
  if (compact) {
    const auto& delta = std::get<ai::TextDeltaEvent>(event);
    add_index(delta.contentIndex);
    add_external(R"(,"delta":)");
    add_string(delta.delta);
    add_external("}");
    // A compact event leaves blocks_ and head_ as they were. The next full event catches up: with
    // 5 bytes covered and a text now at 40, refresh escapes the other 35 in one go.
    return assemble();
  }

  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (requires { e.partial; }) {
          // Comes before the pieces that point into blocks_, which it may move or rewrite.
          refresh(e.partial);
          if constexpr (requires { e.contentIndex; }) add_index(e.contentIndex);
          if constexpr (requires { e.delta; }) {
            add_external(R"(,"delta":)");
            add_string(e.delta);
          }
          if constexpr (requires { e.content; }) {
            add_external(R"(,"content":)");
            // An end event carries its block's whole text, as the partial
            // does: the kept escape serves both.
            const bool whole_block = e.partial && e.contentIndex < e.partial.size() &&
                                     blocks_[e.contentIndex].text_kind &&
                                     e.partial.block(e.contentIndex).text.view() == e.content;
            if (whole_block) {
              add_external("\"");
              add_block_text(blocks_[e.contentIndex], e.content);
              add_external("\"");
            } else {
              add_string(e.content);
            }
          }
          const Written* end_call = nullptr;
          if constexpr (std::is_same_v<E, ai::ToolcallEndEvent>) {
            // Looked up once and used twice: the whole form goes under toolCall, and its arguments
            // slice goes into the top-level keys after the partial.
            end_call = written_call(e.partial, e.contentIndex, e.toolCall);
            add_external(R"(,"toolCall":)");
            if (end_call != nullptr) {
              add_external(end_call->whole);
            } else {
              add(json::write(ai::tool_call_to_json(e.toolCall)));
            }
          }
          add_external(R"(,"partial":)");
          add_partial(e.partial);
          if constexpr (std::is_same_v<E, ai::ToolcallEndEvent>) {
            add_tool_call_keys(e.toolCall, end_call);
          } else if constexpr (std::is_same_v<E, ai::ToolcallStartEvent>) {
            // A start event carries no call of its own, so the keys come from the partial's block.
            // If the index is out of range or the block is not a tool call, they are left out.
            if (e.partial && e.contentIndex < e.partial.size()) {
              const auto* call =
                  std::get_if<ai::ToolCall>(e.partial.block(e.contentIndex).block.get());
              if (call != nullptr) {
                add_tool_call_keys(*call, written_call(e.partial, e.contentIndex, *call));
              }
            }
          }
        } else {
          // Events without a partial end here; the handler sends the finished message through
          // write_message instead.
          throw std::logic_error("a terminal event has no host form");
        }
      },
      event);
  add_external("}");
  return assemble();
}

}  // namespace qel::sdk::provider
