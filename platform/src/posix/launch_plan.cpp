/*
 * Turns a Command into a LaunchPlan and lends it out as a ChildView of plain pointers. The order
 * matters: texts are checked for NUL bytes first, then the environment is built, because its PATH
 * decides where the program is searched for. The pointer arrays come last, once the strings they
 * point into no longer change.
 */
#include "launch_plan.hpp"

#include <algorithm>
#include <cerrno>

#include "program_search.hpp"

extern char** environ;

namespace qel::platform::posix {
namespace {

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool valid_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

// Each change first drops the entries of that name, then appends the new one, so a change without
// a value unsets the variable. The prefix includes the "=": a change to PATH removes "PATH=/bin"
// but keeps "PATHS=x".
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  if (!command.clear_environment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : command.environment_changes) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

// The result may point into `environment`, so it must not outlive it. An entry "PATH=" gives an
// empty path, not the default.
std::string_view search_path_of(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return kDefaultSearchPath;
}

// The descriptor a path of the form /proc/self/fd/N names, above 0..2, or
// kNoFd.
NativeFd named_descriptor(std::string_view path) {
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  // At most nine digits are accepted, so the largest number, 999999999, fits in an int and the sum
  // below cannot overflow.
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size() ||
      path.size() > kPrefix.size() + 9) {
    return kNoFd;
  }
  NativeFd fd = 0;
  for (const char c : path.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return kNoFd;
    // For "12": 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
    fd = fd * 10 + (c - '0');
  }
  return fd > 2 ? fd : kNoFd;
}

// Two texts give three pointers, the last one null as execve needs. Adding to or changing `texts`
// afterwards may leave them dangling; moving the whole vector does not, since its strings stay
// where they are.
std::vector<char*> pointers_into(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Result<LaunchPlan> plan_launch(const Command& command) {
  if (has_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), has_nul) ||
      (command.working_directory && has_nul(*command.working_directory))) {
    return fail("the command contains a NUL byte");
  }
  for (const auto& change : command.environment_changes) {
    if (!valid_variable_name(change.first) || (change.second && has_nul(*change.second))) {
      return fail("invalid environment variable name or value");
    }
  }
  LaunchPlan plan;
  plan.environment_storage = child_environment(command);
  auto executable = find_program(command.program, search_path_of(plan.environment_storage),
                                 command.working_directory);
  if (!executable) return std::move(executable).take_error();
  plan.executable = std::move(*executable);
  plan.program_fd = named_descriptor(plan.executable);
  plan.argument_storage.reserve(command.args.size() + 1);
  // The command sees the name as it was given as argv[0], not the path that the search found.
  plan.argument_storage.push_back(command.program);
  plan.argument_storage.insert(plan.argument_storage.end(), command.args.begin(),
                               command.args.end());
  plan.argv = pointers_into(plan.argument_storage);

  plan.envp = pointers_into(plan.environment_storage);
  plan.working_directory = command.working_directory;
  const auto output = [](OutputTo to) {
    switch (to) {
      case OutputTo::kPipe:
        return StreamKind::kPipe;
      case OutputTo::kNullDevice:
        return StreamKind::kNull;
      case OutputTo::kInherit:
        break;
    }
    return StreamKind::kInherit;
  };
  switch (command.stdin_from) {
    case StdinFrom::kNullDevice:
      plan.streams[0] = StreamKind::kNull;
      break;
    case StdinFrom::kPipe:
      plan.streams[0] = StreamKind::kPipe;
      break;
    case StdinFrom::kSocket:
      plan.streams[0] = StreamKind::kSocket;
      break;
    case StdinFrom::kStreamSocket:
      plan.streams[0] = StreamKind::kStreamSocket;
      break;
    case StdinFrom::kInherit:
      break;
  }
  plan.streams[1] = output(command.stdout_to);
  plan.streams[2] = output(command.stderr_to);
  return plan;
}

// The executable and directory pointers lead into strings held by the plan itself, where a short
// text lies inside the object, so a move of the plan would invalidate them.
ChildView LaunchPlan::view() {
  ChildView view;
  view.executable = executable.c_str();
  view.argv = argv.data();
  view.envp = envp.data();
  view.working_directory = working_directory ? working_directory->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) view.streams[i] = streams[i];
  view.program_fd = program_fd;
  return view;
}

}  // namespace qel::platform::posix
