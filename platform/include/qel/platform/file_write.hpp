#pragma once
// Replacing a file whole: readers see the old content or the new one, never
// a part of either.
#include <filesystem>
#include <string_view>

#include "qel/result.hpp"

namespace qel::platform {

// The step names a caller puts in front of the system's message.
struct AtomicWriteSteps {
  std::string_view write;   // creating or filling the temporary file
  std::string_view commit;  // renaming it over the target
};

// Writes `text` to `temp` and renames it over `path`. Whatever sits at
// `temp` (a stale file, a planted link) is unlinked first; the file is then
// created with O_EXCL|O_NOFOLLOW, so neither a link nor a file that appears
// meanwhile is followed or reused, and it is synced before the rename. The
// new file takes the permission bits of the regular file at `path` (a new
// file gets 0666 less the umask). A
// failure unlinks the temporary file and fails with "{step}: {system
// message}". `temp` must be in the directory of `path`; callers that may
// run at once in one process must not share a `temp` name.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path,
                                           const std::filesystem::path& temp, std::string_view text,
                                           const AtomicWriteSteps& steps);

}  // namespace qel::platform
