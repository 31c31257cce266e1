/*
 * Builds small seccomp programs from the names of a system call and an action and installs them on
 * the calling process, and separately moves the process into a mount or PID namespace of its own.
 * Names are first looked up in two tables, and an unknown one ends the request before anything is
 * changed. Filters and namespaces both outlast exec, so a caller sets them up and then becomes the
 * program under test.
 */
#include "qel/platform/testing/sandbox.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qel::platform::testing {
namespace {

// Its presence is all that counts: the default action of SIGSYS would end the process.
void emulate_nothing(int) {}

// Which call, and which use of it: its first argument tested against a
// bit (flags) or a value (an option).
struct Rule {
  unsigned number;
  enum class Test { kAny, kFlag, kValue } test = Test::kAny;
  unsigned argument = 0;
};

// In the narrowed rules the tested word is the call's first argument: clone's flags, prctl's
// option, rt_sigaction's signal, waitid's kind of ID. Flags need a bit test, since a clone sets
// several at once; the others are compared whole.
std::optional<Rule> rule_for(std::string_view name) {
  using Test = Rule::Test;
  if (name == "memfd_create") return Rule{SYS_memfd_create};
  if (name == "execveat") return Rule{SYS_execveat};
  if (name == "pidfd_open") return Rule{SYS_pidfd_open};
  if (name == "close_range") return Rule{SYS_close_range};
  if (name == "signalfd4") return Rule{SYS_signalfd4};
  if (name == "clone") return Rule{SYS_clone};
  if (name == "clone-pidfd") return Rule{SYS_clone, Test::kFlag, CLONE_PIDFD};
  if (name == "clone-parent-settid") return Rule{SYS_clone, Test::kFlag, CLONE_PARENT_SETTID};
  if (name == "subreaper") return Rule{SYS_prctl, Test::kValue, PR_SET_CHILD_SUBREAPER};
  if (name == "sigchld-handler") return Rule{SYS_rt_sigaction, Test::kValue, SIGCHLD};
  if (name == "waitid-pidfd") return Rule{SYS_waitid, Test::kValue, P_PIDFD};
  return std::nullopt;
}

std::optional<unsigned> verdict_for(std::string_view action) {
  if (action == "kill") return SECCOMP_RET_KILL_PROCESS;
  if (action == "trap") return SECCOMP_RET_TRAP;
  const std::pair<std::string_view, int> errors[] = {
      {"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN}};
  for (const auto& [name, code] : errors) {
    // The error number travels in the low 16 bits of the verdict, so EPERM adds 1 to
    // SECCOMP_RET_ERRNO.
    if (action == name) return SECCOMP_RET_ERRNO | static_cast<unsigned>(code);
  }
  return std::nullopt;
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel accepts an ID map in a single write, so a short write is a failure and is not
  // continued.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Unshares `flags`, in a user namespace of its own (this user as its root)
// when not root; empty, or what failed.
std::string unshare_as_root(int flags) {
  // Both IDs are read before unshare: in a new user namespace without maps they would read as the
  // overflow ID.
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (user != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (user == 0) return "";
  // Without privileges outside, gid_map can be written only after setgroups is denied. A user 1000
  // writes "0 1000 1": one ID, 0 inside, standing for 1000 outside.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(user) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(group) + " 1")) {
    return std::string("the user namespace's maps: ") + std::strerror(errno);
  }
  return "";
}

// Programs of a sanitized build read their options and check for leaks
// through /proc, and fail without it whatever they run.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_SANITIZED_BUILD
#endif
#endif
#ifdef QEL_SANITIZED_BUILD
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

std::string without_proc() {
  if (kSanitizedBuild) return "a sanitizer's runtime cannot run without /proc";
  if (std::string refused = unshare_as_root(CLONE_NEWNS); !refused.empty()) return refused;
  // The whole mount tree is made private first; otherwise the empty tmpfs over /proc could spread
  // to the namespace this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return "";
}

std::string in_pid_namespace() {
  if (std::string refused = unshare_as_root(CLONE_NEWPID); !refused.empty()) return refused;
  // Unsharing a PID namespace moves only later children into it, hence the fork. The child returns
  // to the caller as process 1 there; the parent stays here and exits with the child's status, or
  // 128 plus the signal, such as 137 for signal 9.
  const pid_t first = ::fork();
  if (first < 0) return std::string("fork: ") + std::strerror(errno);
  if (first == 0) return "";
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

std::string enter_host_set_up(std::string_view set_up) {
  if (set_up == "no-proc") return without_proc();
  if (set_up == "pid-namespace") return in_pid_namespace();
  return "no such set-up";
}

bool refuse_system_call(std::string_view system_call, std::string_view action) {
  const std::optional<Rule> rule = rule_for(system_call);
  const std::optional<unsigned> verdict = verdict_for(action);
  if (!rule || !verdict) return false;
  // The handler goes in before the filter, so the first trapped call already finds it.
  if (action == "trap") {
    struct sigaction handler {};
    handler.sa_handler = emulate_nothing;
    if (::sigaction(SIGSYS, &handler, nullptr) != 0) return false;
  }
  // The low word of the first argument, on a little-endian machine.
  constexpr unsigned kFirstArgument = offsetof(seccomp_data, args);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // The last two numbers of a jump say how many instructions to skip on a match and on a mismatch.
  // Here a mismatch skips the verdict and lands on the final allow.
  if (rule->test == Rule::Test::kAny) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule->number, 0, 1));
  } else {
    const unsigned short compare = rule->test == Rule::Test::kFlag ? BPF_JSET : BPF_JEQ;
    // Another call number skips 3 instructions (load, compare, verdict) to reach the allow; the
    // right call with another argument skips 1.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule->number, 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument));
    program.push_back(BPF_JUMP(BPF_JMP | compare | BPF_K, rule->argument, 0, 1));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, *verdict));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without no_new_privs the kernel takes a filter only from a process with CAP_SYS_ADMIN. The
  // setting cannot be undone, even if the filter is then refused.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace qel::platform::testing
