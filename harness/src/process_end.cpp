// The report of a plug-in that ends the harness's process: exit() from one
// of its entries or threads, or a fatal signal. It runs while the process
// is going, so it writes with write(2) from what was kept beforehand; the
// signal handler touches nothing a signal may have left half-changed.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "inside_entry.hpp"
#include "qel/harness/host.hpp"

namespace qel::harness {
namespace detail {
namespace {

thread_local const InsideEntry* t_inside = nullptr;

// Plug-in paths opened so far, copied once and never freed.
constexpr size_t kKeptPaths = 64;
std::atomic<const char*> g_paths[kKeptPaths];
std::atomic<size_t> g_path_count{0};

std::atomic<bool> g_watching{false};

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

void put_entry(const InsideEntry& inside) {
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
    put(" inside ");
    put_entry(*entered);
    return;
  }
  put(std::min(g_path_count.load(), kKeptPaths) == 1 ? "plug-in " : "one of the plug-ins ");
  put_opened_plugins();
  put(" from a thread of its own");
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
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

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  if (g_watching.exchange(false)) {
    const InsideEntry* inside = t_inside;
    put("qel-harness: ");
    if (inside != nullptr && inside->plugin != nullptr) {
      put("plug-in ");
      put(*inside->plugin);
      put(" crashed with ");
      put(signal_name(signal));
      put(" inside ");
      put_entry(*inside);
    } else if (inside != nullptr) {
      put("the harness crashed with ");
      put(signal_name(signal));
      put(" in its host function ");
      put(inside->entry);
      put(", called by ");
      put_plugin_and_entry(plugin_frame(inside));
    } else {
      // The harness's own threads crash here too: no plug-in is blamed.
      put("the process crashed with ");
      put(signal_name(signal));
      put(" outside any plug-in entry (plug-ins opened: ");
      put_opened_plugins();
      put(")");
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
  if (!g_watching.exchange(false)) return;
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
    put(" inside ");
    put_entry(*entered);
  } else {
    put(" from a thread of its own");
  }
  put("; a plug-in must not end its host's process\n");
  ::_exit(1);
}

}  // namespace

InsideEntry::InsideEntry(const std::string& plugin_path, const char* what, const std::string* of)
    : plugin(&plugin_path), entry(what), subject(of), outer(t_inside) {
  t_inside = this;
}

InsideEntry::InsideEntry(const char* function)
    : plugin(nullptr), entry(function), subject(nullptr), outer(t_inside) {
  t_inside = this;
}

InsideEntry::~InsideEntry() {
  t_inside = outer;
}

const InsideEntry* current_entry() {
  return t_inside;
}

void note_opened_plugin(const std::string& path) {
  const size_t count = g_path_count.load();
  for (size_t i = 0; i < std::min(count, kKeptPaths); ++i) {
    const char* kept = g_paths[i].load();
    if (kept != nullptr && path == kept) return;
  }
  const size_t at = g_path_count.fetch_add(1);
  if (at < kKeptPaths) g_paths[at].store(strdup(path.c_str()));
}

}  // namespace detail

void report_plugin_process_end() {
  static const bool installed = [] {
    on_exit(detail::on_process_exit, nullptr);
    struct sigaction action {};
    action.sa_sigaction = detail::on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof detail::kFatalSignals / sizeof detail::kFatalSignals[0]; ++i)
      sigaction(detail::kFatalSignals[i], &action, &detail::g_previous[i]);
    return true;
  }();
  (void)installed;
  detail::g_watching = true;
}

void end_plugin_process_watch() {
  detail::g_watching = false;
}

}  // namespace qel::harness
