#pragma once
// Finds the file to exec for a program name, as a shell would, but in the
// parent, so that a missing program is a start error and not a child that
// exits with 127.
#include <optional>
#include <string>
#include <string_view>

#include "qel/result.hpp"

namespace qel::platform::posix {

// A name with '/' is returned unchanged. Otherwise every entry of
// `search_path` (':'-separated; an empty entry is the working directory) is
// tried in order, and the first regular file that may be executed wins. A
// relative entry is looked up under `working_directory` when one is given,
// since the child execs after changing into it.
// Error: "No such file or directory (os error 2)", or "Permission denied
// (os error 13)" when only files without execute permission were found.
Result<std::string> find_program(const std::string& program, std::string_view search_path,
                                 const std::optional<std::string>& working_directory);

// The search path when the child's environment has no PATH.
inline constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

}  // namespace qel::platform::posix
