/*
 * Drives the registration wrappers against fake host tables. The recording slots write what they
 * receive into the shared g_seen and answer fixed numbers, so a test makes one call and reads
 * g_seen before the next call overwrites it. Only the call count carries over, across tests as
 * well. Other tables leave their slots null or fill them with refusing functions, which separates
 * a missing slot (nullopt) from a refusal (kRegisterRefused).
 */
#include "qel/sdk/registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {
namespace {

// A host table whose registration slots record what they were given. The
// records are kept as the host may keep them: pointers, not copies.
struct Seen {
  abi::HostStr name{};
  abi::HostStr description{};
  uint32_t kind = 0;
  void* user = nullptr;
  abi::QelFreeFn free_fn = nullptr;
  // Each recording slot adds one to the old count while it replaces the rest of the record.
  int calls = 0;
} g_seen;

// Builds the string from pointer and length, so the bytes are read at the time of the check, not
// when the slot was called.
std::string text_of(const abi::HostStr& text) {
  return std::string(text.ptr, text.len);
}

extern "C" uint32_t seen_command(const abi::HostStr* name, const abi::HostStr* description,
                                 abi::QelCommandHandler) noexcept {
  // Copies the two pointer and length records but not the bytes behind them: a wrapper that passed
  // short-lived text is caught when text_of reads it later.
  g_seen = {*name, *description, 0, nullptr, nullptr, g_seen.calls + 1};
  // The slots answer different numbers, so a status taken from the wrong slot would show.
  return 4;
}
extern "C" uint32_t seen_shortcut(const abi::HostStr* key,
                                  const abi::HostStr* description) noexcept {
  g_seen = {*key, *description, 0, nullptr, nullptr, g_seen.calls + 1};
  return 0;
}
extern "C" uint32_t seen_flag(const abi::HostStr* name, const abi::HostStr* description) noexcept {
  g_seen = {*name, *description, 0, nullptr, nullptr, g_seen.calls + 1};
  return 9;
}
extern "C" uint32_t seen_subscribe(uint32_t kind, abi::QelEventHandler, void* user) noexcept {
  g_seen = {{}, {}, kind, user, nullptr, g_seen.calls + 1};
  return 2;
}
extern "C" uint32_t seen_hook(abi::QelPromptHookHandler, abi::QelFreeFn free_fn,
                              void* ctx) noexcept {
  // The hook's ctx goes into the same user field that seen_subscribe fills.
  g_seen = {{}, {}, 0, ctx, free_fn, g_seen.calls + 1};
  return 0;
}
extern "C" uint32_t refusing_subscribe(uint32_t, abi::QelEventHandler, void*) noexcept {
  return abi::kRegisterRefused;
}
extern "C" uint32_t refusing_command(const abi::HostStr*, const abi::HostStr*,
                                     abi::QelCommandHandler) noexcept {
  return abi::kRegisterRefused;
}
extern "C" uint32_t any_command(const abi::HostStr*, abi::HostStr*, void*) noexcept {
  return 0;
}
extern "C" uint32_t any_event(const abi::HostEvent*, void*) noexcept {
  return 0;
}
extern "C" uint32_t any_hook(const abi::HostStr*, abi::HostStr*) noexcept {
  return 0;
}

// Slots not set here stay null from the value initialisation.
abi::ToolHostTable recording_table() {
  abi::ToolHostTable table{};
  table.register_command = seen_command;
  table.register_shortcut = seen_shortcut;
  table.register_flag = seen_flag;
  table.subscribe = seen_subscribe;
  table.register_prompt_hook = seen_hook;
  return table;
}

TEST(Registration, PassesItsArgumentsAndTheHostStatus) {
  const abi::ToolHostTable table = recording_table();
  // A marker that is compared but never dereferenced.
  void* const user = reinterpret_cast<void*>(0x5);

  EXPECT_EQ(register_command(&table, "todos", "Show todos", any_command), 4u);
  EXPECT_EQ(text_of(g_seen.name), "todos");
  EXPECT_EQ(text_of(g_seen.description), "Show todos");
  EXPECT_EQ(register_shortcut(&table, "f8", "Toggle runtime monitor (F8)"), 0u);
  EXPECT_EQ(text_of(g_seen.name), "f8");
  register_flag(&table, "bypass", "Skip the gate");
  EXPECT_EQ(text_of(g_seen.name), "bypass");
  EXPECT_EQ(subscribe(&table, abi::EventKind::ToolCall, any_event, user), 2u);
  // ToolCall must reach the host as the number 29.
  EXPECT_EQ(g_seen.kind, 29u);
  EXPECT_EQ(g_seen.user, user);
  register_prompt_hook(&table, any_hook, user);
  // The caller passes no free function: the wrapper itself must supply free_result.
  EXPECT_EQ(g_seen.free_fn, &free_result);
  EXPECT_EQ(g_seen.user, user);
  // One call for each of the five wrappers above. The count is not reset, so 5 needs this test to
  // be the first in the process to use the recording slots.
  EXPECT_EQ(g_seen.calls, 5);
}

// The host may keep the name and description records it was given; they must
// stay readable after the caller's own strings are gone.
TEST(Registration, KeptNamesOutliveTheCallersStrings) {
  const abi::ToolHostTable table = recording_table();
  using Register = void (*)(const abi::ToolHostTable&, const std::string&, const std::string&);
  // The lambdas capture nothing, so they convert to plain function pointers and one loop can run
  // all three wrappers.
  const Register registrations[] = {
      [](const abi::ToolHostTable& t, const std::string& n, const std::string& d) {
        (void)register_command(&t, n, d, any_command);
      },
      [](const abi::ToolHostTable& t, const std::string& n, const std::string& d) {
        (void)register_shortcut(&t, n, d);
      },
      [](const abi::ToolHostTable& t, const std::string& n, const std::string& d) {
        register_flag(&t, n, d);
      },
  };
  for (const Register registration : registrations) {
    {
      // Long enough to live on the heap, so a dangling view would read freed
      // memory rather than a stack slot.
      std::string name(40, 'n');
      std::string description(40, 'd');
      registration(table, name, description);
      // Overwriting before the strings die exposes a kept view even if the freed memory would
      // still hold the old letters: it would read 'x', not 'n' or 'd'.
      std::fill(name.begin(), name.end(), 'x');
      std::fill(description.begin(), description.end(), 'x');
    }
    EXPECT_EQ(text_of(g_seen.name), std::string(40, 'n'));
    EXPECT_EQ(text_of(g_seen.description), std::string(40, 'd'));
  }
}

TEST(Registration, AbsentSlotIsToldApartFromARefusal) {
  const abi::ToolHostTable absent{};
  EXPECT_EQ(register_command(&absent, "x", "y", any_command), std::nullopt);
  EXPECT_EQ(register_shortcut(&absent, "x", "y"), std::nullopt);
  EXPECT_EQ(subscribe(&absent, abi::EventKind::SessionStart, any_event, nullptr), std::nullopt);
  // These two calls have no result to compare; the check is that a null slot is not called, which
  // would crash.
  register_flag(&absent, "x", "y");
  register_prompt_hook(&absent, any_hook, nullptr);

  abi::ToolHostTable refusing{};
  refusing.register_command = refusing_command;
  refusing.subscribe = refusing_subscribe;
  // An optional equals a plain value only when it holds one, so nullopt would fail here.
  EXPECT_EQ(register_command(&refusing, "x", "y", any_command), abi::kRegisterRefused);
  EXPECT_EQ(subscribe(&refusing, abi::EventKind::SessionStart, any_event, nullptr),
            abi::kRegisterRefused);
}

}  // namespace
}  // namespace qel::sdk
