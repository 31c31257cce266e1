// The shared plug-in fixture: its tear-down fails a test that left a breach
// or a late call behind, and its helpers restore what they changed.
#include "qel/harness/plugin_fixture.hpp"

#include <gtest/gtest-spi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

namespace fs = std::filesystem;

// The fixture driven by hand, so a test can watch what its tear-down reports.
class HandDriven : public PluginTest {
 public:
  // The base class leaves TestBody pure virtual, so without this empty body no HandDriven could be
  // created.
  void TestBody() override {}
  using PluginTest::host_;
  using PluginTest::load_plugin;
  using PluginTest::make_host;
  using PluginTest::TearDown;
};

// The failure texts `body` reports, without failing the running test.
template <class Body>
std::vector<std::string> failures_of(Body body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // An ASSERT that fails in here returns from the body only, and its text lands in the list too.
    // Callers that count failures therefore also notice a broken setup step. Failures raised on
    // other threads are not intercepted.
    body();
  }
  // The reporter's scope has ended by now, so checks made by the caller reach the running test
  // again.
  std::vector<std::string> texts;
  for (int i = 0; i < results.size(); ++i) texts.push_back(results.GetTestPartResult(i).message());
  return texts;
}

// The test runner never sees this object, so its TearDown runs only because the body calls it.
TEST(PluginFixture, TearDownPassesACleanRun) {
  HandDriven fixture;
  auto failures = failures_of([&] {
    ASSERT_EQ(fixture.load_plugin(kWellBehaved), 0u);
    ASSERT_TRUE(fixture.host_->call_tool("echo", Value::object()).ok());
    fixture.TearDown();
  });
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST(PluginFixture, TearDownFailsOnABreach) {
  HandDriven fixture;
  auto failures = failures_of([&] {
    ASSERT_EQ(fixture.load_plugin(kMisbehaving), 0u);
    (void)fixture.host_->call_tool("misbehave", Value{{"fault", "keep_reply"}});
    // This has to run inside the body: outside it, the expected failure would count against the
    // real test.
    fixture.TearDown();
  });
  // One failure is expected for the tear-down, and its message must carry both the heading and the
  // breach itself.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("ownership breaches"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("was never released"), std::string::npos) << failures[0];
}

TEST(PluginFixture, ReplacedHostIsCheckedToo) {
  HandDriven fixture;
  auto failures = failures_of([&] {
    ASSERT_EQ(fixture.load_plugin(kMisbehaving), 0u);
    (void)fixture.host_->call_tool("misbehave", Value{{"fault", "keep_reply"}});
    // Replacing the host is enough to report the breach of the old one; TearDown is not called
    // here.
    fixture.make_host();
  });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("ownership breaches"), std::string::npos) << failures[0];
}

// The order matters: the thread must be left behind before its host is replaced, and the wake
// command must go through the new host, whose plug-in is loaded again first.
TEST(PluginFixture, TearDownFailsOnALateCall) {
  HandDriven fixture;
  auto failures = failures_of([&] {
    ASSERT_EQ(fixture.load_plugin(kThreaded), 0u);
    ASSERT_TRUE(fixture.host_->call_tool("linger", Value::object()).ok());
    fixture.make_host();  // the lingering thread now holds a table whose host is gone
    ASSERT_EQ(fixture.load_plugin(kThreaded), 0u);
    ASSERT_TRUE(fixture.host_->run_command("wake", "").ok());
    fixture.TearDown();
  });
  // A wake after the host is gone can lead to several late calls, but they are expected in a
  // single failure.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("after its host was destroyed"), std::string::npos) << failures[0];
}

// Unlike the late-call test, the host stays alive here. Only the call was released, so the
// thread's use of it is a breach of this host.
TEST(PluginFixture, TearDownFailsOnACallForAReleasedCall) {
  HandDriven fixture;
  auto failures = failures_of([&] {
    ASSERT_EQ(fixture.load_plugin(kThreaded), 0u);
    ASSERT_TRUE(fixture.host_->call_tool("linger", Value::object()).ok());
    ASSERT_TRUE(fixture.host_->run_command("wake", "").ok());
    fixture.TearDown();
  });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("runtimeHandle of call"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("after its release"), std::string::npos) << failures[0];
}

TEST(PluginFixture, FailedLoadIsATestFailure) {
  HandDriven fixture;
  // Starts at 0, the value of a successful load, so the check below proves that the failed load
  // returned its own code.
  uint32_t result = 0;
  auto failures = failures_of([&] { result = fixture.load_plugin("/nonexistent/plugin.so"); });
  EXPECT_EQ(result, PluginTest::kLoadFailed);
  EXPECT_EQ(failures.size(), 1u);
}

TEST(PluginFixture, FreshCopyIsLoadedAndRemoved) {
  HandDriven fixture;
  // The last argument asks for a fresh copy of the plug-in file instead of the file itself.
  ASSERT_EQ(fixture.load_plugin(kWellBehaved, {}, true), 0u);
  const RegistrationList registrations = fixture.host_->registrations();
  ASSERT_GT(registrations.size(), 0u);
  // Registrations carry the path their plug-in was loaded from, which is how the test learns where
  // the copy was.
  const std::string copy = registrations[0].plugin;
  EXPECT_NE(copy, kWellBehaved);
  // The file is already gone while the plug-in is in use. The echo call below still works because
  // a mapped library outlives the removal of its file name.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fixture.host_->call_tool("echo", Value::object()).ok());
  // Called without failures_of, so anything the tear-down reports fails this test directly.
  fixture.TearDown();
}

TEST(TestHelpers, ScopedEnvRestoresValueAndAbsence) {
  ::setenv("QEL_FIXTURE_SET", "before", 1);
  ::unsetenv("QEL_FIXTURE_UNSET");
  {
    // std::nullopt removes the variable for the length of the scope. The two objects cover both
    // ways back: a value that has to return and an absence that has to return.
    ScopedEnv set("QEL_FIXTURE_SET", std::nullopt);
    ScopedEnv unset("QEL_FIXTURE_UNSET", std::string("during"));
    EXPECT_EQ(std::getenv("QEL_FIXTURE_SET"), nullptr);
    EXPECT_STREQ(std::getenv("QEL_FIXTURE_UNSET"), "during");
  }
  EXPECT_STREQ(std::getenv("QEL_FIXTURE_SET"), "before");
  EXPECT_EQ(std::getenv("QEL_FIXTURE_UNSET"), nullptr);
  ::unsetenv("QEL_FIXTURE_SET");
}

TEST(TestHelpers, StderrCaptureTakesWritesAndGivesStderrBack) {
  // Declared outside the scope so that the text outlives the capture.
  std::string captured;
  {
    StderrCapture capture;
    std::fputs("buffered ", stderr);
    // Written straight to the descriptor, past stdio. Replacing only the stderr stream would miss
    // it, and the expected text also fixes its place after the fputs output.
    const char raw[] = "raw\n";
    // sizeof counts the closing zero byte, so 5 - 1 = 4 bytes are written.
    ASSERT_EQ(::write(STDERR_FILENO, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
    captured = capture.text();
    EXPECT_EQ(capture.text(), captured);  // a second read answers the same
  }
  EXPECT_EQ(captured, "buffered raw\n");
  // A second capture must start empty: text left over from the first would show up before "next".
  StderrCapture again;
  std::fputs("next", stderr);
  EXPECT_EQ(again.text(), "next");
}

TEST(TestHelpers, TempDirAndFilesAreRemovedWithTheScope) {
  fs::path kept;
  {
    TempDir dir("qel-fixture-test");
    kept = dir.path();
    // The folders a and b do not exist yet, so write_file has to create them. The explicit length
    // 3 keeps the zero byte, at which a plain C string would end.
    write_file(dir / "a/b/c.txt", std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir / "a/b/c.txt"), std::string("x\0y", 3));
    // A missing file reads as empty text, so callers cannot tell it from an empty file.
    EXPECT_EQ(read_file(dir / "missing"), "");
  }
  // An empty path does not exist either, so without this check the next one could pass without
  // testing anything.
  EXPECT_FALSE(kept.empty());
  EXPECT_FALSE(fs::exists(kept));
}

// A text that is no proper envelope is a failure only for status 1. With 0 or 2 the same lack just
// leaves content empty and details null.
TEST(ToolReplies, TheEnvelopeIsTakenApartWhereACallAnswersOne) {
  struct Case {
    const char* what;
    uint32_t status;
    std::string text;
    // The text of the first content item only: "done" and "more" give "done", and an image in
    // first place gives an empty string.
    std::string content;
    std::string details;  // written
    // How many test failures tool_reply itself is expected to raise for the case.
    size_t failures;
  };
  const Case cases[] = {
      {"completed with details", 1,
       R"({"content":[{"type":"text","text":"done"},{"type":"text","text":"more"}],)"
       R"("details":{"n":1}})",
       "done", R"({"n":1})", 0},
      {"completed without details", 1, R"({"content":[{"type":"text","text":"done"}]})", "done",
       "null", 0},
      {"an image first", 1, R"({"content":[{"type":"image","data":"AA==","mimeType":"x/y"}]})", "",
       "null", 0},
      {"a partial result while running", 0,
       R"({"content":[{"type":"text","text":"so far"}],"details":[]})", "so far", "[]", 0},
      {"running without a text", 0, "", "", "null", 0},
      {"failed", 2, "not JSON at all", "", "null", 0},
      {"completed with a text that is not JSON", 1, "done", "", "null", 1},
      {"completed without a content list", 1, R"({"details":{}})", "", "{}", 1},
  };
  for (const Case& c : cases) {
    ToolReply reply;
    // The reply is filled in even when a failure is raised: an envelope without a content list
    // still yields its details, "{}".
    const std::vector<std::string> failures =
        failures_of([&] { reply = tool_reply(c.status, c.text); });
    EXPECT_EQ(failures.size(), c.failures) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.text, c.text) << c.what;
    EXPECT_EQ(reply.content, c.content) << c.what;
    EXPECT_EQ(json::write(reply.details), c.details) << c.what;
  }
}

TEST(ToolReplies, AWholeCallCountsItsPollsAndACallNotMadeFails) {
  Host host;
  load_ok(host, kWellBehaved);
  // The whole outcome is passed, not its value, so tool_reply can also deal with a call that was
  // never made.
  const ToolReply echoed = tool_reply(host.call_tool("echo", Value{{"x", 1}}));
  EXPECT_EQ(echoed.status, 1u);
  EXPECT_EQ(echoed.polls, 2u);
  EXPECT_EQ(echoed.details["arguments"]["x"], 1);

  ToolReply unknown;
  const std::vector<std::string> failures =
      failures_of([&] { unknown = tool_reply(host.call_tool("no_such_tool", Value::object())); });
  EXPECT_EQ(failures.size(), 1u);
  // Status 0 is also what a running call has, so the raised failure is what tells the two apart.
  EXPECT_EQ(unknown.status, 0u);
  EXPECT_FALSE(unknown.text.empty());
  EXPECT_TRUE(host.breaches().empty());
}

TEST(SchemaChecks, FaultsOfAToolSchema) {
  struct Case {
    const char* what;
    std::string schema;
    // Expected in this order. A path starts at "arguments", and "[]" stands for the items of a
    // list, so property d inside the items of c becomes arguments.c[].d.
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"described at every depth",
       R"({"type":"object","properties":{"list":{"type":"array","description":"d","items":)"
       R"({"type":"object","properties":{"x":{"type":"string","description":"e"}}}}},)"
       R"("required":["list"],"allOf":[{"if":{"properties":{"list":{"const":1}}},)"
       R"("then":{"required":["list"]}}]})",
       {}},
      {"not an object schema",
       R"({"type":"array"})",
       {"the schema is not an object schema of type \"object\""}},
      {"undescribed, empty and nested",
       R"({"type":"object","properties":{"a":{"type":"string"},)"
       R"("b":{"description":""},"c":{"description":"c","items":{"properties":{"d":{}}}}}})",
       {"arguments.a has no description", "arguments.b has no description",
        "arguments.c[].d has no description"}},
      {"required but no property",
       R"({"type":"object","properties":{"a":{"description":"a"}},"required":["a","b"]})",
       {"arguments requires \"b\", which is not a property"}},
  };
  // The first case also shows that properties named in an "if" need no description: list has none
  // there and is not reported.
  for (const Case& c : cases) EXPECT_EQ(schema_faults(c.schema), c.faults) << c.what;
  const std::vector<std::string> not_json = schema_faults("{");
  ASSERT_EQ(not_json.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest is the parser's own wording and is left
  // open.
  EXPECT_EQ(not_json[0].rfind("the schema is not JSON: ", 0), 0u) << not_json[0];
}

TEST(SchemaChecks, ArgumentsAgainstASchema) {
  auto schema = json::parse(
      R"({"type":"object","properties":{)"
      R"("action":{"type":"string","enum":["add","list"]},)"
      R"("text":{"type":"string","minLength":2},)"
      R"("id":{"type":"integer","minimum":0,"maximum":9},)"
      R"("edits":{"type":"array","minItems":1,"items":{"type":"object","required":["old"],)"
      R"("properties":{"old":{"type":"string"},"all":{"type":"boolean"}}}}},)"
      R"("allOf":[{"if":{"properties":{"action":{"const":"add"}},"required":["action"]},)"
      R"("then":{"anyOf":[{"required":["text"]},{"required":["edits"]}]}}]})");
  ASSERT_TRUE(schema.ok());
  struct Case {
    const char* arguments;
    // Empty when the arguments fit, otherwise the one mismatch that is reported. For {"all":1}
    // that is the missing "old", although "all" has the wrong type as well.
    std::string why;
  };
  // Lengths count characters, not bytes: "é" takes two bytes in UTF-8 and is still shorter than 2.
  // Bounds are inclusive, so id 9 passes and 10 does not. The "then" part applies only when action
  // is "add", which is why empty arguments pass.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"action":"add","text":"é!"})", ""},
      {R"({"action":"add","edits":[{"old":"a","all":true}],"id":9})", ""},
      {R"([])", "arguments is not of type object"},
      {R"({"action":"remove"})", R"(arguments.action is none of ["add","list"])"},
      {R"({"action":"list","text":"é"})", "arguments.text is shorter than 2"},
      {R"({"id":1.5})", "arguments.id is not of type integer"},
      {R"({"id":10})", "arguments.id is above 9"},
      {R"({"id":-1})", "arguments.id is below 0"},
      {R"({"edits":[]})", "arguments.edits has fewer than 1 items"},
      {R"({"edits":[{"old":"a"},{"all":1}]})", "arguments.edits[1] lacks old"},
      {R"({"edits":[{"old":"a","all":1}]})", "arguments.edits[0].all is not of type boolean"},
      {R"({"action":"add"})", "arguments matches no anyOf choice (first: arguments lacks text)"},
  };
  for (const Case& c : cases) {
    auto arguments = json::parse(c.arguments);
    // Stops at arguments that do not parse, since there would be no value to check against the
    // schema.
    ASSERT_TRUE(arguments.ok()) << c.arguments;
    EXPECT_EQ(schema_mismatch(*schema, *arguments), c.why) << c.arguments;
  }
}

}  // namespace
}  // namespace qel::harness::testing
