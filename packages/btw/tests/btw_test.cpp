// The /btw command through the real entry: parsing, the capability check,
// the reply texts and the failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace {

using qel::harness::ActionReply;
namespace json = qel::json;

// The same number appears in the failure text below, so a change to the action number touches
// both.
constexpr uint32_t kSideQuestion = 25;
const std::string kPrefix = "Unable to run /btw: ";
// Follows the host's error text whenever a parsed reply carries a non-zero status.
const std::string kUnsupported =
    "\n/btw requires host SideQuestion support (action 25). Upgrade qel if this action is "
    "unsupported; no subprocess fallback is used.";

// Loads the plugin into a harness host whose side-question action is scripted. A test calls start
// or start_v2 first, since these create the host that run and requests use, and then compares
// reply texts and the recorded requests.
class BtwTest : public qel::harness::testing::PluginTest {
 protected:
  // `capabilities` answers the capability check, `operation` every other
  // request.
  void start(ActionReply capabilities, ActionReply operation = {0, "{}"}) {
    qel::harness::HostOptions options;
    options.action_override = [this, capabilities, operation](
                                  uint32_t action, const std::string& request,
                                  void* ctx) -> std::optional<ActionReply> {
      // Only the side-question action is scripted; an empty result declines the others.
      if (action != kSideQuestion) return std::nullopt;
      contexts_.push_back(ctx);
      // The capability check is recognised by its exact JSON text, so a change in spacing or an
      // extra member would get the operation reply instead.
      return request == R"({"op":"capabilities"})" ? capabilities : operation;
    };
    make_host(std::move(options));
    // A failed ASSERT here leaves only this helper, not the test that called it, so the test body
    // would still go on.
    ASSERT_EQ(load_plugin(QEL_BTW_PATH), 0u);
  }
  // Uses the lowest protocol version the plugin accepts, for tests whose subject comes after the
  // capability check.
  void start_v2(ActionReply operation = {0, "{}"}) {
    start({0, R"({"protocolVersion":2})"}, std::move(operation));
  }

  // Runs one command, checks the reply's envelope and returns its text. The default context is a
  // made-up pointer value that is compared and never dereferenced.
  std::string run(const std::string& args, void* ctx = reinterpret_cast<void*>(0x5eed)) {
    auto outcome = host_->run_command("btw", args, true, ctx);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and this return keeps the empty outcome from being read.
    if (!outcome.ok()) return "";
    EXPECT_EQ(outcome->result, 0u);
    auto reply = json::parse(outcome->reply);
    EXPECT_TRUE(reply.ok()) << outcome->reply;
    EXPECT_EQ(reply->size(), 3u);
    EXPECT_EQ(reply->begin().key(), "kind");
    EXPECT_EQ((*reply)["kind"], "message");
    EXPECT_EQ((*reply)["markdown"], true);
    return (*reply)["text"].get<std::string>();
  }

  // Copies the request texts in the order the host recorded them, whichever action they belong to.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& record : host_->actions()) out.push_back(record.request);
    return out;
  }

  // One entry per side-question call, capability checks included.
  std::vector<void*> contexts_;
};

TEST_F(BtwTest, ParsesArgumentsIntoOperations) {
  struct Case {
    std::string args;
    std::string request;
  };
  // The pairs to watch are "status" and "Status", where case decides between an operation and a
  // question, and "new" with and without white space after it. The bytes E3 80 80 are U+3000, an
  // ideographic space, which must separate "new" from its question just as a plain space does.
  const std::vector<Case> cases = {
      {"", R"({"op":"show"})"},
      {"  show ", R"({"op":"show"})"},
      {"hide", R"({"op":"hide"})"},
      {"clear", R"({"op":"clear"})"},
      {"status", R"({"op":"status"})"},
      {"cancel", R"({"op":"cancel"})"},
      {"Status", R"({"op":"start","question":"Status"})"},
      {"newton's laws", R"({"op":"start","question":"newton's laws"})"},
      {"new  what is X ", R"({"op":"new","question":"what is X"})"},
      {"new\xE3\x80\x80why", R"({"op":"new","question":"why"})"},
      {" why is the sky blue? ", R"({"op":"start","question":"why is the sky blue?"})"},
  };
  start_v2();
  for (const Case& c : cases) {
    // One host serves all the cases and its record keeps growing, so each case looks only at what
    // was added after this count.
    const std::size_t before = host_->actions().size();
    run(c.args);
    const std::vector<std::string> sent = requests();
    // Each command makes two calls, the capability check and then the operation. This must be an
    // ASSERT because the next lines index both entries.
    ASSERT_EQ(sent.size(), before + 2) << c.args;
    EXPECT_EQ(sent[before], R"({"op":"capabilities"})");
    EXPECT_EQ(sent[before + 1], c.request) << c.args;
  }
  for (void* ctx : contexts_) EXPECT_EQ(ctx, reinterpret_cast<void*>(0x5eed));
  // Shows that the check above means something: the host's own runtime context is a different
  // pointer, so the recorded ones must have come from the command.
  EXPECT_NE(host_->runtime_ctx(), reinterpret_cast<void*>(0x5eed));
}

TEST_F(BtwTest, FailuresBeforeAnyHostCall) {
  // The host would accept requests, so an empty record at the end proves that the plugin itself
  // turned these inputs down.
  start_v2();
  struct Case {
    std::string raw_input;
    std::string text;
  };
  // The longest question allowed; one more "x" makes 20001 bytes and must be refused.
  const std::string at_limit(20000, 'q');
  const std::vector<Case> cases = {
      {R"({"args":"new"})", kPrefix + "Usage: /btw new <question>"},
      {R"({"args":"  new  "})", kPrefix + "Usage: /btw new <question>"},
      {R"({"args":5})", kPrefix + "Missing command arguments"},
      {R"([1])", kPrefix + "Missing command arguments"},
      {R"({"args":")" + at_limit + "x\"}",
       kPrefix + "Question must contain at most 20000 UTF-8 bytes."},
  };
  for (const Case& c : cases) {
    // The raw form sends the input as written, which lets a case hold "args" of the wrong type or
    // no object at all.
    auto outcome = host_->run_command_raw("btw", c.raw_input);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->result, 0u);
    EXPECT_EQ(json::parse(outcome->reply).value()["text"], c.text);
  }
  auto not_json = host_->run_command_raw("btw", "{oops");
  ASSERT_TRUE(not_json.ok());
  // Only the start is compared, because the JSON parser's own message follows it.
  EXPECT_TRUE(json::parse(not_json->reply)
                  .value()["text"]
                  .get<std::string>()
                  .starts_with(kPrefix + "Invalid command: "));
  // Has to come before the run below, which does reach the host.
  EXPECT_TRUE(host_->actions().empty());
  run(at_limit);
  EXPECT_EQ(requests().back(), R"({"op":"start","question":")" + at_limit + "\"}");
}

TEST_F(BtwTest, HelpMakesNoHostCall) {
  // The scripted capability reply is a failure, so help could not succeed if it depended on the
  // host.
  start({1, "", true});
  const std::string help = run(" help ");
  // The size is in bytes, with the dash in the title counting as three. Any change to the help
  // text, even in its padding, has to update this number.
  EXPECT_EQ(help.size(), 867u);
  EXPECT_TRUE(
      help.starts_with("BTW \xE2\x80\x94 independent, read-only side conversation\n\n```text\n"
                       "/btw                 Open or resume the side chat\n"));
  EXPECT_TRUE(host_->actions().empty());
  // The false argument withholds the reply slot. The handler then returns 1 before parsing, so
  // even "status", which normally makes two calls, makes none.
  auto no_slot = host_->run_command("btw", "status", false);
  ASSERT_TRUE(no_slot.ok());
  EXPECT_EQ(no_slot->result, 1u);
  EXPECT_TRUE(host_->actions().empty());
}

TEST_F(BtwTest, CapabilityCheck) {
  struct Case {
    std::string reply;
    bool accepted;
  };
  // Only an unsigned integer literal of 2 or more is accepted. The string "2", the float 2.0, the
  // negative -2 and a reply that is an array all count as no version.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":2})", true},
      {R"({"protocolVersion":3})", true},
      {R"({"protocolVersion":1})", false},
      {R"({"protocolVersion":"2"})", false},
      {R"({"protocolVersion":2.0})", false},
      {R"({"protocolVersion":-2})", false},
      {R"({})", false},
      {R"([2])", false},
  };
  for (const Case& c : cases) {
    start({0, c.reply});
    const std::string text = run("show");
    if (c.accepted) {
      EXPECT_EQ(text, "BTW side chat opened. Ask or follow up in its input box.");
      EXPECT_EQ(host_->actions().size(), 2u);
    } else {
      EXPECT_EQ(text, kPrefix +
                          "Upgrade qel: BTW side-chat protocol v2 is required; no request was "
                          "started.")
          << c.reply;
      // Just the capability check was sent; the show request must not follow it.
      EXPECT_EQ(host_->actions().size(), 1u);
    }
    // Each case needs a fresh host and plugin, so the fixture is taken down by hand. GoogleTest
    // runs TearDown once more after the test body, when `host_` is already empty.
    TearDown();
    host_.reset();
  }
}

TEST_F(BtwTest, ReplyTexts) {
  struct Case {
    std::string args;
    std::string reply;
    std::string text;
  };
  // "clear" is answered with null to show that its text does not depend on the reply. In the
  // status views blank parts keep their separators: {} ends in four newlines, and the failed case
  // has four between "Q" and "boom" because its text is missing. An empty "error" adds nothing.
  const std::vector<Case> cases = {
      {"hide", "{}", "BTW side chat hidden; any running question continues."},
      {"clear", "null", "BTW thread cleared; generation and queued questions cancelled."},
      {"q", R"({"status":"started"})",
       "BTW started in the independent side chat. Follow up in its input box; the main task "
       "continues unchanged."},
      {"new q", R"({"status":"running"})",
       "BTW started in the independent side chat. Follow up in its input box; the main task "
       "continues unchanged."},
      {"q", R"({"status":"queued"})",
       "BTW question queued. It will run after the current answer; follow up in the BTW input "
       "box."},
      {"q", R"({"status":"done"})", "BTW request returned done. Use /btw status to inspect it."},
      {"q", R"({"status":3})",
       "BTW request returned an unknown status. Use /btw status to inspect it."},
      {"status",
       R"({"status":"running","queued":[1,2],"historyTruncated":true,"question":"Q","text":"A","error":""})",
       "BTW \xC2\xB7 running \xC2\xB7 queued 2 \xC2\xB7 recent history only\n\nQ\n\nA"},
      {"cancel", "{}", "BTW \xC2\xB7 unknown \xC2\xB7 queued 0\n\n\n\n"},
      {"status", R"({"status":"failed","question":"Q","error":"boom","queued":{}})",
       "BTW \xC2\xB7 failed \xC2\xB7 queued 0\n\nQ\n\n\n\nboom"},
  };
  for (const Case& c : cases) {
    start_v2({0, c.reply});
    EXPECT_EQ(run(c.args), c.text) << c.args << " " << c.reply;
    TearDown();
    host_.reset();
  }
}

TEST_F(BtwTest, ExchangeFailures) {
  struct Case {
    ActionReply capabilities;
    ActionReply operation;
    std::string text;
  };
  // The first four cases fail at the capability check, so their empty operation reply is never
  // used; the last two pass it and fail on the operation. An "error" that is not a string gives
  // the fixed words, and a body that is not JSON is reported as invalid whatever the status, with
  // 4294967295 shown as -1.
  const std::vector<Case> cases = {
      {{1, R"({"error":"busy"})"}, {}, kPrefix + "busy" + kUnsupported},
      {{1, R"({"error":7})"}, {}, kPrefix + "SideQuestion failed" + kUnsupported},
      {{7, "", true},
       {},
       kPrefix +
           "Invalid SideQuestion response (status 7). Upgrade qel to a host supporting /btw."},
      {{0, "not json"},
       {},
       kPrefix +
           "Invalid SideQuestion response (status 0). Upgrade qel to a host supporting /btw."},
      {{0, R"({"protocolVersion":2})"},
       {4294967295u, "oops"},
       kPrefix +
           "Invalid SideQuestion response (status -1). Upgrade qel to a host supporting /btw."},
      {{0, R"({"protocolVersion":2})"},
       {2, R"({"error":"no model"})"},
       kPrefix + "no model" + kUnsupported},
  };
  for (const Case& c : cases) {
    start(c.capabilities, c.operation);
    EXPECT_EQ(run("q"), c.text);
    TearDown();
    host_.reset();
  }
}

// The harness's own side chat answers the whole conversation, so /btw also
// works by hand in qel-harness.
TEST_F(BtwTest, ConversationWithTheHarnessSideChat) {
  qel::harness::HostOptions options;
  // The answers are used in order: the first question gets "Paris" and the one after it "Rome".
  options.service_settings = {{"sideQuestion", {{"answers", {"Paris", "Rome"}}}}};
  make_host(std::move(options));
  ASSERT_EQ(load_plugin(QEL_BTW_PATH), 0u);
  const std::string started =
      "BTW started in the independent side chat. Follow up in its input box; the main task "
      "continues unchanged.";
  EXPECT_EQ(run(""), "BTW side chat opened. Ask or follow up in its input box.");
  EXPECT_EQ(run("capital of France?"), started);
  // The status is already "done" on the next command, so the test needs no waiting.
  EXPECT_EQ(run("status"), "BTW \xC2\xB7 done \xC2\xB7 queued 0\n\ncapital of France?\n\nParis");
  EXPECT_EQ(run("new  capital of Italy? "), started);
  // Cancelling after the answer changes the status but keeps the finished question and its text.
  EXPECT_EQ(run("cancel"), "BTW \xC2\xB7 cancelled \xC2\xB7 queued 0\n\ncapital of Italy?\n\nRome");
  EXPECT_EQ(run("clear"), "BTW thread cleared; generation and queued questions cancelled.");
  // After clear nothing is left to show, so both the question and the text are blank.
  EXPECT_EQ(run("status"), "BTW \xC2\xB7 idle \xC2\xB7 queued 0\n\n\n\n");

  qel::harness::HostOptions old_host;
  old_host.service_settings = {{"sideQuestion", {{"protocolVersion", 1}}}};
  // Replaces the first host, so the record compared at the end holds only this host's single
  // request.
  make_host(std::move(old_host));
  ASSERT_EQ(load_plugin(QEL_BTW_PATH), 0u);
  EXPECT_EQ(run("q"), kPrefix +
                          "Upgrade qel: BTW side-chat protocol v2 is required; no request was "
                          "started.");
  EXPECT_EQ(requests(), std::vector<std::string>{R"({"op":"capabilities"})"});
}

// Builds hosts directly instead of using the fixture, because several of these loads are meant to
// be refused and each needs its own options.
TEST(BtwRegistration, TableAndSlots) {
  struct Case {
    const char* name;
    qel::harness::HostOptions options;
    uint32_t result;
  };
  auto with = [](auto change) {
    qel::harness::HostOptions options;
    change(options);
    return options;
  };
  // A table of 143 bytes is refused and one of 144 accepted, which pins the smallest size. A
  // missing `register_command` slot gives the plugin's own code 1, while the host's refusal 8
  // comes back unchanged.
  const std::vector<Case> cases = {
      {"abi 5", with([](auto& o) { o.abi_version = 5; }), 1},
      {"size 143", with([](auto& o) { o.table_size = 143; }), 3},
      {"size 144", with([](auto& o) { o.table_size = 144; }), 0},
      {"no register_command", with([](auto& o) { o.null_slots = {"register_command"}; }), 1},
      {"command refused", with([](auto& o) { o.registration_status["register_command#1"] = 8; }),
       8},
  };
  for (const Case& c : cases) {
    qel::harness::Host host(c.options);
    auto loaded = host.load(QEL_BTW_PATH);
    // Two results are checked: the load itself succeeds in each case, and the value inside it is
    // what the plugin's registration returned.
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, c.result) << c.name;
  }
  {
    qel::harness::Host host;
    EXPECT_EQ(host.load(QEL_BTW_PATH, true).value(), 2u);
  }
  qel::harness::HostOptions no_runtime;
  // A missing `runtime_action` slot does not stop registration; it shows only when a command needs
  // the host.
  no_runtime.null_slots = {"runtime_action"};
  qel::harness::Host bare(no_runtime);
  ASSERT_EQ(bare.load(QEL_BTW_PATH).value(), 0u);
  auto outcome = bare.run_command("btw", "why");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(json::parse(outcome->reply).value()["text"],
            kPrefix + "BTW host runtime is unavailable");
  EXPECT_TRUE(bare.registrations().at(0).description ==
              "Ask an independent side question without interrupting the main task");
}

}  // namespace
