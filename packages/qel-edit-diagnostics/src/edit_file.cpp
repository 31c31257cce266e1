/*
 * Reads a file for editing and later replaces its content only if the bytes on disk still match
 * what was read. Reading resolves the path, takes a per-path mutex, loads and checks the bytes,
 * and records the byte-order mark and newline style in a snapshot. Writing uses that snapshot
 * twice: to rebuild the file's own format around the new text, and to compare the target again
 * before it is replaced. The mutex lives in the opened file, so the caller must keep that object
 * until the write has returned. A target with one link is replaced by renaming a staging file over
 * it, one with several links is overwritten in place.
 */
#include "edit_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <unordered_map>
#include <utility>

#include "qel/platform/fd.hpp"
#include "qel/platform/os_error.hpp"
#include "qel/platform/random.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/text/utf8.hpp"

namespace qel::edit {
namespace {

// The failure text in create_staging_file spells this number out, so change both together.
constexpr int kStagingAttempts = 128;

// Null means no hook here, and the system's random source for the pointer below. Both are shared
// by the whole process.
std::atomic<BeforeRecheckHook> before_recheck_hook{nullptr};
std::atomic<RandomSource> random_source{nullptr};

using platform::UniqueFd;
using platform::write_all;

std::string os_error(int code) {
  return platform::os_error_text(code);
}

Status os_random(std::array<uint8_t, 16>& out) {
  return platform::fill_random(out);
}

// Block size for comparing a file and for writing text whose newlines are expanded.
constexpr size_t kChunkBytes = size_t{1} << 16;

std::string too_large_text() {
  return "file is larger than the edit tool's limit of " + std::to_string(kMaxEditFileBytes) +
         " bytes";
}

// Opens a path for reading without blocking (a FIFO or a device would hang
// or never end) and accepts only a regular file. A directory reads as the
// system's own "is a directory" error.
Result<UniqueFd> open_regular(const std::string& path, struct stat& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(os_error(errno));
  // Checks the open descriptor rather than the path, so the file examined is the one that will be
  // read.
  if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return fd;
}

// Reads until end of file instead of relying on the reported size, which may be out of date by
// then. The limit is checked on that size first and again whenever the buffer fills up.
Result<std::string> read_regular(const std::string& path) {
  struct stat info {};
  auto fd = open_regular(path, info);
  if (!fd) return std::move(fd).take_error();
  if (static_cast<uint64_t>(info.st_size) > kMaxEditFileBytes) return fail(too_large_text());
  // One byte more than the size seen, so a file that grew is noticed.
  std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    // A file of 10 bytes gets a buffer of 11, so a full buffer means it grew, and the next size is
    // 22. Growth stops at one byte over the limit; filling that buffer proves the file is too
    // large.
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxEditFileBytes) return fail(too_large_text());
      bytes.resize(std::min(bytes.size() * 2, kMaxEditFileBytes + 1));
    }
    auto got = platform::read_some(fd->get(), std::span(bytes).subspan(filled));
    if (!got) return std::move(got).take_error();
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

// Whether the file still holds exactly `expected`, read in chunks.
Result<bool> holds_exactly(const std::string& path, std::string_view expected) {
  struct stat info {};
  auto fd = open_regular(path, info);
  if (!fd) return std::move(fd).take_error();
  // A different size settles the answer without reading any content.
  if (static_cast<uint64_t>(info.st_size) != expected.size()) return false;
  std::string chunk(kChunkBytes, '\0');
  size_t compared = 0;
  for (;;) {
    auto got = platform::read_some(fd->get(), chunk);
    if (!got) return std::move(got).take_error();
    // End of file counts as a match only if all expected bytes were seen, which catches a file
    // that shrank after the size check.
    if (*got == 0) return compared == expected.size();
    const size_t length = *got;
    // The length test comes first because the file may have grown since the size check. The
    // subtraction cannot wrap, as compared only advances over bytes that matched.
    if (length > expected.size() - compared ||
        expected.substr(compared, length) != std::string_view(chunk.data(), length)) {
      return false;
    }
    compared += length;
  }
}

// The bytes to write: the mark, then the new text in the file's newline
// style. They are streamed, so the new text is never copied whole.
class Output {
 public:
  // Holds a view of the text, which must outlive this object. The text should use "\n" alone: in
  // "\r\n" style a "\r\n" already present would be written as "\r\r\n".
  Output(const FileSnapshot& snapshot, std::string_view text)
      : mark_(snapshot.byte_order_mark), crlf_(snapshot.newline_style == "\r\n"), text_(text) {}

  // Must equal the number of bytes write_to produces, since the in-place write cuts the file to
  // this length. With a mark and "\r\n" style, "a\nb\n" gives 3 + 4 + 2 = 9.
  uint64_t size() const {
    uint64_t size = (mark_ ? 3 : 0) + text_.size();
    if (crlf_) size += static_cast<uint64_t>(std::count(text_.begin(), text_.end(), '\n'));
    return size;
  }

  Status write_to(int fd) const {
    if (mark_) {
      if (auto written = write_all(fd, "\xEF\xBB\xBF"); !written) return written;
    }
    if (!crlf_) return write_all(fd, text_);
    std::string chunk;
    // The extra byte is for a line break that arrives at 65535 bytes: its two characters bring the
    // chunk to 65537 before it is flushed.
    chunk.reserve(kChunkBytes + 1);
    for (const char c : text_) {
      if (c == '\n') chunk.push_back('\r');
      chunk.push_back(c);
      if (chunk.size() >= kChunkBytes) {
        if (auto written = write_all(fd, chunk); !written) return written;
        chunk.clear();
      }
    }
    return write_all(fd, chunk);
  }

 private:
  bool mark_;
  bool crlf_;
  std::string_view text_;
};

// Gives "." for a bare name and "/" for an entry of the root, never an empty string, which
// join_in_parent would turn into a path under the root.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return "file";
  return qel::text::utf8_lossy(name);
}

Error write_failure(const std::string& canonical_path, const std::string& why) {
  return fail("Could not write file: " + canonical_path + ". " + why);
}

Error changed_failure(const std::string& canonical_path) {
  return fail("error: file changed after it was read: " + canonical_path +
              "; read it again, then retry edit");
}

void run_test_hook(const std::string& canonical_path, const std::string& staging_path) {
  // Loads the pointer once, so a hook cleared by another thread between the test and the call
  // cannot lead to a null call.
  if (auto hook = before_recheck_hook.load()) hook(canonical_path, staging_path);
}

// The target must still hold exactly the bytes of the snapshot.
Status recheck(const std::string& canonical_path, const FileSnapshot& snapshot) {
  auto same = holds_exactly(canonical_path, snapshot.bytes);
  // A target that cannot be read any more is reported as a write failure with the system's reason;
  // only readable but different content gives the "file changed" message.
  if (!same) return write_failure(canonical_path, same.error());
  if (!*same) return changed_failure(canonical_path);
  return ok_status();
}

// Puts the bytes that were read back after a failed in-place write; they
// fit in the blocks the file already had.
Status restore_in_place(int fd, const FileSnapshot& snapshot) {
  // The failed write left the offset somewhere in the file, so writing has to start again from the
  // beginning.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error(errno));
  if (auto written = write_all(fd, snapshot.bytes); !written) return written;
  // Cuts off what the failed write added beyond the old end.
  if (::ftruncate(fd, static_cast<off_t>(snapshot.bytes.size())) != 0) {
    return fail(os_error(errno));
  }
  return ok_status();
}

// A file with several hard links is rewritten through its own inode so that
// every link sees the new content; this is not atomic. The space the new
// content needs is reserved first, so a full disk fails before any byte
// changes; should a write still fail, the bytes that were read go back.
Status write_in_place(const std::string& canonical_path, const FileSnapshot& snapshot,
                      const Output& output) {
  // The staging path is empty because this way of writing has none.
  run_test_hook(canonical_path, "");
  if (auto checked = recheck(canonical_path, snapshot); !checked) return checked;
  // Opened without O_TRUNC: the old content must survive until the space for the new one is
  // reserved.
  UniqueFd fd(::open(canonical_path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return write_failure(canonical_path, os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return write_failure(canonical_path, os_error(errno));
  if (!S_ISREG(info.st_mode)) return changed_failure(canonical_path);
  const uint64_t size = output.size();
  // Only a growing file needs more space. FALLOC_FL_KEEP_SIZE reserves blocks without changing the
  // visible length, so a failure here leaves the content untouched. Where the file system or
  // kernel has no such call, the write goes ahead without a reservation.
  if (size > static_cast<uint64_t>(info.st_size) &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return write_failure(canonical_path, os_error(errno));
  }
  Status written = output.write_to(fd.get());
  // Shorter content leaves an old tail behind: writing 80 bytes over 100 needs the last 20 cut
  // off.
  if (written && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    written = fail(os_error(errno));
  }
  if (!written) {
    // Keeps the first error as the main reason; a failed restore is appended to it, not put in its
    // place.
    std::string why = written.error();
    if (auto restored = restore_in_place(fd.get(), snapshot); !restored) {
      why += "; the previous content could not be put back: " + restored.error();
    }
    return write_failure(canonical_path, why);
  }
  if (auto closed = fd.close(); !closed) return write_failure(canonical_path, closed.error());
  return ok_status();
}

// Returns the path and hands the open descriptor over in fd_out, which is set only on success; the
// caller then owns both the descriptor and the file.
Result<std::string> create_staging_file(const std::string& canonical_path, int& fd_out) {
  // Staged beside the target because rename cannot move a file to another file system.
  const std::string parent = parent_of(canonical_path);
  const std::string name = last_component(canonical_path);
  RandomSource source = random_source.load();
  if (source == nullptr) source = os_random;
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    std::array<uint8_t, 16> random_bytes{};
    if (auto drawn = source(random_bytes); !drawn) {
      return fail("staging filename randomness: " + drawn.error());
    }
    std::string staging = join_in_parent(parent, staging_file_name(name, random_bytes));
    // Private until the target's permission bits are copied onto it, so the
    // new content of a private file is never readable by others meanwhile.
    int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_out = fd;
      return staging;
    }
    // O_EXCL makes open fail on a name already taken, and only that case is worth another draw;
    // other errors would just repeat.
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail("could not create an exclusive edit staging file after 128 attempts");
}

// Writes the new content to a staging file, copies the mode, closes it, compares the target once
// more and renames. A failure at any step after creation removes the staging file and leaves the
// target as it was.
Status write_staged(const std::string& canonical_path, const FileSnapshot& snapshot,
                    const Output& output) {
  int raw_fd = -1;
  auto staging = create_staging_file(canonical_path, raw_fd);
  if (!staging) return write_failure(canonical_path, staging.error());
  UniqueFd fd(raw_fd);
  auto give_up = [&](Error error) -> Status {
    ::unlink(staging->c_str());
    return error;
  };
  if (auto written = output.write_to(fd.get()); !written) {
    return give_up(write_failure(canonical_path, written.error()));
  }
  run_test_hook(canonical_path, *staging);
  // Through the descriptor: whatever may have taken the staging name since
  // is never touched.
  struct stat target {};
  // The mask drops the file type and keeps the permission, set-id and sticky bits. This follows
  // the writing because a write can clear the set-id bits. If stat fails, the mode stays 0600 and
  // the comparison below deals with the target.
  if (::stat(canonical_path.c_str(), &target) == 0) {
    (void)::fchmod(fd.get(), target.st_mode & 07777);
  }
  if (auto closed = fd.close(); !closed) {
    return give_up(write_failure(canonical_path, closed.error()));
  }
  // Done after the slow writing, so a change made to the target in the meantime is noticed.
  if (auto checked = recheck(canonical_path, snapshot); !checked) {
    return give_up(std::move(checked).take_error());
  }
  // The rename swaps the name in one step: a reader opening the path gets the old file or the new
  // one, never a partly written one.
  if (::rename(staging->c_str(), canonical_path.c_str()) != 0) {
    return give_up(write_failure(canonical_path, os_error(errno)));
  }
  return ok_status();
}

}  // namespace

// Blocks until the mutex is free. The members' order matters: mutex_ is declared first, so it is
// set before lock_ uses it and is released only after lock_ has unlocked.
EditFileLock::EditFileLock(std::shared_ptr<std::mutex> mutex)
    : mutex_(std::move(mutex)), lock_(*mutex_) {}

// Finds or creates the mutex for a path in a process-wide table, then waits for it. The table
// holds weak pointers, so a mutex lives as long as some call holds or awaits it. A thread that
// already holds a path's lock must not ask for it again, as std::mutex is not recursive.
EditFileLock lock_edit_file(const std::string& canonical_path) {
  static std::mutex map_lock;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> file_mutex;
  {
    std::lock_guard<std::mutex> guard(map_lock);
    // Sweeps out the entries of finished calls, so the table does not grow with every file ever
    // edited.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto found = locks.find(canonical_path);
    if (found != locks.end()) file_mutex = found->second.lock();
    // Also true for an entry whose last owner let go just after the sweep; it gets a fresh mutex.
    if (!file_mutex) {
      file_mutex = std::make_shared<std::mutex>();
      locks[canonical_path] = file_mutex;
    }
  }
  // Waits only after map_lock is released, so a call stuck on one file does not hold up calls for
  // others.
  return EditFileLock(std::move(file_mutex));
}

std::string_view detect_newline_style(std::string_view text) {
  auto lf = text.find('\n');
  // The first line feed decides for the whole text, and a text without one counts as "\n".
  if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') return "\r\n";
  return "\n";
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the line feed of a pair, so "a\r\nb\rc" becomes "a\nb\nc" and "\r\r\n" becomes two
    // line breaks.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string restore_newlines(std::string_view text, std::string_view style) {
  if (style != "\r\n") return std::string(text);
  std::string out;
  // Guesses one line break per 16 bytes; a text with more only costs a reallocation.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string staging_file_name(std::string_view file_name,
                              const std::array<uint8_t, 16>& random_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Little-endian: the most significant byte is the last one.
  for (size_t i = random_bytes.size(); i-- > 0;) {
    // High half first within a byte, last byte first overall: if byte 0 is 0x1f, the 32 digits end
    // in "1f".
    hex.push_back(kHex[random_bytes[i] >> 4]);
    hex.push_back(kHex[random_bytes[i] & 0xf]);
  }
  return "." + std::string(file_name) + ".qel-edit-" + hex + ".tmp";
}

std::string join_in_parent(std::string_view parent, std::string_view file_name) {
  std::string path(parent);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(file_name);
  return path;
}

Result<OpenedFile> read_edit_file(const std::string& resolved_path, std::string_view path_as_sent) {
  auto read_failure = [&](const std::string& why) {
    return fail("Could not read file: " + std::string(path_as_sent) + ". " + why);
  };
  // The system would stop at the NUL and work on a different file.
  if (resolved_path.find('\0') != std::string::npos) {
    return read_failure("the path contains a NUL byte");
  }
  char canonical[PATH_MAX];
  // Follows symbolic links, so the later rename replaces the real file and not a link to it. It
  // fails for a path that does not exist, so an edit never creates a file.
  if (::realpath(resolved_path.c_str(), canonical) == nullptr) {
    return read_failure(os_error(errno));
  }
  OpenedFile opened;
  opened.canonical_path = canonical;
  // Taken before reading, so a call that waited here sees what the earlier call wrote.
  opened.lock = lock_edit_file(opened.canonical_path);
  auto bytes = read_regular(opened.canonical_path);
  if (!bytes) return read_failure(bytes.error());
  if (text::first_ill_formed(*bytes)) return read_failure("stream did not contain valid UTF-8");

  FileSnapshot& snapshot = opened.snapshot;
  snapshot.bytes = std::move(*bytes);
  // The view is taken after the move, from the bytes where they now live. The mark is removed from
  // the view only: snapshot.bytes keeps it for the later comparison with the disk.
  std::string_view text = snapshot.bytes;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    snapshot.byte_order_mark = true;
    text.remove_prefix(3);
  }
  snapshot.newline_style = std::string(detect_newline_style(text));
  if (text.find('\r') != std::string_view::npos) snapshot.normalized = normalize_newlines(text);
  return opened;
}

Status write_edit_file(const std::string& canonical_path, const FileSnapshot& snapshot,
                       std::string_view new_text) {
  const Output output(snapshot, new_text);
  struct stat target {};
  if (::stat(canonical_path.c_str(), &target) != 0) {
    return write_failure(canonical_path, os_error(errno));
  }
  // A file without any write permission is read-only, also for a superuser:
  // the rename would otherwise replace it silently.
  if ((target.st_mode & 0222) == 0 || ::access(canonical_path.c_str(), W_OK) != 0) {
    return write_failure(canonical_path, os_error(EACCES));
  }
  // Renaming over one of several links would leave the others on the old content. A target that is
  // not a regular file goes to the staged write, where the comparison refuses it before the
  // rename.
  if (S_ISREG(target.st_mode) && target.st_nlink > 1) {
    return write_in_place(canonical_path, snapshot, output);
  }
  return write_staged(canonical_path, snapshot, output);
}

// Null removes the hook again.
void set_before_recheck_hook_for_tests(BeforeRecheckHook hook) {
  before_recheck_hook = hook;
}

// Null brings back the system's source.
void set_random_source_for_tests(RandomSource source) {
  random_source = source;
}

}  // namespace qel::edit
