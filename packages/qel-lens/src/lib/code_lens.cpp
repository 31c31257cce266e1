// The check runs through the platform layer, which starts the child in its
// own process group and kills the whole group on every way out, so no
// descendant outlives the call.
#include "code_lens.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "qel/json/member.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::lens {
namespace {

struct Check {
  const char* name;
  const char* program;
  std::vector<std::string> args;
};

const std::array<Check, 4>& check_table() {
  static const std::array<Check, 4> table = {
      Check{"diff", "git", {"diff", "--check"}},
      Check{"cargo", "cargo", {"check"}},
      Check{"fmt", "cargo", {"fmt", "--", "--check"}},
      Check{"clippy", "cargo", {"clippy", "--", "-D", "warnings"}},
  };
  return table;
}

constexpr size_t kOutputLimit = 40000;
// Only the first 40,000 bytes of the joined text can reach the result; each
// reader keeps a margin beyond that and counts the rest.
constexpr size_t kReaderCap = 64 * 1024;
constexpr uint64_t kDefaultSeconds = 60;

uint64_t timeout_seconds(const json::Value& arguments) {
  const json::Value* value = json::find_member(arguments, "timeoutSeconds");
  if (value == nullptr || !value->is_number_unsigned()) return kDefaultSeconds;
  const uint64_t seconds = value->get<uint64_t>();
  return seconds < 1 ? 1 : seconds > 120 ? 120 : seconds;
}

// Cuts at the last character boundary at or before the limit; a reader's
// cap lies beyond the limit, so a capped stream always makes the text long.
std::string cut_output(std::string text) {
  if (text.size() <= kOutputLimit) return text;
  text.resize(text::utf8_prefix_length(text, kOutputLimit));
  text += "\n[truncated]";
  return text;
}

}  // namespace

const char* code_lens_name() {
  return "code_lens";
}

const char* code_lens_description() {
  return "Run one local diagnostic, not arbitrary shell commands or automatic fixes. Requires "
         "git/cargo (and rustfmt/clippy when selected) on PATH and a suitable repository/project "
         "directory. Defaults to git diff --check in the plugin process directory; cwd must be "
         "explicit to select another project (__qel.cwd is not used). Returns check name, exit "
         "code and stdout followed by stderr, capped after collection at 40,000 bytes plus a "
         "truncation marker; a nonzero exit is diagnostic output, not a tool error. "
         "Spawn/wait/collection errors and timeout fail the tool. Cargo commands may run build "
         "scripts, access the network and write build/cache artifacts; no tests are run. Timeout "
         "kills only the direct child, not its descendants; output is buffered, not streamed.";
}

const char* code_lens_parameters() {
  return R"({
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "check": {
      "type": "string",
      "enum": ["diff", "cargo", "fmt", "clippy"],
      "default": "diff",
      "description": "Optional diagnostic selector; defaults to diff. diff runs git diff --check (unstaged tracked changes only; not a full diff or test suite); cargo runs cargo check; fmt runs cargo fmt -- --check (reports formatting without applying it); clippy runs cargo clippy -- -D warnings. No arbitrary command, flags, shell expansion or automatic fixing. Selected executables/components must be installed."
    },
    "cwd": {
      "type": "string",
      "description": "Optional child working directory: use an absolute repository/project directory for predictable results. Omitted or empty uses the plugin process directory, not host __qel.cwd; a relative directory is resolved from that process directory. Must exist and suit the selected check (Git repository for diff, Cargo project for cargo/fmt/clippy); does not change the host directory."
    },
    "timeoutSeconds": {
      "type": "integer",
      "minimum": 1,
      "maximum": 120,
      "default": 60,
      "description": "Optional direct-child wait timeout in seconds; defaults to 60. Runtime clamps unsigned integer values to 1..120; other values fall back to 60. On timeout, kills and waits for the direct child and returns an error without partial output; descendants are not terminated. Not a hard end-to-end deadline or memory/output-production limit."
    }
  }
})";
}

Result<std::string> run_code_lens(const json::Value& arguments) {
  std::string check_name = "diff";
  if (const json::Value* check = json::find_member(arguments, "check");
      check != nullptr && check->is_string())
    check_name = check->get<std::string>();
  const Check* check = nullptr;
  for (const Check& row : check_table()) {
    if (check_name == row.name) check = &row;
  }
  if (check == nullptr) return fail("check must be one of: diff, cargo, fmt, clippy");
  const uint64_t seconds = timeout_seconds(arguments);

  platform::Command command;
  command.program = check->program;
  command.args = check->args;
  if (const json::Value* cwd = json::find_member(arguments, "cwd");
      cwd != nullptr && cwd->is_string() && !cwd->get<std::string>().empty())
    command.working_directory = cwd->get<std::string>();
  // The host's own input is not the check's to read.
  command.stdin_from = platform::StdinFrom::kNullDevice;

  auto child = platform::start(command);
  if (!child) return fail("unable to run " + std::string(check->program) + ": " + child.error());

  platform::RunOptions options;
  options.timeout = std::chrono::milliseconds(seconds * 1000);
  options.stdout_cap = kReaderCap;
  options.stderr_cap = kReaderCap;
  auto run = platform::run_to_exit(*child, options);
  if (!run) return fail("failed while waiting for " + check_name + ": " + run.error());
  if (run->end != platform::RunEnd::kExited)
    return fail(check_name + " timed out after " + std::to_string(seconds) + "s");
  if (run->read_error)
    return fail("failed to collect " + check_name + " output: " + *run->read_error);

  std::string text = text::utf8_lossy(run->out.bytes) + text::utf8_lossy(run->err.bytes);
  text = cut_output(std::move(text));
  return "check=" + check_name + " exit=" + std::to_string(static_cast<int32_t>(run->exit_code)) +
         "\n" + std::string(text::trim_unicode_whitespace(text));
}

}  // namespace qel::lens
