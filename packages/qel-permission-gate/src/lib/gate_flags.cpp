/*
 * Reads the two kinds of switch, host flag and environment variable, as plain booleans, with off
 * as the result when the source is missing.
 */
#include "gate_flags.hpp"

#include <cstdlib>
#include <string>

#include "gate_state.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/cli_flag.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::gate {
namespace {}  // namespace

bool cli_flag_on(std::string_view name) {
  auto runtime = gate_runtime();
  if (!runtime) return false;
  return sdk::flag_truthy(sdk::read_cli_flag(runtime, name));
}

bool read_env_flag(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  const std::string value(raw);
  // Checked before trimming, which works on UTF-8 text. Past this point " 0 " and "FALSE" are off,
  // while "no" and "00" are on.
  if (text::first_ill_formed(value)) return false;
  const std::string_view trimmed = text::trim_unicode_whitespace(value);
  if (trimmed.empty() || trimmed == "0") return false;
  return !text::ascii_iequals(trimmed, "false");
}

}  // namespace qel::gate
