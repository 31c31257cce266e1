#include "lockdown.hpp"

// The filter is written by hand against the kernel's own headers: the
// dependency list has no seccomp library, and twenty rules do not need one.
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace qel::codemode::program {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the engine's system call filter knows x86-64 and AArch64 only"
#endif

constexpr uint32_t kNumber = offsetof(seccomp_data, nr);
constexpr uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
constexpr uint32_t kArch = offsetof(seccomp_data, arch);
// The low word of argument `i` (little endian).
constexpr uint32_t argument(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

class Filter {
 public:
  void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void answer(uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
  // Every call of another architecture is refused outright: its numbers
  // mean other calls.
  void check_architecture() {
    load(kArch);
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
    answer(SECCOMP_RET_KILL_PROCESS);
  }
  // `action` for the call, whatever its arguments.
  void on_call(long number, uint32_t action) {
    load(kNumber);
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    answer(action);
  }
  void allow(long number) { on_call(number, SECCOMP_RET_ALLOW); }
  // The call only when argument `index` is `value`; killed otherwise.
  void allow_when(long number, int index, uint32_t value) {
    allow_when_one_of(number, index, {value});
  }
  // The call only when argument `index` is one of `values`.
  void allow_when_one_of(long number, int index, std::initializer_list<uint32_t> values) {
    const auto count = static_cast<__u8>(values.size());
    load(kNumber);
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0,
                 static_cast<__u8>(count + 3)));
    load(argument(index));
    __u8 to_allow = count;
    for (uint32_t value : values) add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, to_allow--, 0));
    answer(SECCOMP_RET_KILL_PROCESS);
    answer(SECCOMP_RET_ALLOW);
  }
  // The call only when argument `index` holds none of `bits`; killed
  // otherwise.
  void allow_without(long number, int index, uint32_t bits) {
    load(kNumber);
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 4));
    load(argument(index));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    answer(SECCOMP_RET_KILL_PROCESS);
    answer(SECCOMP_RET_ALLOW);
  }
  // The call only when arguments 0 and 1 are `first` and `second`.
  void allow_when_both(long number, uint32_t first, uint32_t second) {
    load(kNumber);
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 6));
    load(argument(0));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 0, 3));
    load(argument(1));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, second, 0, 1));
    answer(SECCOMP_RET_ALLOW);
    answer(SECCOMP_RET_KILL_PROCESS);
  }
  std::vector<sock_filter>& program() { return program_; }

 private:
  void add(sock_filter instruction) { program_.push_back(instruction); }
  std::vector<sock_filter> program_;
};

// Memory that is never executable, and the futex its threads wait on.
void allow_memory_and_futex(Filter& filter) {
  filter.allow_without(SYS_mmap, 2, PROT_EXEC);
  filter.allow_without(SYS_mprotect, 2, PROT_EXEC);
  filter.allow(SYS_munmap);
  filter.allow(SYS_mremap);
  filter.allow(SYS_brk);
  filter.allow(SYS_madvise);
  filter.allow(SYS_futex);
}

// Everything the engine does once the script may run: exchange frames on
// its two pipe ends, manage memory that is never executable, wait in its
// interrupt and channel threads, read clocks and sleep, and end. Its
// threads are all started before, so it makes neither a thread nor a
// process (nor, with them, a namespace).
std::vector<sock_filter> engine_filter() {
  Filter filter;
  filter.check_architecture();
  filter.allow_when(SYS_read, 0, 0);
  filter.allow_when(SYS_write, 0, 1);
  allow_memory_and_futex(filter);
  // The cancel watch waits for its input to become readable.
#ifdef SYS_poll
  filter.allow(SYS_poll);
#endif
  filter.allow(SYS_ppoll);
  filter.allow(SYS_clock_gettime);
  filter.allow(SYS_gettimeofday);
  filter.allow(SYS_clock_nanosleep);
  // How the kernel resumes a timed wait or sleep that a stop signal broke.
  filter.allow(SYS_restart_syscall);
  // A thread started before the filter may only now run the C library's
  // start of it, which registers the thread's own areas with the kernel.
  filter.allow(SYS_set_robust_list);
  filter.allow(SYS_rseq);
  filter.allow(SYS_rt_sigaction);
  filter.allow(SYS_rt_sigprocmask);
  filter.allow(SYS_rt_sigreturn);
  // Its own CPU limit only, lowered to the run's once the start frame is
  // read (the filter cannot see the new value; a raise past the hard limit
  // needs a privilege the engine is not meant to hold).
  filter.allow_when_both(SYS_prlimit64, 0, RLIMIT_CPU);
  filter.allow(SYS_exit);
  filter.allow(SYS_exit_group);
  filter.answer(SECCOMP_RET_KILL_PROCESS);
  return std::move(filter.program());
}

// Everything the engine server does once its set-up is done: wait for its
// sockets and its children's ends, hand out and end engine processes, fork
// the next one, and what that copy does up to its own, stricter filter
// (which then stacks on this one). Nothing here opens, binds, connects,
// runs a program or makes a namespace.
std::vector<sock_filter> server_filter() {
  Filter filter;
  filter.check_architecture();
  // The loop: its control socket, signal descriptor and runs' sockets.
#ifdef SYS_poll
  filter.allow(SYS_poll);
#endif
  filter.allow(SYS_ppoll);
  filter.allow(SYS_read);
  filter.allow(SYS_write);
  filter.allow(SYS_recvmsg);
  filter.allow(SYS_sendmsg);
  filter.allow(SYS_close);
  // A run's two socket pairs, local ones only.
  filter.allow_when(SYS_socketpair, 0, AF_UNIX);
  // Forking the next engine process (and, in it, the run's threads); no
  // new namespace. clone3 hides its flags from the filter, and the C
  // library falls back to clone when the kernel answers that it has none.
  filter.allow_without(SYS_clone, 0, kNewNamespaces);
  filter.on_call(SYS_clone3, SECCOMP_RET_ERRNO | ENOSYS);
  filter.allow(SYS_getpid);
  filter.allow(SYS_wait4);
  // Its children are only ever killed outright, through the descriptors
  // their fork gave it: a process id (or -1, or a group) could name any
  // process, and nothing here can open a descriptor for another.
  filter.allow_when(SYS_pidfd_send_signal, 1, SIGKILL);
  // The copy, up to its own filter: dying with the server, its channel on
  // 0 and 1, its limits, no new privileges, and the filter itself.
  filter.allow(SYS_getppid);
  filter.allow_when_one_of(SYS_prctl, 0, {PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS});
#ifdef SYS_dup2
  filter.allow(SYS_dup2);
#endif
  filter.allow(SYS_dup3);
  filter.allow(SYS_close_range);
  filter.allow_when(SYS_prlimit64, 0, 0);
  filter.allow(SYS_seccomp);
  // Memory that is never executable, threads, clocks, signals and the end,
  // for the server and for the engine its copies become.
  allow_memory_and_futex(filter);
  filter.allow(SYS_set_robust_list);
  filter.allow(SYS_rseq);
  filter.allow(SYS_clock_gettime);
  filter.allow(SYS_gettimeofday);
  filter.allow(SYS_clock_nanosleep);
  // How the kernel resumes a timed wait or sleep that a stop signal broke.
  filter.allow(SYS_restart_syscall);
  filter.allow(SYS_rt_sigaction);
  filter.allow(SYS_rt_sigprocmask);
  filter.allow(SYS_rt_sigreturn);
  filter.allow(SYS_exit);
  filter.allow(SYS_exit_group);
  filter.answer(SECCOMP_RET_KILL_PROCESS);
  return std::move(filter.program());
}

// On every thread of the process (each gets no new privileges with it).
Status install(std::vector<sock_filter> instructions) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("no new privileges", std::strerror(errno));
  }
  sock_fprog program{static_cast<unsigned short>(instructions.size()), instructions.data()};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    return fail("system call filter", std::strerror(errno));
  }
  return ok_status();
}

// Every capability the host passed on, from every set: the bounding set
// first, since dropping from it takes a capability the last step drops.
Status drop_capabilities() {
  for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    // Without the right to drop it, the process holds none it could use
    // it for: no program is ever run, and no new privileges are set.
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EPERM) {
      return fail("capability bounding set", std::strerror(errno));
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return fail("ambient capabilities", std::strerror(errno));
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) {
    return fail("capabilities", std::strerror(errno));
  }
  return ok_status();
}

Status limit(int resource, uint64_t value, const char* step) {
  const rlimit bound{value, value};
  if (setrlimit(resource, &bound) != 0) return fail(step, std::strerror(errno));
  return ok_status();
}

}  // namespace

Status lock_down(uint64_t cpu_seconds) {
  if (auto done = limit(RLIMIT_AS, kAddressSpaceBytes, "address space limit"); !done) return done;
  if (auto done = limit(RLIMIT_CPU, cpu_seconds, "CPU time limit"); !done) return done;
  // Only the two pipe ends, at 0 and 1, may be held.
  if (auto done = limit(RLIMIT_NOFILE, 2, "descriptor limit"); !done) return done;
  if (auto done = limit(RLIMIT_CORE, 0, "core file limit"); !done) return done;
  if (auto done = limit(RLIMIT_FSIZE, 0, "file size limit"); !done) return done;
  return install(engine_filter());
}

Status leave_host() {
  if (auto dropped = drop_capabilities(); !dropped) return dropped;
  if (::chdir("/") != 0) return fail("working directory", std::strerror(errno));
  return ok_status();
}

Status lock_down_server() {
  return install(server_filter());
}

Status lower_cpu_limit(uint64_t cpu_seconds) {
  const rlimit bound{cpu_seconds, cpu_seconds};
  if (syscall(SYS_prlimit64, 0, RLIMIT_CPU, &bound, nullptr) != 0) {
    return fail("CPU time limit", std::strerror(errno));
  }
  return ok_status();
}

}  // namespace qel::codemode::program
