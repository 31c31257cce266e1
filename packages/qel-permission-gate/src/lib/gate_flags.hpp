#pragma once
// The two ways of switching the gate on: the host's command-line flags and
// the QEL_PERMISSION_GATE environment variable.
#include <string_view>

namespace qel::gate {

// The flag's GetCliFlag value read as on or off; off when the gate has no
// usable runtime, without asking the host.
bool cli_flag_on(std::string_view name);

// Trimmed of Unicode white space; unset, not UTF-8, empty, "0" or "false"
// in any ASCII case is off, anything else on.
bool read_env_flag(const char* name);

}  // namespace qel::gate
