// Tool results as the script sees them, large results as receipts, native
// content and selection, and the result envelope's forms.
#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

// Adds three tools to the fixture's own: one with a result too large to pass inline by default,
// one that fails, and one that ends the script calling it. The tests run scripts against them and
// check either the outcome or the whole envelope around it, along with the requests the host
// service received.
class CodemodeResults : public CodemodeTest {
 protected:
  void SetUp() override {
    CodemodeTest::SetUp();
    service.add_tool(
        {"big", [](const Value& arguments) {
           // The default is above 1 MiB (1048576). A script may ask for another size to come in
           // just below that.
           const size_t size = arguments.value("size", 1100000);
           return Value{
               {"content", Value::array({{{"type", "text"}, {"text", std::string(size, 'b')}},
                                         {{"type", "text"}, {"text", "tail"}}})},
               {"details", {{"size", size}}}};
         }});
    service.add_tool({"broken",
                      [](const Value&) {
                        return text_result("it broke", {{"code", 7}});
                      },
                      true});
    // The first flag after the handler marks the result as an error, as for broken; the second
    // makes the call end the script.
    service.add_tool({"finish", [](const Value&) { return text_result("all done"); }, false, true});
  }
};

TEST_F(CodemodeResults, AFailedToolRejectsWithItsResult) {
  // The rejection carries the tool's text in its message and the whole result in e.result.
  // Catching it lets the run complete, while the call's own entry still records the error.
  Value outcome = run(R"(
    try { await tools.broken({}); } catch (e) { return {message: e.message, code: e.result.details.code}; }
  )");
  EXPECT_EQ(outcome["status"], "completed");
  EXPECT_EQ(outcome["result"],
            Value({{"message", "tool returned isError: it broke"}, {"code", 7}}));
  EXPECT_EQ(outcome["calls"][0]["status"], "error");
  EXPECT_EQ(outcome["calls"][0]["isError"], true);
}

TEST_F(CodemodeResults, LargeResultsArriveAsReceiptsReadOnDemand) {
  // The receipt is read while it is held, then released and touched again. That last access is
  // latched, so the run fails although the script catches the exception and returns normally.
  Value outcome = run(R"(
    const r = await tools.big({});
    const first = r.content[0].text.length;
    const frozen = Object.isFrozen(r.content);
    tools.release(r);
    let after = '';
    try { r.details; } catch (e) { after = e.message; }
    print(after);
    return {first, frozen};
  )");
  EXPECT_EQ(outcome["status"], "error");
  EXPECT_EQ(outcome["error"], "released or invalid native receipt");
  EXPECT_EQ(service.held_results(), 0u);
  // Sixteen chunks hold 1048576 bytes, fewer than the 1100000 of the text alone, so a seventeenth
  // is needed.
  EXPECT_GE(service.requests_of("read_result").size(), 17u);  // 65536-byte chunks

  // The text is 576 bytes short of 1 MiB. Only its length is returned, so the outcome itself stays
  // small.
  Value kept = run("const r = await tools.big({size: 1048000}); return r.content[0].text.length;");
  EXPECT_EQ(kept["status"], "completed");
  EXPECT_EQ(kept["result"], 1048000);
}

TEST_F(CodemodeResults, ASelectedReceiptBecomesTheResultReference) {
  // The this-> is needed: the variable being declared already hides the method of the same name
  // within its own initializer.
  Value envelope = this->envelope({{"code", "tools.result(await tools.big({})); return 1;"}});
  ASSERT_EQ(envelope.size(), 3u) << envelope;
  EXPECT_EQ(envelope["isError"], false);
  EXPECT_EQ(envelope["resultReference"]["version"], 1);
  EXPECT_EQ(envelope["resultReference"]["id"], "req-1");
  EXPECT_EQ(service.held_results(), 1u);  // handed over to the host
}

TEST_F(CodemodeResults, ATerminatingToolEndsTheScript) {
  // The tool's result becomes the reference just as if the script had passed it to tools.result,
  // and the await does not return to the script.
  Value envelope = this->envelope({{"code", "await tools.finish({}); print('never'); return 1;"}});
  EXPECT_EQ(envelope["resultReference"]["id"], "req-1");
  Value outcome = run("await tools.finish({}); return 1;");
  (void)outcome;  // the reference form carries no details
  EXPECT_TRUE(service.requests_of("read_result").empty());
}

TEST_F(CodemodeResults, EmittedAndSelectedContent) {
  // Emitted content keeps the order of the calls: first the blocks of the tool result, then the
  // literal one. The echo tool's text is its arguments as JSON, hence the quoted {"a":1}.
  Value emitted = envelope({{"code", R"(
    const r = await tools.echo({a: 1});
    tools.emit(r);
    tools.emit([{type: 'text', text: 'second'}]);
    return {done: true};
  )"}});
  EXPECT_EQ(emitted["isError"], false);
  EXPECT_EQ(
      emitted["result"]["content"],
      Value::parse(R"([{"type":"text","text":"{\"a\":1}"},{"type":"text","text":"second"}])"));
  // The result of a failed tool can be selected too. Its isError carries over to the envelope,
  // even though the script caught the rejection and returned.
  Value selected = envelope(
      {{"code",
        "try { await tools.broken({}); } catch (e) { tools.result(e.result); } return 0;"}});
  EXPECT_EQ(selected["isError"], true);
  EXPECT_EQ(selected["result"]["content"][0]["text"], "it broke");
  EXPECT_EQ(selected["result"]["details"], Value({{"code", 7}}));
  // A returned object with native content has those blocks moved into the envelope's content. The
  // details keep only a summary in their place, here a count of 1, so the text is not sent twice.
  Value promoted = envelope({{"code", "return {content: [{type: 'text', text: 'p'}], a: 1};"}});
  EXPECT_EQ(promoted["result"]["content"][0]["text"], "p");
  EXPECT_EQ(promoted["result"]["details"]["result"]["content"],
            Value({{"promoted", true}, {"count", 1}}));
}

TEST_F(CodemodeResults, MisusedSelectionsAreLatched) {
  struct Case {
    const char* code;
    const char* error;
  };
  // Where a script catches the misuse and returns 1, the run must still fail. Index 5 is refused
  // because echo's result has a single block, and type names are matched by case. In 'QR==' the R
  // stands for 17 (010001), whose last four bits are left over and not zero, so the base64 is not
  // canonical.
  const std::vector<Case> cases = {
      {"try { tools.result({content: []}); } catch (e) {} return 1;",
       "tools.result requires a finalized native result"},
      {"const r = await tools.echo({}); tools.emit(r); try { tools.result(r); } catch (e) {} "
       "return 1;",
       "tools.result requires exactly one selection and cannot combine with tools.emit"},
      {"const r = await tools.echo({}); try { tools.emit(r, [5]); } catch (e) {} return 1;",
       "invalid emitted JSON"},
      {"try { tools.emit([{type: 'Text', text: 'x'}]); } catch (e) {} return 1;",
       "unsupported native content block (only text/image supported)"},
      {"tools.emit([{type: 'image', mimeType: 'image/png', data: 'QR=='}]);",
       "native image data must be nonempty canonical base64"},
      {"const r = await tools.echo({}); tools.result(r); return {content: []};",
       "returned native content conflicts with tools.result"},
  };
  for (const Case& c : cases) {
    Value outcome = run(c.code);
    EXPECT_EQ(outcome["status"], "error") << c.code;
    EXPECT_EQ(outcome["error"], c.error) << c.code;
  }
}

TEST_F(CodemodeResults, HostTextsNeverShowTheRuntimeKey) {
  service.add_tool(
      {"leaky", [this](const Value&) { return text_result("key=" + service.runtime_key); }});
  service.add_tool({"leaky_error", [](const Value&) { return text_result(""); }});
  service.intercept = [this](const Value& request) -> std::optional<harness::ActionReply> {
    // Request ids run on across calls: leaky below takes req-1, so req-2 is the call to
    // leaky_error. This reply puts the key both in the error text and in a member's name; other
    // requests fall through to the service.
    if (request["op"] == "poll" && request["requestId"] == "req-2") {
      return harness::ActionReply{0,
                                  json::write({{"requestId", "req-2"},
                                               {"status", "failed"},
                                               {"error", "bad " + service.runtime_key + " req-2"},
                                               {"x" + service.runtime_key, 1}})};
    }
    return std::nullopt;
  };
  // A result holding the key reads back changed, so it is refused whole.
  harness::ToolOutcome read = call({{"code", "const r = await tools.leaky({}); return r;"}});
  EXPECT_EQ(json::parse(read.text)->at("result").at("details").at("error"),
            "invalid result chunk identity/length/cursor/EOF");
  harness::ToolOutcome failed = call({{"code", "await tools.leaky_error({}); return 1;"}});
  EXPECT_EQ(json::parse(failed.text)->at("result").at("details").at("error"),
            "host lifecycle failed: bad [redacted] [request]");
  // Searches the whole raw text, not just the error, so the key would also be found in a member or
  // log.
  for (const std::string& text : {read.text, failed.text}) {
    EXPECT_EQ(text.find(service.runtime_key), std::string::npos) << text;
  }
}

TEST_F(CodemodeResults, HostLifecycleFailuresEndTheRun) {
  struct Case {
    std::function<std::optional<harness::ActionReply>(const Value&)> intercept;
    std::string error;
  };
  // Builds a hook that answers polls alone. It fills in the request's own id unless the case
  // brings one, so a case about the status is not rejected for its identity first.
  auto on_poll = [](Value reply) {
    return [reply](const Value& request) -> std::optional<harness::ActionReply> {
      if (request["op"] != "poll") return std::nullopt;
      Value answered = reply;
      if (!answered.contains("requestId")) answered["requestId"] = request["requestId"];
      return harness::ActionReply{0, json::write(answered)};
    };
  };
  // The 5000 characters are cut to 4096, and a failure without a text gets a default one. A
  // running status is refused once it comes with a resultReference, even a null one.
  const std::vector<Case> cases = {
      {on_poll({{"status", "failed"}, {"error", std::string(5000, 'e')}}),
       "host lifecycle failed: " + std::string(4096, 'e')},
      {on_poll({{"status", "failed"}}), "host lifecycle failed: host tool failed"},
      {on_poll({{"status", "running"}, {"resultReference", nullptr}}), "invalid host poll status"},
      {on_poll({{"status", "finished"}}), "invalid host poll status"},
      {on_poll({{"requestId", "other"}, {"status", "running"}}), "host poll identity mismatch"},
      {[](const Value& request) -> std::optional<harness::ActionReply> {
         if (request["op"] != "start") return std::nullopt;
         return harness::ActionReply{0, R"({"requestId":"r","status":"done"})"};
       },
       "invalid host start status"},
      {[](const Value& request) -> std::optional<harness::ActionReply> {
         if (request["op"] != "start") return std::nullopt;
         return harness::ActionReply{0, R"({"status":"running"})"};
       },
       "host start returned no valid requestId; uncertain start not retried"},
  };
  for (const Case& c : cases) {
    service.intercept = c.intercept;
    // The script catches whatever the call throws and returns 1, so the error status shows that a
    // broken host exchange ends the run whatever the script does.
    Value outcome = run("try { await tools.echo({}); } catch (e) {} return 1;");
    EXPECT_EQ(outcome["status"], "error");
    EXPECT_EQ(outcome["error"], c.error);
  }
}

}  // namespace
}  // namespace qel::codemode::testing
