// Code mode inside a harness script, end to end: the harness's own
// ToolProgram service offers the edit plug-in's tool and scripted tools of
// its own, and scripts list and call them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/harness/script.hpp"
#include "qel/harness/service.hpp"
#include "qel/json/json.hpp"

namespace qel::codemode::testing {
namespace {

using harness::testing::read_file;
using harness::testing::TempDir;
using harness::testing::write_file;
using json::Value;

const std::string kCodemode = QEL_CODEMODE_PATH;
const std::string kEdit = QEL_EDIT_DIAGNOSTICS_PATH;

// Four ways a scripted tool can answer: a bare text, a full result object, a result marked
// isError, and an error with no result. Only lookup has a description and parameters, so the
// catalog test can see what stands in for them elsewhere. Tests rely on this order and on there
// being four entries.
const Value kScriptedTools = Value::parse(R"([
  {"name": "lookup", "description": "Looks a word up",
   "parameters": {"type": "object", "properties": {"word": {"type": "string"}}},
   "result": "found"},
  {"name": "stats",
   "result": {"content": [{"type": "text", "text": "3 files"}], "details": {"files": 3}}},
  {"name": "denied", "result": {"content": [{"type": "text", "text": "not allowed"}],
                                "isError": true}},
  {"name": "broken", "error": "disk on fire"}
])");

// Settings of the toolProgram service, not of the host: the edit plug-in goes into the service's
// own plugin list, while run_calls loads codemode as a plug-in of the host. Without it the catalog
// holds the scripted tools alone.
Value tool_program(const Value& tools, bool with_edit = true) {
  Value settings{{"tools", tools}};
  if (with_edit) settings["plugins"] = Value::array({kEdit});
  return settings;
}

// Runs one harness script with the codemode plug-in loaded and one codemode
// call per entry of `calls`; the answer is each call's final line, in order.
std::vector<Value> run_calls(const Value& tool_program_settings, const std::vector<Value>& calls) {
  Value steps = Value::array();
  for (const Value& arguments : calls)
    steps.push_back({{"call", "codemode"}, {"arguments", arguments}});
  const Value script{{"host",
                      {{"plugins", Value::array({kCodemode})},
                       {"services", {{"toolProgram", tool_program_settings}}}}},
                     {"steps", steps}};
  std::mutex mutex;
  std::vector<Value> lines;
  std::string transcript;
  // The callback takes the lock because it changes both the transcript and the answers. The
  // transcript keeps every line and is printed when an expectation below fails.
  const harness::ScriptResult result = harness::run_script(script, [&](const Value& line) {
    std::lock_guard lock(mutex);
    transcript += json::write(line) + "\n";
    // Only lines with a "tool" key are answers to a call; the rest would shift the positions the
    // callers index by.
    if (line.contains("tool")) lines.push_back(line);
  });
  // These checks do not stop the test, since a function that returns a value cannot use the ASSERT
  // macros. The answers may therefore be too few, and callers assert the size before they index.
  EXPECT_FALSE(result.failed) << transcript;
  EXPECT_EQ(result.breaches, 0u) << transcript;
  EXPECT_EQ(lines.size(), calls.size()) << transcript;
  return lines;
}

Value execute(const std::string& code) {
  return {{"code", code}, {"timeoutMs", 20000}};
}

// The execution outcome (or catalog page) of a call that finished.
Value details(const Value& line) {
  // Status 1 says the call itself finished, not that the script succeeded: a script that throws
  // still arrives here, with "error" as the status inside its details.
  EXPECT_EQ(line["status"], 1) << line;
  return line["result"]["result"]["details"];
}

TEST(CodemodeInTheHarness, ListsThePluginsToolsThenTheScriptedOnes) {
  const auto lines =
      run_calls(tool_program(kScriptedTools),
                {{{"action", "list"}}, {{"action", "list"}, {"offset", 1}, {"limit", 2}}});
  ASSERT_EQ(lines.size(), 2u);
  const Value all = details(lines[0]);
  std::vector<std::string> names;
  for (const Value& tool : all["tools"]) names.push_back(tool["name"].get<std::string>());
  // The edit tool comes first although the scripted tools are set first in the settings: plug-in
  // tools precede scripted ones.
  EXPECT_EQ(names, (std::vector<std::string>{"edit", "lookup", "stats", "denied", "broken"}));
  EXPECT_EQ(all["nextOffset"], nullptr);
  EXPECT_TRUE(all["tools"][0]["parameters"]["properties"].contains("path"));

  const Value page = details(lines[1]);
  // Offset 1 skips edit and limit 2 takes the next two. The stats tool was given neither
  // description nor parameters, so it is listed with an empty text and a bare object schema.
  EXPECT_EQ(page["tools"], Value::parse(R"([
    {"name": "lookup", "description": "Looks a word up",
     "parameters": {"type": "object", "properties": {"word": {"type": "string"}}}},
    {"name": "stats", "description": "", "parameters": {"type": "object"}}])"));
  // Offset 1 plus the 2 tools returned gives 3, the position of denied; the full listing above
  // ends with null instead.
  EXPECT_EQ(page["nextOffset"], 3);

  // Scripted tools alone make a catalog too.
  const auto alone = run_calls(tool_program(kScriptedTools, false), {{{"action", "list"}}});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(details(alone[0])["tools"].size(), 4u);
}

TEST(CodemodeInTheHarness, EditsAFileThroughTheEditPlugin) {
  TempDir dir("qel-codemode-edit");
  const std::string path = (dir / "notes.txt").string();
  write_file(path, "status: draft\nowner: docs team\n");
  // The path goes through json::write so that it enters the script as a quoted and escaped
  // literal.
  const auto lines =
      run_calls(tool_program(kScriptedTools),
                {execute("print('tools:', tools.list().map(t => t.name).join(', '));"
                         "const r = await tools.edit({path: " +
                         json::write(path) +
                         ", edits: [{oldText: 'status: draft', newText: 'status: final'}]});"
                         "return r.content[0].text;")});
  ASSERT_EQ(lines.size(), 1u);
  const Value outcome = details(lines[0]);
  EXPECT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["result"], "Successfully replaced 1 block(s) in " + path + ".");
  EXPECT_EQ(outcome["logs"][0]["text"], "tools: edit, lookup, stats, denied, broken");
  // Listing the tools is not recorded as a call; only the edit is.
  ASSERT_EQ(outcome["calls"].size(), 1u);
  EXPECT_EQ(outcome["calls"][0]["name"], "edit");
  EXPECT_EQ(outcome["calls"][0]["status"], "done");
  // Read back from disk, so the edit must have reached the file, and the owner line must have
  // stayed as it was.
  EXPECT_EQ(read_file(path), "status: final\nowner: docs team\n");
}

TEST(CodemodeInTheHarness, ToolsAnswerAsScriptedOrAsTheirPluginDid) {
  TempDir dir("qel-codemode-edit");
  const std::string path = (dir / "notes.txt").string();
  write_file(path, "status: draft\n");
  struct Case {
    std::string code;
    std::string status;
    Value result;
    std::string error;  // the start of the run's error text
  };
  const std::vector<Case> cases = {
      {"return (await tools.lookup({word: 'x'})).content;", "completed",
       Value::parse(R"([{"type": "text", "text": "found"}])"), ""},
      {"return (await tools.stats({})).details;", "completed", {{"files", 3}}, ""},
      {"try { await tools.denied({}); } catch (e) { return [e.message, e.result.isError]; }",
       "completed", Value::array({"tool returned isError: not allowed", true}), ""},
      {"await tools.broken({});", "error", nullptr, "host lifecycle failed: disk on fire"},
      // Read in two chunks; the first cut falls inside a two-byte character.
      {"return (await tools.accents({})).content[0].text === '\u00e9'.repeat(40000);", "completed",
       true, ""},
      {"await tools.edit({path: " + json::write(path) +
           ", edits: [{oldText: 'absent', newText: 'x'}]});",
       "error", nullptr, "host lifecycle failed: error: edits[0].oldText not found in " + path},
  };
  std::vector<Value> calls;
  for (const Case& c : cases) calls.push_back(execute(c.code));
  // A copy takes the extra tool, as the shared list is constant. Its 40000 characters of two bytes
  // each make 80000 bytes of text, enough to need a second chunk.
  Value tools = kScriptedTools;
  std::string accents;
  for (int i = 0; i < 40000; ++i) accents += "\u00e9";
  tools.push_back({{"name", "accents"}, {"result", accents}});
  const auto lines = run_calls(tool_program(tools), calls);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Value outcome = details(lines[i]);
    EXPECT_EQ(outcome["status"], cases[i].status) << cases[i].code << outcome;
    EXPECT_EQ(outcome["result"], cases[i].result) << cases[i].code;
    // A completed run may have no error text, and reading a non-string as one would throw, so it
    // counts as empty.
    const std::string error =
        outcome["error"].is_string() ? outcome["error"].get<std::string>() : "";
    // Compares only as much as the case expects, since an error may go on after it. With an empty
    // expectation this compares two empty texts and passes whatever happened, so the next check is
    // needed to catch an unexpected error.
    EXPECT_EQ(error.substr(0, cases[i].error.size()), cases[i].error) << cases[i].code;
    EXPECT_EQ(error.empty(), cases[i].error.empty()) << cases[i].code << error;
  }
  // The edit whose old text is absent must leave the file untouched.
  EXPECT_EQ(read_file(path), "status: draft\n");
}

TEST(CodemodeInTheHarness, RefusesScriptedToolsItCannotOffer) {
  struct Case {
    std::string tools;
    std::string fault;
  };
  // The fault names the entry by its position from zero, which the misspelt key in the second
  // entry shows as tools[1]. The edit case clashes only because tool_program adds the edit plug-in
  // by default.
  const std::vector<Case> cases = {
      {R"([{"result": "x"}])", "toolProgram.tools[0] needs a name"},
      {R"([{"name": "a"}])", "toolProgram.tools[0] needs either a result or an error"},
      {R"([{"name": "a", "result": "x", "error": "y"}])",
       "toolProgram.tools[0] needs either a result or an error"},
      {R"([{"name": "a", "result": 5}])",
       "toolProgram.tools[0].result must be a tool result object or a text"},
      {R"([{"name": "a", "error": {}}])", "toolProgram.tools[0].error must be a text"},
      {R"([{"name": "a", "result": "x", "parameters": []}])",
       "toolProgram.tools[0].parameters must be an object"},
      {R"([{"name": "a", "result": "x"}, {"name": "b", "reslt": "x"}])",
       "toolProgram.tools[1] has an unknown key \"reslt\""},
      {R"([{"name": "edit", "result": "x"}])", "toolProgram offers the tool edit twice"},
      {R"({"name": "a"})", "toolProgram.tools must be an array"},
  };
  for (const Case& c : cases) {
    const auto lines = run_calls(tool_program(Value::parse(c.tools)), {{{"action", "list"}}});
    ASSERT_EQ(lines.size(), 1u);
    // Status 2 is a call that failed as a whole, with its error on the line itself, so details()
    // does not apply. run_calls still expects the harness script not to fail: bad settings show up
    // at the call.
    EXPECT_EQ(lines[0]["status"], 2) << c.tools;
    EXPECT_EQ(lines[0]["error"],
              "ToolProgram (action 30) unavailable: ToolProgram action 30 "
              "failed: harness: " +
                  c.fault +
                  ". Upgrade to a host implementing protocol v1; no "
                  "direct-call fallback.")
        << c.tools;
  }
}

// The harness's own ToolProgram service, asked directly as a host serving
// two invocations at once: each one's calls and results are its own, and an
// id of the other's gets the answer an unknown id gets.
TEST(CodemodeInTheHarness, TheServiceKeepsEachInvocationsCallsAndResultsApart) {
  const harness::HostOptions options;
  // Declared before the service, along with the options and settings, so that all three outlive
  // it.
  harness::SessionBranches sessions("session");
  const Value settings = tool_program(kScriptedTools, false);
  std::unique_ptr<harness::ActionService> service;
  for (const harness::ServiceModule& module : harness::builtin_service_modules()) {
    if (module.name == "toolProgram") service = module.create({options, sessions, settings});
  }
  ASSERT_TRUE(service);
  // The runtimeHandle of the invocation is the context of its requests.
  auto ask = [&](uintptr_t invocation, const Value& request) {
    const std::string text = json::write(request);
    const harness::ActionReply reply =
        service->serve({30, text, reinterpret_cast<void*>(invocation), ""});
    auto parsed = json::parse(reply.reply);
    Value answer = parsed ? std::move(*parsed) : Value();
    answer["(status)"] = reply.status;
    return answer;
  };
  const Value started =
      ask(1, {{"op", "start"}, {"name", "lookup"}, {"arguments", Value::object()}});
  const std::string id = started["requestId"];
  // A poll for a foreign id is answered normally, with status 0 and a failed call in the body,
  // whereas reading or measuring a foreign result fails with status 1.
  EXPECT_EQ(
      ask(2, {{"op", "poll"}, {"requestId", id}}),
      Value({{"requestId", id}, {"status", "failed"}, {"error", "unknown call"}, {"(status)", 0}}));
  // Asked after the other invocation's poll, to show that this did not use up or spoil the call.
  EXPECT_EQ(ask(1, {{"op", "poll"}, {"requestId", id}})["status"], "done");
  // The id of the request also names its result. The limit is far above the size of this small
  // result, so one read returns all of it.
  const Value read = {{"op", "read_result"}, {"resultId", id}, {"offset", 0}, {"limit", 65536}};
  EXPECT_EQ(ask(2, read), Value({{"error", "harness: no result " + id}, {"(status)", 1}}));
  EXPECT_EQ(ask(2, {{"op", "measure_result_content"}, {"resultId", id}, {"indices", nullptr}}),
            Value({{"error", "harness: no result " + id}, {"(status)", 1}}));
  // Another invocation's release leaves the result where it is.
  (void)ask(2, {{"op", "release_result"}, {"resultId", id}});
  // Holds only because the whole result fits in one read; with a shorter limit the data would be
  // smaller than the total.
  EXPECT_EQ(ask(1, read)["byteLength"], ask(1, read)["data"].get<std::string>().size());
  // The result has one block, so index 5 matches nothing and adds nothing. The 30 bytes are block
  // 0 written as compact JSON, {"type":"text","text":"found"}, without the brackets of its array.
  EXPECT_EQ(ask(1, {{"op", "measure_result_content"}, {"resultId", id}, {"indices", {0, 5}}}),
            Value({{"resultId", id}, {"contentBlocks", 1}, {"encodedBytes", 30}, {"(status)", 0}}));
}

}  // namespace
}  // namespace qel::codemode::testing
