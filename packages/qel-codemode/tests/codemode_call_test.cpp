// The tool's registration, arguments, invocation context and list action,
// through the plug-in's real entry.
#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

// Each test drives the loaded plug-in through a host object and compares its answers word for
// word. A bad call is expected to end with status 2 and a fixed text, while a good list call
// yields an envelope to inspect. The service stands behind the host's runtime action: it records
// the requests that reach it, and a test can set its intercept to answer a request in its place.
// Tests that need another host table or other host options build a new host before they load or
// call anything.
TEST_F(CodemodeTest, RegistersOneToolWithItsEnvelopeSchema) {
  auto registrations = host_->registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].kind, "tool");
  EXPECT_EQ(registrations[0].name, "codemode");
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(registrations[0].description.empty());
  auto schema = json::parse(registrations[0].parameters);
  ASSERT_TRUE(schema.ok());
  std::vector<std::string> keys;
  // The keys are gathered in iteration order and compared as a vector, so a reordered key fails
  // just as a missing one does.
  for (auto it = schema->begin(); it != schema->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "x-qel-execution-mode", "x-qel-result-envelope",
                                            "properties", "additionalProperties", "allOf"}));
  EXPECT_EQ((*schema)["properties"]["action"]["enum"], Value::array({"list", "execute"}));
  EXPECT_EQ((*schema)["allOf"][0]["then"]["required"], Value::array({"code"}));
  EXPECT_EQ((*schema)["properties"]["timeoutMs"]["maximum"], 120000);
  EXPECT_EQ(harness::testing::schema_faults(registrations[0].parameters),
            std::vector<std::string>{});
}

// A load refused for its table must return the expected code and leave nothing registered. An old
// version and a missing register_tool slot share code 1, so the code alone does not tell them
// apart.
TEST_F(CodemodeTest, ChecksTheHostTable) {
  struct Case {
    harness::TableOptions table;
    uint32_t expected;
  };
  harness::TableOptions null_table;
  null_table.null_table = true;
  harness::TableOptions old_version;
  old_version.abi_version = 3;
  harness::TableOptions small;
  small.table_size = 143;
  harness::TableOptions no_register;
  no_register.null_slots = std::set<std::string>{"register_tool"};
  for (const Case& c :
       {Case{null_table, 2}, Case{old_version, 1}, Case{small, 3}, Case{no_register, 1}}) {
    // A new host for each case keeps registrations and state of an earlier load out of the check.
    make_host();
    EXPECT_EQ(load_plugin(kPlugin, c.table), c.expected);
    EXPECT_TRUE(host_->registrations().empty());
  }
  harness::HostOptions refusing;
  // The host's own refusal comes back as the load result: 7 is none of the codes 1 to 3 used for a
  // bad table, so a match shows it was passed on.
  refusing.registration_status["register_tool"] = 7;
  make_host(refusing);
  EXPECT_EQ(load_plugin(kPlugin), 7u);
}

TEST_F(CodemodeTest, RefusesBadArgumentsAtTheFirstFinalPoll) {
  const std::string code_range = "code must contain 1..=65536 UTF-8 bytes";
  struct Case {
    Value arguments;
    std::string text;
  };
  // An empty object is treated as execute, hence the complaint about code. The time limit is
  // checked for list as well, 30000.0 is refused although it is whole, and a null limit does not
  // count as absent. The numeric cases sit just past their bounds: 120001, 1025, 129 and 65537
  // bytes of code.
  const std::vector<Case> cases = {
      {Value::object(), "execute requires string code"},
      {{{"code", 5}}, "execute requires string code"},
      {{{"action", "list"}, {"timeoutMs", 0}}, "timeoutMs must be an integer in 1..=120000"},
      {{{"code", "return 1"}, {"timeoutMs", 30000.0}},
       "timeoutMs must be an integer in 1..=120000"},
      {{{"code", "return 1"}, {"timeoutMs", 120001}}, "timeoutMs must be an integer in 1..=120000"},
      {{{"action", nullptr}}, "action must be list or execute"},
      {{{"action", "LIST"}}, "action must be list or execute"},
      {{{"action", "list"}, {"offset", -1}}, "offset must be an integer in 0..=1024"},
      {{{"action", "list"}, {"offset", 1025}}, "offset must be an integer in 0..=1024"},
      {{{"action", "list"}, {"limit", 129}}, "limit must be an integer in 1..=128"},
      {{{"action", "list"}, {"limit", 32.5}}, "limit must be an integer in 1..=128"},
      {{{"action", "list"}, {"limit", nullptr}}, "limit must be an integer in 1..=128"},
      {{{"code", "   \n"}}, code_range},
      {{{"code", ""}}, code_range},
      {{{"code", std::string(65537, 'x')}}, code_range},
  };
  for (const Case& c : cases) {
    harness::ToolOutcome outcome = call(c.arguments);
    // The arguments are cut to 80 characters because the last case would otherwise print 64 KiB of
    // code on failure.
    EXPECT_EQ(outcome.status, 2u) << json::write(c.arguments).substr(0, 80);
    EXPECT_EQ(outcome.text, c.text) << json::write(c.arguments).substr(0, 80);
  }
  // The refusals come before the host is asked for anything, not even its catalog.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CodemodeTest, ArgumentsThatAreNotJsonFailAsNoObject) {
  auto token = host_->start("codemode", "{not json");
  // Starting succeeds even with unreadable arguments; the error is reported by polling.
  ASSERT_TRUE(token.ok());
  harness::PollOutcome poll;
  do {
    // Status 0 means the call is still running, so the loop ends at the first final answer.
    poll = *host_->poll("codemode", *token);
  } while (poll.status == 0);
  EXPECT_EQ(poll.status, 2u);
  EXPECT_EQ(poll.text, "codemode arguments must be an object");
  // The final answer is given once. The handle stays known until its release, which is why a poll
  // before the release and one after it get different texts.
  EXPECT_EQ(host_->poll("codemode", *token)->text, "codemode polled after completion");
  ASSERT_TRUE(host_->release("codemode", *token).ok());
  EXPECT_EQ(host_->poll("codemode", *token)->text, "invalid codemode handle");
}

TEST_F(CodemodeTest, RequiresTheInvocationContext) {
  const std::string handle_text =
      "ToolProgram requires a host-provided invocation runtimeHandle; upgrade the host (no "
      "fallback)";
  // Both actions need the context, since list also has to ask the host.
  for (const Value& arguments : {Value{{"code", "return 1"}}, Value{{"action", "list"}}}) {
    harness::CallContext omitted = context();
    // With the whole context left out, the handle is the part complained of, so it is checked
    // before the key.
    omitted.omit = true;
    auto outcome = host_->call_tool("codemode", arguments, omitted);
    EXPECT_EQ(outcome->status, 2u);
    EXPECT_EQ(outcome->text, handle_text);
    harness::CallContext keyless = context();
    // An empty key counts as a missing one.
    keyless.runtime_key = "";
    outcome = host_->call_tool("codemode", arguments, keyless);
    EXPECT_EQ(outcome->text,
              "ToolProgram requires a host-provided invocation runtimeKey; upgrade the host (no "
              "fallback)");
  }
  harness::HostOptions options = service.options();
  // The context is complete here, so the refusal comes from the empty slot in the host table
  // alone.
  options.null_slots.insert("runtime_action");
  start_host(options);
  EXPECT_EQ(call({{"code", "return 1"}}).text,
            "ToolProgram host bridge unavailable; upgrade to an action-30 host (no fallback)");
}

TEST_F(CodemodeTest, ListsOneCatalogPageInTheEnvelope) {
  service.add_tool({"second", [](const Value&) { return text_result("2"); }});
  service.add_tool({"third", [](const Value&) { return text_result("3"); }});
  // A code of 5 is refused by execute but ignored by list. Offset 1 with limit 1 skips one entry
  // and returns "second"; as "third" remains, nextOffset is 1 + 1 = 2.
  Value result = envelope({{"action", "list"}, {"offset", 1}, {"limit", 1}, {"code", 5}});
  EXPECT_EQ(result["$qelToolResult"], 1);
  EXPECT_EQ(result["isError"], false);
  const Value& page = result["result"]["details"];
  EXPECT_EQ(page["protocolVersion"], 1);
  ASSERT_EQ(page["tools"].size(), 1u);
  EXPECT_EQ(page["tools"][0]["name"], "second");
  EXPECT_EQ(page["nextOffset"], 2);
  EXPECT_EQ(result["result"]["content"][0]["text"], json::write(page));
  EXPECT_EQ(result["result"]["terminate"], false);
  auto requests = service.requests_of("list");
  // Listing fetches just the page asked for and does not walk the rest of the catalog.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::write(requests[0]),
            R"({"op":"list","offset":1,"limit":1,"__qelRuntimeKey":"rk-secret-key"})");
}

TEST_F(CodemodeTest, RefusesACatalogWithoutTheProtocolOrACapability) {
  struct Case {
    std::function<void(Value&)> spoil;
    std::string text;
  };
  // Each case spoils an otherwise acceptable reply. A version of "1" as text is refused like a
  // wrong number, and a nextOffset of 0 is refused because it would not move past the page just
  // read.
  const std::vector<Case> cases = {
      {[](Value& r) { r["protocolVersion"] = 2; },
       "unsupported ToolProgram protocol; host must implement v1"},
      {[](Value& r) { r["protocolVersion"] = "1"; },
       "unsupported ToolProgram protocol; host must implement v1"},
      {[](Value& r) { r["capabilities"].erase("contentAttachments"); },
       "ToolProgram requires capability contentAttachments:1; upgrade the host (no fallback)"},
      {[](Value& r) {
         // Two capabilities are spoiled at once, and the text names only hostAccounting, which
         // pins which one is reported.
         r["capabilities"]["hostAccounting"] = 2;
         r["capabilities"].erase("resultReferences");
       },
       "ToolProgram requires capability hostAccounting:1; upgrade the host (no fallback)"},
      {[](Value& r) { r["nextOffset"] = 0; },
       "invalid catalog nextOffset (extension catalog limit: 1024 entries)"},
      {[](Value& r) { r.erase("nextOffset"); },
       "invalid catalog nextOffset (extension catalog limit: 1024 entries)"},
      {[](Value& r) { r["tools"][0]["parameters"] = Value::array(); },
       "invalid tool catalog entry"},
      {[](Value& r) { r["tools"][0]["name"] = std::string(201, 'n'); },
       "invalid tool catalog entry"},
  };
  for (const Case& c : cases) {
    service.intercept = [&](const Value& request) -> std::optional<harness::ActionReply> {
      // Returning nullopt leaves other operations to the service's normal answer.
      if (request["op"] != "list") return std::nullopt;
      Value reply = list_reply(
          Value::array({{{"name", "echo"}, {"description", ""}, {"parameters", Value::object()}}}),
          nullptr);
      c.spoil(reply);
      return harness::ActionReply{0, json::write(reply)};
    };
    // Execute reads the catalog before it runs the script, so it must fail with the same text as
    // list.
    for (const Value& arguments : {Value{{"action", "list"}}, Value{{"code", "return 1"}}}) {
      harness::ToolOutcome outcome = call(arguments);
      EXPECT_EQ(outcome.status, 2u);
      EXPECT_EQ(outcome.text, c.text);
    }
  }
}

TEST_F(CodemodeTest, ReportsTransportFailuresOfTheHost) {
  struct Case {
    harness::ActionReply reply;
    std::string text;
  };
  const std::string prefix = "ToolProgram (action 30) unavailable: ";
  const std::string suffix =
      ". Upgrade to a host implementing protocol v1; no direct-call fallback.";
  // An empty error text is kept as it is, while a reply without an error field gets the default
  // explanation. The runtime key is blanked out when the host echoes it. The last body is 1048577
  // bytes, one more than 1 MiB.
  const std::vector<Case> cases = {
      {{0, "", true},
       "invalid ToolProgram response (status 0); host action 30 / protocol v1 required"},
      {{3, R"({"error":""})"}, "ToolProgram action 30 failed: "},
      {{3, R"({"other":1})"},
       "ToolProgram action 30 failed: unsupported host or expired invocation; upgrade host"},
      {{3, R"({"error":"bad key rk-secret-key here"})"},
       "ToolProgram action 30 failed: bad key [redacted] here"},
      {{0, std::string(1048577, ' ')}, "ToolProgram response exceeds 1 MiB"},
  };
  for (const Case& c : cases) {
    // The request is not looked at, so whatever the plug-in asks first gets the failing reply.
    service.intercept = [&](const Value&) { return std::optional<harness::ActionReply>(c.reply); };
    harness::ToolOutcome outcome = call({{"action", "list"}});
    EXPECT_EQ(outcome.status, 2u);
    EXPECT_EQ(outcome.text, prefix + c.text + suffix);
  }
}

}  // namespace
}  // namespace qel::codemode::testing
