// The report of a plug-in that ends the harness's process: exit() from one
// of its entries or threads, or a fatal signal. It runs while the process
// is going, so it writes with write(2) from what was kept beforehand; the
// signal handler touches nothing a signal may have left half-changed.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "inside_entry.hpp"
#include "qel/harness/host.hpp"

namespace qel::harness {
namespace detail {
namespace {

thread_local const InsideEntry* t_inside = nullptr;

// Plug-in paths opened so far, copied once and never freed, with the
// addresses their code was loaded at.
constexpr size_t kKeptPaths = 64;
std::atomic<const char*> g_paths[kKeptPaths];
std::atomic<uintptr_t> g_code_low[kKeptPaths];
std::atomic<uintptr_t> g_code_high[kKeptPaths];
std::atomic<size_t> g_path_count{0};

std::atomic<bool> g_watching_exit{false};
std::atomic<bool> g_watching_crash{false};
// The run is over: what crashes now crashes in the process's exit (a
// plug-in's global destructors).
std::atomic<bool> g_run_over{false};

// The calling thread's alternate signal stack, without which a crash from
// a stack overflow has no stack to be reported on, and the lowest address of
// its own stack, near which such a crash faults.
constexpr size_t kAlternateStackSize = 64 * 1024;
struct AlternateStack {
  void* base = nullptr;
  ~AlternateStack() {
    if (base == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == base) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(base, kAlternateStackSize);
  }
};
thread_local AlternateStack t_alternate;
thread_local bool t_alternate_tried = false;
// Trivial, so a crash in the process's exit still reads it after the
// thread's own destructors ran.
thread_local uintptr_t t_stack_low = 0;

void ensure_alternate_stack() {
  if (t_alternate_tried) return;
  t_alternate_tried = true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0)
      t_stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attributes);
  }
  // A thread that has one of its own (a plug-in's) keeps it.
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* base = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  stack_t alternate{};
  alternate.ss_sp = base;
  alternate.ss_size = kAlternateStackSize;
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(base, kAlternateStackSize);
    return;
  }
  t_alternate.base = base;
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void put(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, size);
    if (written <= 0) return;
    text += written;
    size -= static_cast<size_t>(written);
  }
}
void put(const char* text) {
  put(text, strlen(text));
}
void put(const std::string& text) {
  put(text.data(), text.size());
}

void put_number(long value) {
  char digits[24];
  size_t at = sizeof digits;
  const bool negative = value < 0;
  unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    digits[--at] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) digits[--at] = '-';
  put(digits + at, sizeof digits - at);
}

void put_opened_plugins() {
  const size_t count = std::min(g_path_count.load(), kKeptPaths);
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) put(", ");
    const char* path = g_paths[i].load();
    put(path != nullptr ? path : "?");
  }
  if (count == 0) put("none");
}

// " inside ENTRY", or " while it was loaded".
void put_where(const InsideEntry& inside) {
  if (inside.entry == kWhileLoaded) {
    put(" ");
    put(kWhileLoaded);
    return;
  }
  put(" inside ");
  put(inside.entry);
  if (inside.subject != nullptr) {
    put(" ");
    put(*inside.subject);
  }
}

// The innermost plug-in entry at or around `frame`, or null.
const InsideEntry* plugin_frame(const InsideEntry* frame) {
  while (frame != nullptr && frame->plugin == nullptr) frame = frame->outer;
  return frame;
}

// "plug-in P inside ENTRY", or what is known of a plug-in's own thread.
void put_plugin_and_entry(const InsideEntry* entered) {
  if (entered != nullptr) {
    put("plug-in ");
    put(*entered->plugin);
    put_where(*entered);
    return;
  }
  put(std::min(g_path_count.load(), kKeptPaths) == 1 ? "plug-in " : "one of the plug-ins ");
  put_opened_plugins();
  put(" from a thread of its own");
}

// A fault just below the thread's stack, where the stack would have grown.
bool stack_overflow(const siginfo_t* info) {
  const uintptr_t low = t_stack_low;
  if (info == nullptr || low == 0) return false;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  return address < low + 64 * 1024 && address + 1024 * 1024 >= low;
}

const char* signal_name(int signal, const siginfo_t* info) {
  switch (signal) {
    case SIGSEGV:
      if (stack_overflow(info)) return "SIGSEGV (stack overflow)";
      return "SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGFPE:
      return "SIGFPE (arithmetic fault)";
    default:
      return "SIGABRT (abort)";
  }
}

uintptr_t program_counter(const void* context) {
  if (context == nullptr) return 0;
  const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(user->uc_mcontext.pc);
#else
  (void)user;
  return 0;
#endif
}

// The opened plug-in whose code holds `address`, or null.
const char* plugin_at(uintptr_t address) {
  const size_t count = std::min(g_path_count.load(), kKeptPaths);
  for (size_t i = 0; address != 0 && i < count; ++i)
    if (address >= g_code_low[i].load() && address < g_code_high[i].load()) return g_paths[i];
  return nullptr;
}

// "the process crashed with SIGNAL WHERE (plug-ins opened: ...)": no plug-in
// is blamed (the harness's own threads crash too).
void put_unblamed_crash(int signal, const siginfo_t* info, const char* where) {
  put("the process crashed with ");
  put(signal_name(signal, info));
  put(where);
  put(" (plug-ins opened: ");
  put_opened_plugins();
  put(")");
}

void put_plugin_crash(const char* plugin, int signal, const siginfo_t* info) {
  put("plug-in ");
  put(plugin);
  put(" crashed with ");
  put(signal_name(signal, info));
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  if (g_watching_crash.exchange(false)) {
    const InsideEntry* inside = t_inside;
    put("qel-harness: ");
    if (inside != nullptr && inside->plugin != nullptr) {
      put_plugin_crash(inside->plugin->c_str(), signal, info);
      put_where(*inside);
    } else if (inside != nullptr) {
      put("the harness crashed with ");
      put(signal_name(signal, info));
      put(" in its host function ");
      put(inside->entry);
      put(", called by ");
      put_plugin_and_entry(plugin_frame(inside));
    } else if (!g_run_over.load()) {
      put_unblamed_crash(signal, info, " outside any plug-in entry");
    } else if (const char* plugin = plugin_at(program_counter(context))) {
      put_plugin_crash(plugin, signal, info);
      put(" after the run, while the process exited (in its global destructors)");
    } else {
      put_unblamed_crash(signal, info, " after the run, while it exited");
    }
    put("\n");
  }
  // The previous handling takes over: a fault comes again as its
  // instruction runs again, a signal that was sent is sent again.
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    if (kFatalSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

// exit() of a plug-in, whatever its code, ends the run as a failure. The
// harness itself never calls exit() during a run, so one outside an entry
// came from a plug-in's own thread.
void on_process_exit(int status, void*) {
  if (!g_watching_exit.exchange(false)) return;
  // What the run wrote goes out first, unless another thread is writing.
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  put("qel-harness: ");
  const InsideEntry* entered = plugin_frame(t_inside);
  if (entered != nullptr) {
    put("plug-in ");
    put(*entered->plugin);
  } else {
    put(std::min(g_path_count.load(), kKeptPaths) == 1 ? "plug-in " : "one of the plug-ins ");
    put_opened_plugins();
  }
  put(" ended the process with exit(");
  put_number(status);
  put(")");
  if (entered != nullptr) {
    put_where(*entered);
  } else {
    put(" from a thread of its own");
  }
  put("; a plug-in must not end its host's process\n");
  ::_exit(1);
}

}  // namespace

InsideEntry::InsideEntry(const std::string& plugin_path, const char* what, const std::string* of)
    : plugin(&plugin_path), entry(what), subject(of), outer(t_inside) {
  ensure_alternate_stack();
  t_inside = this;
}

InsideEntry::InsideEntry(const char* function)
    : plugin(nullptr), entry(function), subject(nullptr), outer(t_inside) {
  ensure_alternate_stack();
  t_inside = this;
}

InsideEntry::~InsideEntry() {
  t_inside = outer;
}

const InsideEntry* current_entry() {
  return t_inside;
}

namespace {

struct CodeRange {
  uintptr_t bias = 0;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
};

int find_code_range(dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<CodeRange*>(data);
  if (info->dlpi_addr != range->bias) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    range->low = std::min<uintptr_t>(range->low, info->dlpi_addr + segment.p_vaddr);
    range->high =
        std::max<uintptr_t>(range->high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
  }
  return 1;
}

// Where the library's segments were loaded; an empty range when unknown.
CodeRange code_range(void* library) {
  CodeRange range;
  link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    return CodeRange{0, 0, 0};
  range.bias = map->l_addr;
  if (dl_iterate_phdr(find_code_range, &range) == 0 || range.high == 0) return CodeRange{0, 0, 0};
  return range;
}

}  // namespace

void note_opened_plugin(const std::string& path, void* library) {
  const size_t count = g_path_count.load();
  for (size_t i = 0; i < std::min(count, kKeptPaths); ++i) {
    const char* kept = g_paths[i].load();
    if (kept != nullptr && path == kept) return;
  }
  const CodeRange range = code_range(library);
  const size_t at = g_path_count.fetch_add(1);
  if (at >= kKeptPaths) return;
  g_code_low[at].store(range.low);
  g_code_high[at].store(range.high);
  g_paths[at].store(strdup(path.c_str()));
}

}  // namespace detail

void report_plugin_process_end() {
  static const bool installed = [] {
    on_exit(detail::on_process_exit, nullptr);
    struct sigaction action {};
    action.sa_sigaction = detail::on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof detail::kFatalSignals / sizeof detail::kFatalSignals[0]; ++i)
      sigaction(detail::kFatalSignals[i], &action, &detail::g_previous[i]);
    return true;
  }();
  (void)installed;
  detail::ensure_alternate_stack();
  detail::g_run_over = false;
  detail::g_watching_exit = true;
  detail::g_watching_crash = true;
}

void end_plugin_process_watch() {
  detail::g_watching_exit = false;
  detail::g_run_over = true;
}

}  // namespace qel::harness
