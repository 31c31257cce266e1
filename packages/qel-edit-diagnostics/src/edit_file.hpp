#pragma once
// Everything the edit tool does with the file system for one call: the
// canonical path, the in-process lock per file, the UTF-8 read with its
// byte-order mark and newline style, and the staged write that replaces the
// target only while it still holds the bytes that were read.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/result.hpp"

namespace qel::edit {

// Holds one canonical file's edit mutex for the rest of a call.
class EditFileLock {
 public:
  EditFileLock() = default;
  explicit EditFileLock(std::shared_ptr<std::mutex> mutex);
  EditFileLock(EditFileLock&&) noexcept = default;
  EditFileLock& operator=(EditFileLock&&) noexcept = default;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// Serialises the calls of this process that work on `canonical_path`.
EditFileLock lock_edit_file(const std::string& canonical_path);

// "\r\n" when the first line feed follows a carriage return, else "\n".
std::string_view detect_newline_style(std::string_view text);
// "\r\n" and then every lone '\r' become '\n'.
std::string normalize_newlines(std::string_view text);
// With style "\r\n" every '\n' becomes "\r\n"; with "\n" the text is kept.
std::string restore_newlines(std::string_view text, std::string_view style);

// ".{name}.qel-edit-{32 hex digits}.tmp", the 16 bytes read as one
// little-endian 128-bit number.
std::string staging_file_name(std::string_view file_name,
                              const std::array<uint8_t, 16>& random_bytes);
std::string join_in_parent(std::string_view parent, std::string_view file_name);

struct FileSnapshot {
  std::string bytes;  // the whole file as read, byte-order mark included
  bool byte_order_mark = false;
  std::string newline_style = "\n";
  // Set only when the file holds a carriage return; otherwise the text is
  // `bytes` itself after the mark, and no second copy is kept.
  std::optional<std::string> normalized;

  // The mark removed, newlines normalised.
  std::string_view text() const {
    if (normalized) return *normalized;
    return std::string_view(bytes).substr(byte_order_mark ? 3 : 0);
  }
};

// The largest file the tool reads. Every call holds the file, its new text
// and their line tables in memory at once; a bound keeps that well inside
// what a host process can spare.
inline constexpr std::size_t kMaxEditFileBytes = std::size_t{256} << 20;

struct OpenedFile {
  std::string canonical_path;
  EditFileLock lock;
  FileSnapshot snapshot;
};

// Canonicalises, locks and reads. Only a regular file of at most
// kMaxEditFileBytes is read; a path holding a NUL byte is refused before
// anything is touched. Failures name `path_as_sent`.
Result<OpenedFile> read_edit_file(const std::string& resolved_path, std::string_view path_as_sent);

// Restores the snapshot's newline style and mark and writes `new_text` over
// the target, failing when the target changed since it was read. A file
// with several hard links is rewritten in place; a failure there leaves
// the bytes that were read.
Status write_edit_file(const std::string& canonical_path, const FileSnapshot& snapshot,
                       std::string_view new_text);

// Test seams. The hook runs after the staging file is written, before it
// takes the target's permission bits and the target is read again (for an
// in-place write: before the re-read), so a test can look at the staging
// file or play the outside writer. The random source replaces the system's.
using BeforeRecheckHook = void (*)(const std::string& canonical_path,
                                   const std::string& staging_path);
void set_before_recheck_hook_for_tests(BeforeRecheckHook hook);
using RandomSource = Status (*)(std::array<uint8_t, 16>& out);
void set_random_source_for_tests(RandomSource source);

}  // namespace qel::edit
