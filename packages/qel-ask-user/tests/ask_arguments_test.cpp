// The argument rules as the opened dialogs show them: every rule and text,
// through the plug-in's real entry.
#include "ask_fixture.hpp"

namespace qel::ask::testing {
namespace {

using harness::ActionReply;

// Runs the argument rules against a scripted host, so the tests see the rules through the dialogs
// that get opened rather than by calling the parser.
class AskArgumentsTest : public AskTest {
 public:
  void SetUp() override {
    // The scripted host accepts each open request and answers any other request with the text
    // "ok". A valid call therefore moves on by one question per poll.
    start_with([](uint32_t, const std::string& request, void*) -> std::optional<ActionReply> {
      if (parse(request)["op"] == "open") return ActionReply{0, R"({"status":"open"})"};
      return ActionReply{0, R"({"status":"answered","answer":{"text":"ok"}})"};
    });
  }

  struct Run {
    std::string failure;     // the final failure text, empty when it finished
    std::vector<Value> uis;  // every opened ui object, in order
  };
  // Drives one call from start to release and collects what it showed. The list of actions is
  // shared by all runs of a test, so only entries from the starting count onward belong to this
  // one.
  Run run(const std::string& arguments) {
    const size_t from = action_count();
    const uint64_t token = begin(arguments);
    Run out;
    // Three questions, the most a call may hold, take four polls: the first opens question one,
    // the next two each record an answer and open the following question, and the fourth finishes.
    // The bound of ten keeps a call that never ends from hanging the test.
    for (int i = 0; i < 10; ++i) {
      auto outcome = poll(token);
      if (outcome.status == 2) out.failure = outcome.text;
      if (outcome.status != 0) break;
    }
    // Released after failures as well as successes, so no call is left over for the next case.
    EXPECT_TRUE(host_->release("ask_user", token).ok());
    auto all = host_->actions();
    for (size_t i = from; i < all.size(); ++i) {
      Value request = parse(all[i].request);
      if (request["op"] == "open") out.uis.push_back(request["ui"]);
    }
    return out;
  }
};

// Where arguments break two rules, the expected text shows which is checked first: displayMode
// before timeout, timeout before the number of options, and an option's title before its
// description.
TEST_F(AskArgumentsTest, ErrorsInCheckOrder) {
  const std::string q500(500, 'x');
  std::string wide500;
  // 500 characters but 1000 bytes, and still valid, so the limit on the question counts characters
  // and not bytes.
  for (int i = 0; i < 500; ++i) wide500 += "\xC3\xA9";  // two bytes, one character
  // One option more than the limit of 20, named o0 to o20.
  const std::string opts21 = [] {
    std::string list = "[";
    for (int i = 0; i < 21; ++i)
      list += std::string(i ? "," : "") + "\"o" + std::to_string(i) + "\"";
    return list + "]";
  }();
  struct Case {
    std::string arguments;
    const char* failure;  // "" when the arguments are valid
  };
  // Some valid cases show what is ignored. A type of 7 is no string and reads as absent, and so
  // does a "questions" that is no array. A confirmation skips the checks on timeout, displayMode
  // and questions. Length is measured after trimming, so 500 characters with blanks around them
  // pass while 501 fail. A timeout on the item hides the one above it: 5 over 0 passes, 0 over 5
  // fails.
  const Case cases[] = {
      {"null", "each question must contain 1-500 characters"},
      {"[1,2]", "each question must contain 1-500 characters"},
      {R"({"type":"Confirm","summary":"s"})", "type must be question or confirm"},
      {R"({"type":" confirm","summary":"s"})", "type must be question or confirm"},
      {R"({"type":"","question":"q"})", "type must be question or confirm"},
      {R"({"type":7,"question":"q"})", ""},
      {R"({"type":"question","question":"q"})", ""},
      {R"({"type":"confirm","summary":" ","question":"\t"})", "summary is required for confirm"},
      {R"({"type":"confirm","questions":[],"timeout":0,"displayMode":"x","summary":"s"})", ""},
      {R"({"questions":[],"question":"q"})", "questions must contain 1-3 items"},
      {R"({"questions":[{},{},{},{}],"question":"q"})", "questions must contain 1-3 items"},
      {R"({"questions":"x","question":"q"})", ""},
      {R"({"question":"   "})", "each question must contain 1-500 characters"},
      {R"({"question":"\u3000\u2028"})", "each question must contain 1-500 characters"},
      {R"({"question":")" + q500 + R"("})", ""},
      {R"({"question":"  )" + q500 + R"(\n"})", ""},
      {R"({"question":"x)" + q500 + R"("})", "each question must contain 1-500 characters"},
      {R"({"question":")" + wide500 + R"("})", ""},
      {R"({"question":"q","displayMode":"Inline"})", "displayMode must be overlay or inline"},
      {R"({"question":"q","displayMode":"popup","timeout":0})",
       "displayMode must be overlay or inline"},
      {R"({"question":"q","displayMode":"  ","timeout":0})", "timeout must be a positive integer"},
      {R"({"questions":[{"question":"a","timeout":0}],"timeout":5})",
       "timeout must be a positive integer"},
      {R"({"questions":[{"question":"a","timeout":5}],"timeout":0})", ""},
      {R"({"question":"q","timeout":0,"options":)" + opts21 + "}",
       "timeout must be a positive integer"},
      {R"({"question":"q","options":)" + opts21 + "}", "a question may contain at most 20 options"},
      {R"({"question":"q","options":[" "]})", "each option requires a non-empty `title`"},
      {R"({"question":"q","options":[{"title":"","label":"L"}]})",
       "each option requires a non-empty `title`"},
      {R"({"question":"q","options":[{"label":5}]})", "each option requires a non-empty `title`"},
      {R"({"question":"q","options":[{"title":"t","description":1}]})",
       "option `description` must be a string"},
      {R"({"question":"q","options":[{"title":"t","description":null}]})",
       "option `description` must be a string"},
      {R"({"question":"q","options":[{"description":1}]})",
       "each option requires a non-empty `title`"},
      {R"({"questions":[{"question":"a"},{"question":" "}]})",
       "each question must contain 1-500 characters"},
  };
  for (const auto& c : cases) {
    // Cut to 120 characters, because some cases carry questions of 500 characters.
    SCOPED_TRACE(c.arguments.substr(0, 120));
    const size_t before = action_count();
    const Run result = run(c.arguments);
    EXPECT_EQ(result.failure, c.failure);
    // Refused arguments must not reach the host at all: the count of actions is the same as before
    // the call.
    if (*c.failure != '\0') {
      EXPECT_EQ(action_count(), before);
    }
  }
}

// Each case lists only the ui keys it is about, one object per dialog expected, so the number of
// objects also checks how many questions were opened.
TEST_F(AskArgumentsTest, FieldsAliasesAndInheritance) {
  struct Case {
    const char* arguments;
    std::vector<const char*> expected;  // per opened question: the ui keys that must match
  };
  // A value of the wrong kind counts as absent, and the search goes on: with "allow_custom":false
  // and "allowFreeform":"x" the result is false. For timeout, -5, 2.5, 3.0, "30", 1e2 and
  // 18446744073709551616 all read as none, while 18446744073709551615, the largest 64-bit value,
  // is passed on. Batch items take header, context, suggest, displayMode and timeout from the top
  // level unless they set their own; options and id stay behind, so item "a" gets id q1 and an
  // input.
  const Case cases[] = {
      {R"({"question":" ","prompt":" Asked "})", {R"({"question":"Asked","id":"q1"})"}},
      {R"({"questions":"x","question":"Top"})", {R"({"question":"Top","kind":"input"})"}},
      {R"({"question":"Top","questions":[{},{"question":"Own","questionId":"k"}]})",
       {R"({"question":"Top","id":"q1"})", R"({"question":"Own","id":"k"})"}},
      {R"({"question":"q","id":" ","questionId":" qid "})", {R"({"id":"qid"})"}},
      {R"({"question":"q","timeout":-5})", {R"({"timeout":null})"}},
      {R"({"question":"q","timeout":2.5})", {R"({"timeout":null})"}},
      {R"({"question":"q","timeout":3.0})", {R"({"timeout":null})"}},
      {R"({"question":"q","timeout":"30"})", {R"({"timeout":null})"}},
      {R"({"question":"q","timeout":1e2})", {R"({"timeout":null})"}},
      {R"({"question":"q","timeout":18446744073709551616})", {R"({"timeout":null})"}},
      {R"({"question":"q","timeout":30})", {R"({"timeout":30})"}},
      {R"({"question":"q","timeout":18446744073709551615})",
       {R"({"timeout":18446744073709551615})"}},
      {R"({"question":"q","displayMode":" inline "})", {R"({"displayMode":"inline"})"}},
      {R"({"question":"q","displayMode":"overlay"})", {R"({"displayMode":"overlay"})"}},
      {R"({"question":"q","displayMode":"  "})", {R"({"displayMode":null})"}},
      {R"({"question":"q","options":[7,null,[1, 2],true,{"name":" n "}," s "]})",
       {R"({"kind":"selector","options":[{"title":"7"},{"title":"null"},{"title":"[1,2]"},)"
        R"({"title":"true"},{"title":"n"},{"title":"s"}]})"}},
      {R"({"question":"q","options":[{"title":"t","description":"  "},{"text":"u"}]})",
       {R"({"options":[{"title":"t","description":""},{"title":"u"}]})"}},
      {R"({"question":"q","options":{"a":1}})", {R"({"kind":"input","options":[]})"}},
      {R"({"question":"q"})",
       {R"({"allowFreeform":true,"allowMultiple":false,"allowComment":false,"header":null,)"
        R"("context":null,"suggest":null})"}},
      {R"({"question":"q","options":["a"]})", {R"({"allowFreeform":false})"}},
      {R"({"question":"q","allowFreeform":"yes"})", {R"({"allowFreeform":true})"}},
      {R"({"question":"q","allow_custom":false,"allowFreeform":"x"})",
       {R"({"allowFreeform":false})"}},
      {R"({"questions":[{"question":"a","allow_custom":false}],"allowFreeform":true})",
       {R"({"allowFreeform":false})"}},
      {R"({"questions":[{"question":"a","options":["x"]}],"allow_freeform":true})",
       {R"({"allowFreeform":true})"}},
      {R"({"question":"q","multiple":true,"allow_multiple":"x","allow_comment":true})",
       {R"({"allowMultiple":true,"allowComment":true})"}},
      {R"({"questions":[{"question":"a","allowMultiple":false}],"allowMultiple":true,"allowComment":true})",
       {R"({"allowMultiple":false,"allowComment":true})"}},
      {R"({"question":"q","suggest":" s ","placeholder":"p"})", {R"({"suggest":"s"})"}},
      {R"({"question":"q","suggest":" ","placeholder":" p "})", {R"({"suggest":"p"})"}},
      {R"({"questions":[{"question":"a"},{"question":"b","header":"own","context":" c2 ",)"
       R"("suggest":"s2","options":["o"],"id":"x"}],"header":" H ","context":" C ",)"
       R"("placeholder":"P","displayMode":"inline","timeout":9,"options":["top"],"id":"top"})",
       {R"({"question":"a","id":"q1","header":"H","context":"C","suggest":"P",)"
        R"("displayMode":"inline","timeout":9,"options":[],"kind":"input"})",
        R"({"question":"b","id":"x","header":"own","context":"c2","suggest":"s2",)"
        R"("displayMode":"inline","timeout":9,"options":[{"title":"o"}],"kind":"selector"})"}},
      {R"({"question":"q","context":" ","header":"\t"})", {R"({"context":null,"header":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Run result = run(c.arguments);
    EXPECT_EQ(result.failure, "");
    // Stops the test here on a mismatch, since the loop below indexes both lists with the same
    // position.
    ASSERT_EQ(result.uis.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const Value expected = parse(c.expected[i]);
      // Only the keys named by the case are compared; the remaining values of the ui object are
      // free.
      for (const auto& [key, value] : expected.items()) {
        EXPECT_EQ(result.uis[i][key], value) << key;
      }
      // Every key is present, in order.
      std::vector<std::string> keys;
      // Checks names and order together, which works because the parsed object keeps its keys in
      // the order of the text. A key added to the open request has to be added to this list too.
      for (const auto& [key, value] : result.uis[i].items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{
                          "kind", "id", "header", "question", "context", "options", "allowMultiple",
                          "allowFreeform", "allowComment", "suggest", "displayMode", "timeout"}));
    }
  }
}

// A confirmation becomes one selector with the fixed id "confirm" and the choices Yes and No. The
// header, timeout, allowMultiple and suggest given here must leave no trace in it.
TEST_F(AskArgumentsTest, AConfirmationReadsNoOtherKey) {
  // 600 characters exceed the limit of 500 for a question, so passing shows that the limit does
  // not apply to the text of a confirmation, even when it comes from the question key.
  const std::string long_summary(600, 's');
  const Run result = run(R"({"type":"confirm","question":")" + long_summary +
                         R"(","header":"h","timeout":5,"allowMultiple":true,"suggest":"x"})");
  EXPECT_EQ(result.failure, "");
  ASSERT_EQ(result.uis.size(), 1u);
  // Compares the whole written object, so an unexpected key, a changed order or a value that
  // leaked in would fail.
  EXPECT_EQ(json::write(result.uis[0]),
            R"({"kind":"selector","id":"confirm","header":null,"question":")" + long_summary +
                R"(","context":null,"options":[{"title":"Yes"},{"title":"No"}],)"
                R"("allowMultiple":false,"allowFreeform":false,"allowComment":false,)"
                R"("suggest":null,"displayMode":null,"timeout":null})");
}

}  // namespace
}  // namespace qel::ask::testing
