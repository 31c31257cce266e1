#pragma once
// The message as a stream has built it so far, as an immutable value the
// stream's consumer may keep. Blocks that did not change since the previous
// snapshot, and the text a growing block already had, are shared between
// snapshots instead of copied, so taking one costs in proportion to what
// changed rather than to the length of the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ai/content.hpp"
#include "qel/ai/message.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// The bounds of one streamed answer: bytes of text, thinking and tool-call
// fragments together, and blocks. A response that would pass either ends
// with the matching text as its error.
inline constexpr std::size_t kMaxResponseContentBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxResponseBlocks = 1024;
inline constexpr std::string_view kResponseTooLong = "provider response exceeds 64 MiB of content";
inline constexpr std::string_view kResponseTooManyBlocks =
    "provider response exceeds 1024 content blocks";

namespace detail {
struct TextStore;
}

// Text that only grows. Snapshots share one store and each sees the length
// it had when it was taken; the bytes below that length never change.
class SharedText {
 public:
  SharedText() = default;
  [[nodiscard]] std::string_view view() const;
  [[nodiscard]] std::size_t size() const { return size_; }
  // True when both were taken from the same store, so the shorter one is a
  // prefix of the longer one without a byte compared.
  [[nodiscard]] bool shares_store(const SharedText& other) const;

 private:
  friend class GrowingText;
  SharedText(std::shared_ptr<const detail::TextStore> store, std::size_t size)
      : store_(std::move(store)), size_(size) {}

  std::shared_ptr<const detail::TextStore> store_;
  std::size_t size_ = 0;
};

// The writing side of a SharedText, owned by one producer. Appending never
// moves bytes a snapshot can see: a full store is replaced by a larger copy
// and the snapshots keep the old one.
class GrowingText {
 public:
  // Inline where the store has room, as it has for nearly every delta.
  void append(std::string_view text) {
    if (text.size() > capacity_ - size_) return append_grown(text);
    if (!text.empty()) std::memcpy(bytes_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  [[nodiscard]] SharedText share() const { return SharedText(store_, size_); }
  [[nodiscard]] std::string_view view() const;

 private:
  // Into a larger store.
  void append_grown(std::string_view text);

  std::shared_ptr<detail::TextStore> store_;
  char* bytes_ = nullptr;     // the store's bytes
  std::size_t capacity_ = 0;  // and their number
  std::size_t size_ = 0;
};

// One block of a partial message. For a text or thinking block `text` holds
// its text and the block's own text field is empty; for the other kinds
// `block` is the whole block.
struct PartialBlock {
  std::shared_ptr<const Content> block;
  SharedText text;
};

class PartialMessage {
 public:
  // No snapshot at all.
  PartialMessage() = default;
  // A whole message, nothing shared with anything.
  [[nodiscard]] static PartialMessage of(AssistantMessage message);

  explicit operator bool() const { return head_ != nullptr; }
  // Every field but the content, which is empty here. Must not be called on
  // an empty value.
  [[nodiscard]] const AssistantMessage& head() const { return *head_; }
  [[nodiscard]] bool same_head(const PartialMessage& other) const { return head_ == other.head_; }
  [[nodiscard]] std::size_t size() const { return blocks_ ? blocks_->size() : 0; }
  [[nodiscard]] const PartialBlock& block(std::size_t index) const { return (*blocks_)[index]; }
  // The block as a record of its own (a copy).
  [[nodiscard]] Content content(std::size_t index) const;
  // The whole message (a copy).
  [[nodiscard]] AssistantMessage message() const;

 private:
  friend class PartialBuilder;
  std::shared_ptr<const AssistantMessage> head_;
  std::shared_ptr<const std::vector<PartialBlock>> blocks_;
};

// Equal blocks, by identity where they are shared and field by field where
// they are not.
[[nodiscard]] bool same_block(const PartialBlock& a, const PartialBlock& b);

// The same JSON as assistant_message_to_json of message().
[[nodiscard]] json::Value partial_message_to_json(const PartialMessage& partial);

// The producer's side: the message being built, and its snapshots.
class PartialBuilder {
 public:
  explicit PartialBuilder(AssistantMessage head = {});

  // Every field but the content. Editing makes the next snapshot carry a
  // new copy of them, so callers edit only on a real change.
  [[nodiscard]] const AssistantMessage& head() const { return head_; }
  AssistantMessage& edit_head();

  [[nodiscard]] std::size_t size() const { return blocks_.size(); }
  // Fails with the matching limit text when `bytes` more bytes of content,
  // or `blocks` more blocks, would pass a limit; otherwise counts the bytes.
  // Inline, so that the result of a piece admitted, as every piece of an
  // ordinary answer is, costs its caller nothing to build and read.
  [[nodiscard]] Status admit(std::size_t bytes, std::size_t blocks = 0) {
    if (blocks > kMaxResponseBlocks - std::min(blocks_.size(), kMaxResponseBlocks)) {
      return fail(std::string(kResponseTooManyBlocks));
    }
    if (bytes > kMaxResponseContentBytes - content_bytes_) {
      return fail(std::string(kResponseTooLong));
    }
    content_bytes_ += bytes;
    return ok_status();
  }
  // The bytes of content admitted so far: the measure of the message's size.
  [[nodiscard]] std::size_t content_bytes() const { return content_bytes_; }
  // Appends a block; a text or thinking block's text becomes its growing
  // text. The block's index.
  std::size_t add(Content block);
  // Grows a text or thinking block's text; other blocks stay as they are.
  // The bytes `text` takes in the block's JSON text (0 when nothing grew),
  // which a caller holding the same text as a delta need not count again.
  std::size_t append(std::size_t index, std::string_view text);
  // The block without its growing text, and that text.
  [[nodiscard]] const Content& shape(std::size_t index) const;
  [[nodiscard]] std::string_view text(std::size_t index) const;
  // Replaces the block; a text or thinking block keeps its growing text
  // and the text in `block` is ignored.
  void reshape(std::size_t index, Content block);

  [[nodiscard]] PartialMessage snapshot();
  // The whole message (a copy).
  [[nodiscard]] AssistantMessage message() const;

  // The bytes of the message's JSON text, and of one block's: kept as the
  // message grows, so asking costs nothing. Exact, but for a multi-byte
  // character that two appends cut, which counts as replaced.
  [[nodiscard]] std::size_t written_bytes();
  [[nodiscard]] std::size_t block_written_bytes(std::size_t index) const;
  // Whether nothing but the text of block `index` changed since the last
  // snapshot: a text delta of that block after one taken then goes out in
  // the compact host form.
  [[nodiscard]] bool only_grew_since_snapshot(std::size_t index) const;

 private:
  struct Slot {
    std::shared_ptr<const Content> block;
    GrowingText text;
    std::size_t written = 0;       // the block's JSON text
    std::size_t text_written = 0;  // of it, its text's
  };
  enum class Change : uint8_t { None, Grew, Other };
  void set_shape(Slot& slot, std::shared_ptr<const Content> block);
  void changed(Change change, std::size_t index = 0);

  AssistantMessage head_;
  std::shared_ptr<const AssistantMessage> shared_head_;
  std::vector<Slot> blocks_;
  std::shared_ptr<const std::vector<PartialBlock>> shared_blocks_;
  std::size_t content_bytes_ = 0;
  std::size_t head_written_ = 0;  // 0: to be measured
  std::size_t blocks_written_ = 0;
  Change change_ = Change::Other;
  std::size_t grew_ = 0;
};

// The bytes of `text` written inside a JSON string literal.
[[nodiscard]] std::size_t json_text_bytes(std::string_view text);

}  // namespace qel::ai
