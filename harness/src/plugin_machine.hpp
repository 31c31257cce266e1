#pragma once
// Why a file the loader refused is no plug-in for this machine. The loader
// tells a shared object built for another machine as a file that does not
// exist ("cannot open shared object file: No such file or directory"), so
// the host reads the file's ELF header itself once the load has failed.
#include <optional>
#include <string>

namespace qel::harness::detail {

// "not a plug-in for this machine: ..." when `file` is an ELF file for
// another machine or word size than this process; nothing when it is not
// ELF, cannot be read, or matches.
std::optional<std::string> foreign_machine_text(const std::string& file);

}  // namespace qel::harness::detail
