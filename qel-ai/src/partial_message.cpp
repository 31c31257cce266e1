/*
 * Collects an assistant message while it streams in and hands out read-only snapshots of it at low
 * cost. A block is split into its shape, which holds everything but the running text, and a text
 * buffer that grows at the end. Snapshots share the head, the shapes and the text bytes with the
 * builder; full messages and JSON are put together from these parts on request. Along the way the
 * builder keeps the size of the message's JSON form and notes whether growth of a single block's
 * text is the sole change since the last snapshot.
 */
#include "qel/ai/partial_message.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "qel/json/writer.hpp"

namespace qel::ai {
namespace detail {

// Written only above every snapshot's length, read only below its own; the
// event channel's lock orders each write before the reads of the snapshot
// that carries it.
struct TextStore {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
};

}  // namespace detail

namespace {

bool is_text_kind(const Content& block) {
  return std::holds_alternative<TextContent>(block) ||
         std::holds_alternative<ThinkingContent>(block);
}

// The block's text moved out, leaving its shape.
std::string take_text(Content& block) {
  // `std::exchange` leaves an empty string for certain, where a plain move would not promise it;
  // the shape's measured size counts on that.
  if (auto* text = std::get_if<TextContent>(&block)) return std::exchange(text->text, {});
  if (auto* thinking = std::get_if<ThinkingContent>(&block)) {
    return std::exchange(thinking->thinking, {});
  }
  return {};
}

void put_text(Content& block, std::string_view text) {
  if (auto* t = std::get_if<TextContent>(&block)) t->text.assign(text);
  if (auto* t = std::get_if<ThinkingContent>(&block)) t->thinking.assign(text);
}

Content whole(const Content& shape, std::string_view text) {
  Content block = shape;
  put_text(block, text);
  return block;
}

const Content& empty_text_block() {
  static const Content block = TextContent{};
  return block;
}

}  // namespace

// ---- shared text

std::string_view SharedText::view() const {
  if (!store_) return {};
  return {store_->bytes.get(), size_};
}

bool SharedText::shares_store(const SharedText& other) const {
  // Two texts without a store do not count as sharing one; `same_block` then compares their views.
  return store_ != nullptr && store_ == other.store_;
}

void GrowingText::append_grown(std::string_view text) {
  const std::size_t needed = size_ + text.size();
  auto grown = std::make_shared<detail::TextStore>();
  // Doubling keeps the total copying in proportion to the text. With 60 bytes in a store of 64,
  // adding 10 needs 70 and gets 128; a first piece of 5 gets 64.
  grown->capacity = std::max<std::size_t>({needed, 2 * capacity_, 64});
  grown->bytes = std::make_unique_for_overwrite<char[]>(grown->capacity);
  if (size_ != 0) std::memcpy(grown->bytes.get(), bytes_, size_);
  std::memcpy(grown->bytes.get() + size_, text.data(), text.size());
  bytes_ = grown->bytes.get();
  capacity_ = grown->capacity;
  // The old store is let go here, after both copies, so `text` may point into it; snapshots
  // holding it keep their bytes.
  store_ = std::move(grown);
  size_ = needed;
}

std::string_view GrowingText::view() const {
  if (!store_) return {};
  return {store_->bytes.get(), size_};
}

// ---- snapshots

PartialMessage PartialMessage::of(AssistantMessage message) {
  PartialBuilder builder;
  // The blocks come out before the head is stored, since the builder keeps them apart and `add`
  // splits the text from each.
  std::vector<Content> content = std::move(message.content);
  message.content.clear();
  builder.edit_head() = std::move(message);
  for (Content& block : content) builder.add(std::move(block));
  return builder.snapshot();
}

Content PartialMessage::content(std::size_t index) const {
  const PartialBlock& part = block(index);
  return whole(*part.block, part.text.view());
}

AssistantMessage PartialMessage::message() const {
  AssistantMessage out = head();
  out.content.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.content.push_back(content(i));
  return out;
}

bool same_block(const PartialBlock& a, const PartialBlock& b) {
  // Bytes below a snapshot's length do not change, so the same store and the same length mean the
  // same text without comparing it. The shapes are likewise compared by pointer first.
  const bool same_text = a.text.size() == b.text.size() &&
                         (a.text.shares_store(b.text) || a.text.view() == b.text.view());
  if (!same_text) return false;
  return a.block == b.block || *a.block == *b.block;
}

json::Value partial_message_to_json(const PartialMessage& partial) {
  json::Value out = assistant_message_to_json(partial.head());
  json::Value& content = out["content"];
  for (std::size_t i = 0; i < partial.size(); ++i) {
    const PartialBlock& part = partial.block(i);
    if (!is_text_kind(*part.block)) {
      content.push_back(content_to_json(*part.block));
      continue;
    }
    json::Value block = content_to_json(*part.block);
    block[std::holds_alternative<TextContent>(*part.block) ? "text" : "thinking"] =
        std::string(part.text.view());
    content.push_back(std::move(block));
  }
  return out;
}

// ---- builder

PartialBuilder::PartialBuilder(AssistantMessage head) : head_(std::move(head)) {
  head_.content.clear();
}

AssistantMessage& PartialBuilder::edit_head() {
  // Caches are dropped at the call, not at the write, so the returned reference must not be used
  // for edits after a later `snapshot` or `written_bytes`; call again instead. A size of 0 means
  // not yet measured.
  shared_head_.reset();
  head_written_ = 0;
  changed(Change::Other);
  return head_;
}

void PartialBuilder::changed(Change change, std::size_t index) {
  // Growth of one block stays Grew: two appends to block 0 keep it, a following append to block 1
  // turns it into Other, which then lasts until `snapshot` resets it.
  if (change == Change::Grew &&
      (change_ == Change::None || (change_ == Change::Grew && grew_ == index))) {
    change_ = Change::Grew;
    grew_ = index;
    return;
  }
  change_ = Change::Other;
}

// A tool call's arguments may be long: they are measured where they are,
// not copied into a JSON value first.
static std::size_t shape_written_bytes(const Content& block) {
  const auto* call = std::get_if<ToolCall>(&block);
  if (call == nullptr) return json::written_size(content_to_json(block));
  // The outline is written with null arguments, whose 4 bytes are taken off again: arguments of
  // `{"a":1}` add 7 - 4 = 3.
  ToolCall outline{call->id, call->name, json::Value(), call->thoughtSignature, call->namespace_};
  return json::written_size(content_to_json(outline)) - json::written_size(json::Value()) +
         json::written_size(call->arguments);
}

void PartialBuilder::set_shape(Slot& slot, std::shared_ptr<const Content> block) {
  // Only the shape's share of the total is swapped. With shape 30 and text 5, a new shape of 40
  // takes off 30, adds 40 and leaves the slot at 45.
  blocks_written_ -= slot.written - slot.text_written;
  slot.block = std::move(block);
  const std::size_t shape = shape_written_bytes(*slot.block);
  slot.written = shape + slot.text_written;
  blocks_written_ += shape;
}

std::size_t PartialBuilder::written_bytes() {
  // With a head of 200 bytes and blocks of 50 and 60 the result is 200 + 110 + 1 = 311.
  if (head_written_ == 0) {
    AssistantMessage head = head_;
    head.content.clear();
    head_written_ = json::written_size(assistant_message_to_json(head));
  }
  // The blocks go between the brackets of the head's empty content, with a
  // comma between two.
  return head_written_ + blocks_written_ + (blocks_.empty() ? 0 : blocks_.size() - 1);
}

std::size_t PartialBuilder::block_written_bytes(std::size_t index) const {
  return index < blocks_.size() ? blocks_[index].written : 0;
}

bool PartialBuilder::only_grew_since_snapshot(std::size_t index) const {
  return change_ == Change::None || (change_ == Change::Grew && grew_ == index);
}

std::size_t json_text_bytes(std::string_view text) {
  // A streamed delta is mostly a token of a few plain bytes, which the
  // writer copies as they are: counting them here costs less than setting
  // up its sixteen-at-a-time scan.
  constexpr std::size_t kShort = 16;
  if (text.size() > kShort) return json::string_contents_size(text);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') {
      return json::string_contents_size(text);
    }
  }
  return text.size();
}

std::size_t PartialBuilder::add(Content block) {
  Slot slot;
  const std::string text = take_text(block);
  slot.text.append(text);
  slot.text_written = json_text_bytes(text);
  blocks_written_ += slot.text_written;
  // Starting with the text alone makes the old shape size 0 when `set_shape` subtracts it.
  slot.written = slot.text_written;
  set_shape(slot, std::make_shared<const Content>(std::move(block)));
  blocks_.push_back(std::move(slot));
  shared_blocks_.reset();
  changed(Change::Other);
  return blocks_.size() - 1;
}

std::size_t PartialBuilder::append(std::size_t index, std::string_view text) {
  // Nothing is recorded as changed in these cases; otherwise the result is the number of bytes the
  // JSON form gained.
  if (index >= blocks_.size() || text.empty() || !is_text_kind(*blocks_[index].block)) return 0;
  Slot& slot = blocks_[index];
  slot.text.append(text);
  const std::size_t written = json_text_bytes(text);
  slot.text_written += written;
  slot.written += written;
  blocks_written_ += written;
  shared_blocks_.reset();
  changed(Change::Grew, index);
  return written;
}

const Content& PartialBuilder::shape(std::size_t index) const {
  return index < blocks_.size() ? *blocks_[index].block : empty_text_block();
}

std::string_view PartialBuilder::text(std::size_t index) const {
  // The view is good until the next append to the block, which may move the text to a new store.
  return index < blocks_.size() ? blocks_[index].text.view() : std::string_view();
}

void PartialBuilder::reshape(std::size_t index, Content block) {
  if (index >= blocks_.size()) return;
  // The given block's text is dropped; the slot keeps the text it has gathered and that text's
  // written size.
  take_text(block);
  set_shape(blocks_[index], std::make_shared<const Content>(std::move(block)));
  shared_blocks_.reset();
  changed(Change::Other);
}

PartialMessage PartialBuilder::snapshot() {
  // Parts unchanged since the last snapshot are handed out again; after an append the list is
  // rebuilt, but the head and the shapes are the same objects.
  if (!shared_head_) shared_head_ = std::make_shared<const AssistantMessage>(head_);
  if (!shared_blocks_) {
    std::vector<PartialBlock> blocks;
    blocks.reserve(blocks_.size());
    for (const Slot& slot : blocks_) blocks.push_back({slot.block, slot.text.share()});
    shared_blocks_ = std::make_shared<const std::vector<PartialBlock>>(std::move(blocks));
  }
  PartialMessage partial;
  partial.head_ = shared_head_;
  partial.blocks_ = shared_blocks_;
  change_ = Change::None;
  return partial;
}

AssistantMessage PartialBuilder::message() const {
  AssistantMessage out = head_;
  out.content.reserve(blocks_.size());
  for (const Slot& slot : blocks_) out.content.push_back(whole(*slot.block, slot.text.view()));
  return out;
}

}  // namespace qel::ai
