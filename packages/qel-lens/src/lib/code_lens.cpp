// The check runs through the platform layer, which starts the child in its
// own process group and kills the whole group on every way out, so no
// descendant outlives the call.
#include "code_lens.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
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
      // No external diff, text conversion or submodule: see harden_git_diff.
      Check{"diff",
            "git",
            {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules", "--check"}},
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
  const std::optional<uint64_t> seconds = json::unsigned_member(arguments, "timeoutSeconds");
  if (!seconds) return kDefaultSeconds;
  return std::clamp<uint64_t>(*seconds, 1, 120);
}

// Cuts at the last character boundary at or before the limit; a reader's
// cap lies beyond the limit, so a capped stream always makes the text long.
std::string cut_output(std::string text) {
  if (text.size() <= kOutputLimit) return text;
  text.resize(text::utf8_prefix_length(text, kOutputLimit));
  text += "\n[truncated]";
  return text;
}

// Settings through which a repository's own configuration would have git
// start a program during a diff: clean filters run on changed work-tree
// files, and a partial clone fetches missing objects through its remote,
// whose transport may be a command. Each one found is switched off. A
// filter's "required" setting is read too: a required filter whose command
// is emptied fails the diff, so every configured filter is made optional.
constexpr const char* kRepositoryPrograms =
    R"(^(filter\..+\.(clean|smudge|process|required)|protocol\..+\.allow)$)";
constexpr size_t kConfigListCap = 1024 * 1024;
constexpr const char* kEmptyValueVariable = "QEL_LENS_GIT_EMPTY";
constexpr const char* kNeverVariable = "QEL_LENS_GIT_NEVER";
constexpr const char* kFalseVariable = "QEL_LENS_GIT_FALSE";

// The names of the repository's filter commands and per-protocol permissions,
// read with `git config`, which reads configuration files and runs nothing.
Result<std::vector<std::string>> repository_program_settings(const platform::Command& diff,
                                                             uint64_t seconds) {
  platform::Command list;
  list.program = diff.program;
  list.args = {"config", "-z", "--name-only", "--get-regexp", kRepositoryPrograms};
  list.working_directory = diff.working_directory;
  list.stdin_from = platform::StdinFrom::kNullDevice;
  auto child = platform::start(list);
  if (!child) return fail("unable to run git: " + child.error());
  platform::RunOptions options;
  options.timeout = std::chrono::milliseconds(seconds * 1000);
  options.stdout_cap = kConfigListCap;
  options.stderr_cap = kReaderCap;
  auto run = platform::run_to_exit(*child, options);
  if (!run) return fail("failed while waiting for diff: " + run.error());
  if (run->end != platform::RunEnd::kExited)
    return fail("diff timed out after " + std::to_string(seconds) + "s");
  if (run->read_error) return fail("failed to collect diff output: " + *run->read_error);
  if (run->out.truncated)
    return fail("diff: the repository configures too many filters and protocols to switch off");
  // Any failure to read the configuration stops the diff the same way, so
  // an empty list is safe then.
  std::vector<std::string> names;
  const std::string& listed = run->out.bytes;
  for (size_t at = 0; at < listed.size();) {
    const size_t end = std::min(listed.find('\0', at), listed.size());
    if (end > at) names.push_back(listed.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// Makes the diff check start nothing the repository configures: no file
// system monitor, hook or pager, no filter the repository names and no
// transport for a lazy fetch (the table's row already leaves out external
// diffs, text conversion and submodules, whose own configuration is not
// read here). --config-env takes the name up to its last '=', so any filter
// name can be given.
Status harden_git_diff(platform::Command& diff, uint64_t seconds) {
  auto names = repository_program_settings(diff, seconds);
  if (!names) return fail(names.error());
  std::vector<std::string> args = {
      "--no-pager",          "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
      "protocol.allow=never"};
  std::vector<std::string> filters;
  for (const std::string& name : *names) {
    if (name.rfind("protocol.", 0) == 0) {
      args.push_back("--config-env=" + name + "=" + kNeverVariable);
      continue;
    }
    // filter.<driver>.<key>: the driver's name may hold dots of its own.
    const std::string filter = name.substr(0, name.rfind('.'));
    if (std::find(filters.begin(), filters.end(), filter) == filters.end()) {
      filters.push_back(filter);
      args.push_back("--config-env=" + filter + ".required=" + kFalseVariable);
    }
    if (!name.ends_with(".required"))
      args.push_back("--config-env=" + name + "=" + kEmptyValueVariable);
  }
  diff.args.insert(diff.args.begin(), args.begin(), args.end());
  diff.environment_changes.emplace_back(kEmptyValueVariable, "");
  diff.environment_changes.emplace_back(kNeverVariable, "never");
  diff.environment_changes.emplace_back(kFalseVariable, "false");
  return ok_status();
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
  if (check_name == "diff") {
    if (Status hardened = harden_git_diff(command, seconds); !hardened)
      return fail(hardened.error());
  }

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
