#include "test_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "qel/platform/fd.hpp"
#include "qel/platform/run.hpp"
#include "qel/platform/testing/sandbox.hpp"

namespace qel::platform::testing {
namespace {

std::string self_path() {
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) return std::string(path, static_cast<size_t>(length));
  // A host set-up without /proc: the path this program was started by,
  // which is absolute for a child of these tests.
  const auto* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started_as == nullptr || started_as[0] != '/') std::abort();
  return started_as;
}

void write_out(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::write(fd, text.data(), text.size());
    if (put <= 0) return;
    text.remove_prefix(static_cast<size_t>(put));
  }
}

void sleep_ms(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Forks a grandchild that keeps the inherited stdout open and sleeps; the
// grandchild's id goes to stdout as one line.
void fork_grandchild(long sleep) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(static_cast<unsigned>(sleep / 1000));
    ::_exit(0);
  }
  write_out(1, std::to_string(pid) + "\n");
}

// Starts a plain grandchild, one that leaves the group with setsid, and
// one that a short-lived middle process forks (a double fork), each sleeping
// 30 s, and with `stopped` a fourth that leaves the group and stops itself,
// which nothing but a kill ends; returns their ids as one line.
std::string start_escapees(bool stopped) {
  const pid_t plain = ::fork();
  if (plain == 0) {
    ::sleep(30);
    ::_exit(0);
  }
  const pid_t own_session = ::fork();
  if (own_session == 0) {
    ::setsid();
    ::sleep(30);
    ::_exit(0);
  }
  int ids[2];
  if (::pipe(ids) != 0) std::abort();
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t doubled = ::fork();
    if (doubled == 0) {
      ::sleep(30);
      ::_exit(0);
    }
    write_out(ids[1], std::to_string(doubled) + "\n");
    ::_exit(0);
  }
  ::close(ids[1]);
  char line[32] = {};
  if (::read(ids[0], line, sizeof line - 1) <= 0) std::abort();
  ::close(ids[0]);
  ::waitpid(middle, nullptr, 0);
  std::string line_out = std::to_string(plain) + " " + std::to_string(own_session) + " " +
                         std::to_string(std::atol(line));
  if (stopped) {
    const pid_t stopper = ::fork();
    if (stopper == 0) {
      ::setsid();
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    line_out += " " + std::to_string(stopper);
  }
  return line_out + "\n";
}

// The threads of this process, each of which counts against the process
// limit.
long own_task_count() {
  long count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

long highest_descriptor() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long highest = -1;
  while (dirent* entry = ::readdir(dir)) {
    const long fd = std::atol(entry->d_name);
    if (entry->d_name[0] != '.' && fd != ::dirfd(dir)) highest = std::max(highest, fd);
  }
  ::closedir(dir);
  return highest;
}

// Sets the descriptor limit to `limit`, the hard limit as it was.
bool lower_descriptor_limit(rlim_t limit, const rlimit& saved) {
  const rlimit lowered{limit, saved.rlim_max};
  return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

std::string line_of(const std::vector<long>& ids) {
  std::string line;
  for (long id : ids) line += (line.empty() ? "" : " ") + std::to_string(id);
  return line + "\n";
}

}  // namespace

// Modes:
//   exit N | signal N | sleep MS | echo | spew N | pwd | env NAME
//   ids: "pid pgid" | fds: the descriptors it holds, one per line
//   sigpipe-ignored: "1" or "0" | grandchild [then sleep MS]
//   parent-fds: the parent's descriptors above 2 as one line (" 3 7"),
//            once it holds none or after two seconds
//   close-stdin MS: closes its input, then sleeps
//   host MS: starts a sleeping child through the platform layer, prints its
//            id, then ends itself abruptly after MS
//   escapees MS [stopped]: starts the grandchildren of start_escapees,
//            prints their ids, then sleeps MS
//   escapees-host: starts "escapees 30000" through the platform layer,
//            passes its line on, then waits to be killed or, with "exit",
//            ends itself abruptly
//   fork-holder [SYSTEM-CALL ACTION]: (under a filter that refuses the
//            call, see sandbox.hpp) starts "escapees 30000" through the
//            platform layer, forks a copy of itself that holds every
//            descriptor it has, the job's included, and never execs; prints
//            the escapees' ids, the command's and the copy's, then waits to
//            be killed
//   sandboxed [SYSTEM-CALL ACTION]...: under the filters (see sandbox.hpp),
//            starts "escapees 30000 stopped" and prints the five ids; well past the
//            hand-over of its watch, prints "watched" (or "exited N"),
//            closes it, adds " left ID" for each that outlived that; then
//            runs "echo" with "hi" on its input and prints "echo " and what
//            came back, and "exit 3", and prints "code N", then
//            "supervisor holds" and what descriptors above 2 the supervisor
//            of a job still held at its command's start (it holds 300 more
//            meanwhile), then "no child left" (or "a child left", a
//            supervisor never reaped). A start that
//            fails prints "start failed: " and the error instead, and ends.
//   process-limit STEP: as another user when run as root, under a process
//            limit (RLIMIT_NPROC) that leaves room for no new process
//            ("supervisor") or for one ("command"), starts "exit 0" and
//            prints "started", or "start failed: " and the error; run as
//            any other user, the clone of that step fails with EAGAIN under
//            a filter instead (see sandbox.hpp)
//   descriptor-floor STREAMS [SYSTEM-CALL ACTION]...: under the filters,
//            holding only 0..2, for each descriptor
//            limit (RLIMIT_NOFILE) from 4 to 16, starts "exit 0" with all
//            three streams piped (with "one-pipe": its input from the null
//            device, its output piped, its errors to the null device); prints
//            "N: started" or "N: " and the error
//   descriptor-limit: holding 64 more descriptors, for each number of free
//            descriptors from 0 to 6, sets the descriptor limit (RLIMIT_NOFILE) so that just that
//            many are free and starts "exit 0" with all three streams
//            piped; prints "N: started" or "N: " and the error
int child_main(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string_view mode = argv[0];
  const long n = argc > 1 ? std::atol(argv[1]) : 0;
  if (mode == "exit") return static_cast<int>(n);
  if (mode == "signal") {
    ::signal(static_cast<int>(n), SIG_DFL);  // a sanitizer may handle SIGSEGV itself
    ::raise(static_cast<int>(n));
    return 2;
  }
  if (mode == "sleep") {
    sleep_ms(n);
    return 0;
  }
  if (mode == "echo") {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(0, buffer, sizeof buffer)) > 0) {
      write_out(1, std::string_view(buffer, static_cast<size_t>(got)));
    }
    return 0;
  }
  if (mode == "spew") {
    // Standard error first and in full: a parent that read one stream at a
    // time would block this child forever.
    write_out(2, std::string(static_cast<size_t>(n), 'e'));
    write_out(1, std::string(static_cast<size_t>(n), 'o'));
    return 0;
  }
  if (mode == "pwd") {
    char path[4096];
    if (::getcwd(path, sizeof path) == nullptr) return 3;
    write_out(1, path);
    return 0;
  }
  if (mode == "env") {
    const char* value = std::getenv(argv[1]);
    write_out(1, value == nullptr ? "<unset>" : value);
    return 0;
  }
  if (mode == "ids") {
    write_out(1, std::to_string(::getpid()) + " " + std::to_string(::getpgrp()));
    return 0;
  }
  if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      write_out(1, std::string(entry->d_name) + "\n");
    }
    ::closedir(dir);
    return 0;
  }
  if (mode == "parent-fds") {
    // The parent's id as /proc numbers it, which may be an outer PID
    // namespace's.
    long parent = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) parent = std::atol(line.c_str() + 5);
    }
    // The parent closes what it does not keep right after this child's
    // start, which may run first. Once the job has lasted a while its
    // supervisor becomes a program run from a memory file, which keeps its
    // socket and the host's pidfd at 3 and 4, nothing else of before, and
    // opens a signalfd at 5.
    const std::string parent_dir = "/proc/" + std::to_string(parent);
    std::string held;
    for (int look = 0; look < 200; ++look) {
      held.clear();
      std::error_code error;
      const bool own_program =
          std::filesystem::read_symlink(parent_dir + "/exe", error).string().starts_with("/memfd:");
      for (const auto& entry : std::filesystem::directory_iterator(parent_dir + "/fd", error)) {
        const long fd = std::atol(entry.path().filename().c_str());
        if (fd > (own_program ? 5 : 2)) held += " " + std::to_string(fd);
      }
      if (error) return 3;
      if (held.empty()) break;
      sleep_ms(10);
    }
    write_out(1, held + "\n");
    return 0;
  }
  if (mode == "sigpipe-ignored") {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    const bool ignored = current.sa_handler == SIG_IGN || sigismember(&mask, SIGPIPE) == 1;
    write_out(1, ignored ? "1" : "0");
    return 0;
  }
  if (mode == "grandchild") {
    fork_grandchild(30000);
    if (argc > 2) sleep_ms(std::atol(argv[2]));
    // A file made just before the exit, for a test that waits for the exit.
    if (argc > 3) std::ofstream(argv[3]) << "exiting\n";
    return 0;
  }
  if (mode == "close-stdin") {
    ::close(0);
    write_out(1, "closed\n");
    sleep_ms(n);
    return 0;
  }
  if (mode == "host") {
    Command sleeper = self_command({"sleep", "30000"});
    sleeper.stdout_to = OutputTo::kNullDevice;
    auto child = start(sleeper);
    if (!child) return 3;
    write_out(1, std::to_string(child->id()) + "\n");
    sleep_ms(n);
    ::_exit(0);  // no close(), no destructors: the host just ends
  }
  if (mode == "escapees") {
    write_out(1, start_escapees(argc > 2 && std::string_view(argv[2]) == "stopped"));
    sleep_ms(n);
    return 0;
  }
  if (mode == "escapees-host") {
    auto child = start(self_command({"escapees", "30000"}));
    if (!child) return 3;
    char line[128] = {};
    if (::read(child->stdout_pipe().get(), line, sizeof line - 1) <= 0) return 3;
    write_out(1, line);
    if (argc > 1 && std::string_view(argv[1]) == "exit") ::_exit(0);
    if (argc > 1 && std::string_view(argv[1]) == "exit-later") {
      sleep_ms(300);  // the job's supervisor has moved into a program of its own
      ::_exit(0);
    }
    sleep_ms(60000);
    return 0;
  }
  if (mode == "fork-holder") {
    if (argc >= 3 && !refuse_system_call(argv[1], argv[2])) return 4;
    auto child = start(self_command({"escapees", "30000"}));
    if (!child) return 3;
    std::vector<long> ids = ids_on_first_line(*child);
    const pid_t copy = ::fork();
    if (copy == 0) {
      for (;;) ::pause();
    }
    ids.push_back(child->id());
    ids.push_back(copy);
    write_out(1, line_of(ids));
    sleep_ms(60000);
    return 0;
  }
  if (mode == "sandboxed") {
    for (int i = 1; i + 1 < argc; i += 2) {
      if (!refuse_system_call(argv[i], argv[i + 1])) return 4;
    }
    // A table larger than what one look of the supervisor's way round
    // covers, where close_range is refused.
    std::vector<UniqueFd> held;
    for (int i = 0; i < 300; ++i) held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto child = start(self_command({"escapees", "30000", "stopped"}));
    if (!child) {
      write_out(1, "start failed: " + child.error() + "\n");
      return 0;
    }
    std::vector<long> ids = ids_on_first_line(*child);
    ids.push_back(child->id());
    write_out(1, line_of(ids));
    sleep_ms(300);
    auto waited = child->wait_for(std::chrono::milliseconds(0));
    std::string report = !waited               ? "wait failed: " + waited.error()
                         : waited->has_value() ? "exited " + std::to_string(**waited)
                                               : "watched";
    child->close();
    // Asked of the kernel, not of /proc, which a host set-up may lack or
    // number otherwise: once close() is back, all of it was reaped.
    for (long id : ids) {
      if (::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH) {
        report += " left " + std::to_string(id);
      }
    }
    write_out(1, report + "\n");
    Command echo = self_command({"echo"});
    echo.stdin_from = StdinFrom::kPipe;
    auto echoed = start(echo);
    if (!echoed) return 3;
    if (!write_all(echoed->stdin_pipe().get(), "hi")) return 3;
    echoed->stdin_pipe().reset();
    auto back = read_to_end(echoed->stdout_pipe().get());
    write_out(1, "echo " + (back ? *back : back.error()) + "\n");
    echoed->close();
    auto later = start(self_command({"exit", "3"}));
    if (!later) return 3;
    auto code = later->wait();
    write_out(1, code ? "code " + std::to_string(*code) + "\n" : "wait failed: " + code.error());
    later->close();
    Command parent_fds = self_command({"parent-fds"});
    auto listing = start(parent_fds);
    if (!listing) return 3;
    auto listed = run_to_exit(*listing, RunOptions{});
    write_out(1, "supervisor holds" + (listed ? listed->out.bytes : listed.error() + "\n"));
    // Each closed job's supervisor was reaped before its memory went back.
    write_out(1, has_no_children() ? "no child left\n" : "a child left\n");
    return 0;
  }
  if (mode == "process-limit") {
    const bool command_step = argc > 1 && std::string_view(argv[1]) == "command";
    if (::geteuid() == 0) {
      // Root's processes are never held to the limit: another user's are,
      // one that has no other process.
      if (::setresuid(54321, 54321, 54321) != 0) return 4;
      const rlim_t limit = static_cast<rlim_t>(own_task_count() + (command_step ? 1 : 0));
      const rlimit processes{limit, limit};
      if (::setrlimit(RLIMIT_NPROC, &processes) != 0) return 4;
    } else if (!refuse_system_call(command_step ? "clone-parent-settid" : "clone", "EAGAIN")) {
      // Any other user's count takes in all its processes, which other
      // tests start and end meanwhile: the clone fails as the limit makes
      // it fail.
      return 4;
    }
    auto child = start(self_command({"exit", "0"}));
    write_out(1, child ? std::string("started\n") : "start failed: " + child.error() + "\n");
    if (child) child->close();
    // No exit handlers: a leak check at exit needs a thread, which the
    // limit refuses.
    ::_exit(0);
  }
  if (mode == "descriptor-floor") {
    // Only the three standard streams, as a small host holds.
    for (long fd = highest_descriptor(); fd > 2; --fd) ::close(static_cast<int>(fd));
    for (int i = 2; i + 1 < argc; i += 2) {
      if (!refuse_system_call(argv[i], argv[i + 1])) return 4;
    }
    Command command = self_command({"exit", "0"});
    if (argc > 1 && std::string_view(argv[1]) == "one-pipe") {
      command.stderr_to = OutputTo::kNullDevice;
    } else {
      command.stdin_from = StdinFrom::kPipe;
    }
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return 4;
    for (rlim_t limit = 4; limit <= 16; ++limit) {
      if (!lower_descriptor_limit(limit, saved)) return 4;
      auto child = start(command);
      if (child) child->close();
      if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 4;
      write_out(1, std::to_string(limit) + ": " + (child ? std::string("started") : child.error()) +
                       "\n");
    }
    return 0;
  }
  if (mode == "descriptor-limit") {
    // A table as full as a host's, well past what a job's processes open
    // in theirs, and without gaps, whatever this process inherited.
    for (long fd = highest_descriptor(); fd > 2; --fd) ::close(static_cast<int>(fd));
    std::vector<UniqueFd> held;
    for (int i = 0; i < 64; ++i) held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Command command = self_command({"exit", "0"});
    command.stdin_from = StdinFrom::kPipe;
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return 4;
    for (int free_count = 0; free_count <= 6; ++free_count) {
      const rlim_t limit = static_cast<rlim_t>(open_descriptor_count() + free_count);
      if (highest_descriptor() >= static_cast<long>(limit) ||
          !lower_descriptor_limit(limit, saved)) {
        return 4;
      }
      auto child = start(command);
      // Restored first: writing the result may need a descriptor.
      if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 4;
      write_out(1, std::to_string(free_count) + ": " +
                       (child ? std::string("started") : child.error()) + "\n");
    }
    return 0;
  }
  return 2;
}

Command self_command(std::vector<std::string> args) {
  static const std::string path = self_path();
  Command command;
  command.program = path;
  command.args = {"--child"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

int open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

std::vector<long> own_children() {
  std::vector<long> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream listed(task.path() / "children");
    for (long id; listed >> id;) children.push_back(id);
  }
  return children;
}

bool has_no_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.size() < close_paren + 3 ||
         line[close_paren + 2] == 'Z' || line[close_paren + 2] == 'X';
}

std::vector<long> ids_on_first_line(Child& child) {
  char line[128] = {};
  if (::read(child.stdout_pipe().get(), line, sizeof line - 1) <= 0) return {};
  std::vector<long> ids;
  char* at = line;
  for (long id; (id = std::strtol(at, &at, 10)) > 0;) ids.push_back(id);
  return ids;
}

bool eventually_ended(long pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_ended(pid)) return true;
    sleep_ms(10);
  }
  return false;
}

}  // namespace qel::platform::testing
