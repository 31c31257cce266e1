// Argument forms and input errors, through the real entry.
#include <gtest/gtest.h>

#include "edit_fixture.hpp"

namespace qel::edit::testing {
namespace {

class EditInputTest : public EditPluginTest {
 protected:
  void SetUp() override {
    // The base SetUp loads the plug-in, so an override has to call it or every call in the tests
    // would have no tool to reach.
    EditPluginTest::SetUp();
    write_file(dir_.file("a.txt"), "alpha\nbeta\ngamma\n");
  }
};

TEST_F(EditInputTest, InvalidInputsFailWithTheirMessagesAndTouchNothing) {
  const std::string not_object =
      "Edit tool input is invalid. Provide an object with a string path and an edits array.";
  const std::string bad_path = "Edit tool input is invalid. path must be a non-empty string.";
  const std::string bad_edits =
      "Edit tool input is invalid. edits must be an array of { oldText, newText } objects.";
  const std::string no_edits =
      "Edit tool input is invalid. edits must contain at least one replacement.";
  // A valid edit, so that the rows about path can fail for no reason but the path.
  const json::Value good = {{"oldText", "beta"}, {"newText", "BETA"}};
  struct Case {
    json::Value arguments;
    std::string message;
  };
  // String values of edits are parsed as JSON before they are judged: "[]" gives the message for
  // an empty list, while "not json" gives the one for a wrong type. A lone object without newText
  // also counts as a wrong type, but inside an array the faulty item is named by its zero-based
  // index, here edits[1].
  const Case cases[] = {
      {json::Value::array(), not_object},
      {"a.txt", not_object},
      {{{"edits", {good}}}, bad_path},
      {{{"path", ""}, {"edits", {good}}}, bad_path},
      {{{"path", 7}, {"edits", {good}}}, bad_path},
      {{{"path", "a.txt"}}, bad_edits},
      {{{"path", "a.txt"}, {"edits", nullptr}}, bad_edits},
      {{{"path", "a.txt"}, {"edits", 3}}, bad_edits},
      {{{"path", "a.txt"}, {"edits", "not json"}}, bad_edits},
      {{{"path", "a.txt"}, {"edits", "{\"oldText\":1,\"newText\":\"x\"}"}}, bad_edits},
      {{{"path", "a.txt"}, {"edits", {{"oldText", "beta"}}}}, bad_edits},
      {{{"path", "a.txt"}, {"edits", json::Value::array()}}, no_edits},
      {{{"path", "a.txt"}, {"edits", "[]"}}, no_edits},
      {{{"path", "a.txt"}, {"edits", {good, {{"oldText", "gamma"}}}}},
       "Edit tool input is invalid. edits[1] must provide string oldText and newText."},
  };
  for (const Case& c : cases) {
    // Status 2 goes with an error text and status 1 with a finished edit throughout these tests.
    auto result = call(c.arguments);
    EXPECT_EQ(result.status, 2u) << c.arguments.dump();
    EXPECT_EQ(result.text, c.message) << c.arguments.dump();
  }
  // The last row holds a valid edit of beta before the faulty one, so unchanged bytes also show
  // that no edit is applied when a later one is malformed.
  EXPECT_EQ(read_file(dir_.file("a.txt")), "alpha\nbeta\ngamma\n");
}

TEST_F(EditInputTest, EveryAcceptedFormEditsTheFile) {
  const std::string array_text = R"([{"oldText":"beta","newText":"BETA"}])";
  const std::string object_text = R"({"oldText":"beta","newText":"BETA"})";
  struct Case {
    const char* name;
    json::Value arguments;
  };
  // Every row describes the same change of beta to BETA. In the last row the empty edits array is
  // not refused as it is in the test above, because the pair beside it supplies one replacement.
  const Case cases[] = {
      {"array", {{"path", "a.txt"}, {"edits", {{{"oldText", "beta"}, {"newText", "BETA"}}}}}},
      {"array as string", {{"path", "a.txt"}, {"edits", array_text}}},
      {"object as string", {{"path", "a.txt"}, {"edits", object_text}}},
      {"single object", {{"path", "a.txt"}, {"edits", {{"oldText", "beta"}, {"newText", "BETA"}}}}},
      {"legacy pair", {{"path", "a.txt"}, {"oldText", "beta"}, {"newText", "BETA"}}},
      {"legacy pair with empty edits",
       {{"path", "a.txt"},
        {"edits", json::Value::array()},
        {"oldText", "beta"},
        {"newText", "BETA"}}},
  };
  for (const Case& c : cases) {
    // Restored for each row, since the row before has already turned beta into BETA and the next
    // search would find nothing.
    write_file(dir_.file("a.txt"), "alpha\nbeta\ngamma\n");
    auto result = call(c.arguments);
    ASSERT_EQ(result.status, 1u) << c.name << ": " << result.text;
    EXPECT_EQ(result.content, "Successfully replaced 1 block(s) in a.txt.") << c.name;
    EXPECT_EQ(read_file(dir_.file("a.txt")), "alpha\nBETA\ngamma\n") << c.name;
  }
}

TEST_F(EditInputTest, LegacyPairComesAfterTheEditsAndTakesOnlyABooleanReplaceAll) {
  write_file(dir_.file("b.txt"), "x y x\nz\n");
  auto result = call({{"path", "b.txt"},
                      {"edits", {{{"oldText", "z"}, {"newText", "Z"}}}},
                      {"oldText", "x"},
                      {"newText", "X"},
                      {"replaceAll", "yes"}});
  ASSERT_EQ(result.status, 2u);
  EXPECT_TRUE(
      result.text.starts_with("error: edits[1].oldText occurs 2 times in b.txt (line 1 (2 times))"))
      << result.text;

  // With a real true the same pair is accepted. The reported 2 counts replacements made, not edits
  // sent. The z line stays lower case, which also shows that the failed call before wrote nothing.
  result = call({{"path", "b.txt"}, {"oldText", "x"}, {"newText", "X"}, {"replaceAll", true}});
  ASSERT_EQ(result.status, 1u) << result.text;
  EXPECT_EQ(result.content, "Successfully replaced 2 block(s) in b.txt.");
  EXPECT_EQ(read_file(dir_.file("b.txt")), "X y X\nz\n");
}

TEST_F(EditInputTest, PathsResolveAgainstTheCallDirectory) {
  std::filesystem::create_directory(dir_.file("sub"));
  write_file(dir_.file("sub/c.txt"), "one\n");
  auto relative = edit("sub/c.txt", "one", "two");
  ASSERT_EQ(relative.status, 1u) << relative.text;
  EXPECT_EQ(relative.content, "Successfully replaced 1 block(s) in sub/c.txt.");
  // Searches for the text the relative call wrote, so both paths must have reached the same file.
  auto absolute = edit(dir_.file("sub/c.txt"), "two", "three");
  ASSERT_EQ(absolute.status, 1u) << absolute.text;
  EXPECT_EQ(read_file(dir_.file("sub/c.txt")), "three\n");

  // Three spaces are not an empty string, so the path passes the input check and fails when the
  // file is read. The message repeats the path untrimmed, hence the four spaces after the colon.
  auto blank = edit("   ", "a", "b");
  EXPECT_EQ(blank.status, 2u);
  EXPECT_EQ(blank.text, "Could not read file:    . No such file or directory (os error 2)");
  auto directory = edit("sub", "a", "b");
  EXPECT_EQ(directory.text, "Could not read file: sub. Is a directory (os error 21)");
}

TEST_F(EditInputTest, ResultCarriesDiffPatchAndFirstChangedLine) {
  auto result = call({{"path", "a.txt"},
                      {"edits",
                       {{{"oldText", "alpha"}, {"newText", "ALPHA"}},
                        {{"oldText", "gamma"}, {"newText", "{gamma"}}}}});
  ASSERT_EQ(result.status, 1u) << result.text;
  // Line feeds inside JSON strings are escaped, so a raw one could come from pretty-printing
  // alone.
  EXPECT_EQ(result.text.find('\n'), std::string::npos) << "compact JSON";
  // The second edit adds an opening brace without a closing one, which makes the balance +1. It is
  // a warning: the status is still 1 and both blocks are replaced.
  EXPECT_EQ(result.content,
            "Successfully replaced 2 block(s) in a.txt.\n"
            "warning: edits[1] changes brace balance by +1 '{' (line 3)");
  const auto& details = result.details;
  // Collected in iteration order and compared as a list, so a missing, extra or reordered key
  // fails.
  std::vector<std::string> keys;
  for (const auto& [key, value] : details.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"diff", "patch", "first_changed_line"}));
  EXPECT_EQ(details["diff"], "-1 alpha\n+1 ALPHA\n 2 beta\n-3 gamma\n+3 {gamma");
  EXPECT_EQ(details["patch"],
            "--- a.txt\n+++ a.txt\n@@ -1,3 +1,3 @@\n-alpha\n+ALPHA\n beta\n-gamma\n+{gamma\n");
  EXPECT_EQ(details["first_changed_line"], 1);
}

}  // namespace
}  // namespace qel::edit::testing
