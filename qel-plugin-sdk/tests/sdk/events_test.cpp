#include "qel/sdk/events.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qel/sdk/boundary.hpp"
#include "qel/sdk/commands.hpp"
#include "qel/sdk/registration.hpp"

namespace qel::sdk {
namespace {

abi::HostStr view(const std::string& text) {
  return abi::HostStr{text.data(), text.size()};
}

TEST(EventAccessors, EachReadsOnlyItsOwnKinds) {
  const std::set<uint32_t> text_kinds = {21, 22, 23};
  const std::set<uint32_t> other_kinds = {3,  4,  5,  6,  7,  9,  10, 11, 12, 13,
                                          14, 15, 27, 28, 31, 32, 34, 35, 36};
  const std::set<uint32_t> call_kinds = {24, 25, 29};
  const std::string a = "{\"a\":1}", b = "bash", c = "{\"cmd\":\"ls\"}";
  for (uint32_t kind = 0; kind <= 40; ++kind) {
    const abi::HostEvent event{kind, view(a), view(b), view(c)};
    EXPECT_EQ(event_text(&event).has_value(), text_kinds.count(kind) == 1) << kind;
    EXPECT_EQ(event_text_other(&event).has_value(), other_kinds.count(kind) == 1) << kind;
    EXPECT_EQ(tool_call_event(&event).has_value(), call_kinds.count(kind) == 1) << kind;
  }
}

TEST(EventAccessors, CopyTextsLossilyAndReadMissingOnesAsEmpty) {
  const std::string a = "id-\xFF";
  const std::string c = "{}";
  const abi::HostEvent call{29, view(a), abi::HostStr{nullptr, 0}, view(c)};
  const auto read = tool_call_event(&call);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<0>(*read), "id-\xEF\xBF\xBD");
  EXPECT_EQ(std::get<1>(*read), "");
  EXPECT_EQ(std::get<2>(*read), "{}");

  const abi::HostEvent message{23, abi::HostStr{nullptr, 9}, {}, {}};
  EXPECT_EQ(event_text(&message), "");
}

TEST(JsonObjectOrEmpty, AnythingButAnObjectIsEmpty) {
  EXPECT_EQ(json_object_or_empty(R"({"a":1})"), json::Value::object({{"a", 1}}));
  for (const char* text : {"", "[1]", "\"x\"", "not json", "{"}) {
    EXPECT_EQ(json_object_or_empty(text), json::Value::object()) << text;
  }
}

TEST(CommandArgs, TakesTheStringArgsOfTheRawInput) {
  struct Case {
    std::string input;
    std::optional<std::string> args;
  };
  const Case cases[] = {
      {R"({"args":"start now"})", "start now"},
      {R"({"args":""})", ""},
      {R"({"args":3})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {"start now", std::nullopt},
      {"", std::nullopt},
      // Raw bytes: ill-formed UTF-8 makes the input unreadable, not repaired.
      {"{\"args\":\"a\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const abi::HostStr input = view(c.input);
    EXPECT_EQ(command_args(&input), c.args) << c.input;
  }
  const abi::HostStr null_input{nullptr, 4};
  EXPECT_EQ(command_args(&null_input), std::nullopt);
}

TEST(CommandReplyJson, PutsKindAndTextBeforeThePluginKeys) {
  EXPECT_EQ(command_reply_json("hi"), R"({"kind":"message","text":"hi"})");
  EXPECT_EQ(command_reply_json("hi", json::Value::object({{"markdown", true}})),
            R"({"kind":"message","text":"hi","markdown":true})");
}

// A host table whose registration slots record what they were given.
struct Seen {
  std::string name;
  std::string description;
  uint32_t kind = 0;
  void* user = nullptr;
  abi::QelFreeFn free_fn = nullptr;
  int calls = 0;
} g_seen;

std::string text_of(const abi::HostStr* text) {
  return std::string(text->ptr, text->len);
}

extern "C" uint32_t seen_command(const abi::HostStr* name, const abi::HostStr* description,
                                 abi::QelCommandHandler) noexcept {
  g_seen = {text_of(name), text_of(description), 0, nullptr, nullptr, g_seen.calls + 1};
  return 4;
}
extern "C" uint32_t seen_shortcut(const abi::HostStr* key,
                                  const abi::HostStr* description) noexcept {
  g_seen = {text_of(key), text_of(description), 0, nullptr, nullptr, g_seen.calls + 1};
  return 0;
}
extern "C" uint32_t seen_flag(const abi::HostStr* name, const abi::HostStr* description) noexcept {
  g_seen = {text_of(name), text_of(description), 0, nullptr, nullptr, g_seen.calls + 1};
  return 9;
}
extern "C" uint32_t seen_subscribe(uint32_t kind, abi::QelEventHandler, void* user) noexcept {
  g_seen = {"", "", kind, user, nullptr, g_seen.calls + 1};
  return 2;
}
extern "C" uint32_t seen_hook(abi::QelPromptHookHandler, abi::QelFreeFn free_fn,
                              void* ctx) noexcept {
  g_seen = {"", "", 0, ctx, free_fn, g_seen.calls + 1};
  return 0;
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

TEST(RegistrationHelpers, PassTheirArgumentsAndTheHostStatus) {
  abi::ToolHostTable table{};
  table.register_command = seen_command;
  table.register_shortcut = seen_shortcut;
  table.register_flag = seen_flag;
  table.subscribe = seen_subscribe;
  table.register_prompt_hook = seen_hook;
  void* const user = reinterpret_cast<void*>(0x5);

  EXPECT_EQ(register_command(&table, "todos", "Show todos", any_command), 4u);
  EXPECT_EQ(g_seen.name, "todos");
  EXPECT_EQ(g_seen.description, "Show todos");
  EXPECT_EQ(register_shortcut(&table, "f8", "Toggle runtime monitor (F8)"), 0u);
  EXPECT_EQ(g_seen.name, "f8");
  register_flag(&table, "bypass", "Skip the gate");
  EXPECT_EQ(g_seen.name, "bypass");
  EXPECT_EQ(subscribe(&table, 29, any_event, user), 2u);
  EXPECT_EQ(g_seen.kind, 29u);
  EXPECT_EQ(g_seen.user, user);
  register_prompt_hook(&table, any_hook, user);
  EXPECT_EQ(g_seen.free_fn, &free_result);
  EXPECT_EQ(g_seen.user, user);
  EXPECT_EQ(g_seen.calls, 5);
}

TEST(RegistrationHelpers, NullSlotsAreRefusedOrSkipped) {
  const abi::ToolHostTable table{};
  EXPECT_EQ(register_command(&table, "x", "y", any_command), abi::kRegisterRefused);
  EXPECT_EQ(register_shortcut(&table, "x", "y"), abi::kRegisterRefused);
  EXPECT_EQ(subscribe(&table, 2, any_event, nullptr), abi::kRegisterRefused);
  register_flag(&table, "x", "y");
  register_prompt_hook(&table, any_hook, nullptr);
}

}  // namespace
}  // namespace qel::sdk
