// Which rule file is read, how each form of it reads, and what a change
// writes back.
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "permissions_fixture.hpp"

namespace qel::permissions::testing {
namespace {

// The fixture creates the project directory but no rule file, so each test starts without rules
// and writes the files it needs.
class RuleFiles : public PermissionsTest {};

const json::Value kEmptyRules = {{"allow", json::Value::array()}, {"deny", json::Value::array()}};

// The reported path is the user file even though it does not exist: it is the fallback when the
// project file is missing, and nobody looks whether it is there. With no allow rules there is
// nothing a call must match, so any value is allowed.
TEST_F(RuleFiles, WithNoFileAnywhereTheListsAreEmptyAndEverythingIsAllowed) {
  CallResult list = call({{"action", "list"}});
  ASSERT_EQ(list.status, 1u) << list.text;
  EXPECT_EQ(list.output["rules"], kEmptyRules);
  EXPECT_EQ(list.output["path"], user_file().string());

  CallResult check = call({{"action", "check"}, {"tool", "Bash"}, {"value", "rm -rf /"}});
  EXPECT_EQ(check.output["allowed"], true);
  EXPECT_EQ(check.output["reason"], "allowed");
}

// The two files are never merged. A project file with two empty lists still hides the user's
// rules, because its presence decides and not its content.
TEST_F(RuleFiles, TheUserFileIsReadOnlyWhileTheProjectHasNone) {
  write_file(user_file(), rules_document({"Read(*)"}, {"Bash(rm *)"}));
  CallResult from_user = call({{"action", "list"}});
  EXPECT_EQ(from_user.output["rules"]["allow"], json::Value::array({"Read(*)"}));
  EXPECT_EQ(from_user.output["path"], user_file().string());

  write_file(project_file(), rules_document(json::Value::array(), json::Value::array()));
  CallResult from_project = call({{"action", "list"}});
  EXPECT_EQ(from_project.output["rules"], kEmptyRules);
  EXPECT_EQ(from_project.output["path"], project_file().string());
}

// None of these files has to exist, since a missing one reads as empty lists and its path is
// reported all the same.
TEST_F(RuleFiles, TheUserFileLocationFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> agent_dir, userprofile, home;
    fs::path expected;
  };
  const fs::path root = project().parent_path();
  // An empty variable counts as set and gives a relative path: "" for QEL_AGENT_DIR leads to
  // "permissions.json", and "" for USERPROFILE to ".zeb/agent/permissions.json" with HOME ignored.
  // With all three unset the base is ".", which is why the last path starts with "./".
  const Case cases[] = {
      {(root / "a").string(), "/nowhere/p", "/nowhere/h", root / "a" / "permissions.json"},
      {"", "/nowhere/p", "/nowhere/h", "permissions.json"},
      {std::nullopt, (root / "p").string(), "/nowhere/h",
       root / "p" / ".zeb" / "agent" / "permissions.json"},
      {std::nullopt, "", "/nowhere/h", ".zeb/agent/permissions.json"},
      {std::nullopt, std::nullopt, (root / "h").string(),
       root / "h" / ".zeb" / "agent" / "permissions.json"},
      {std::nullopt, std::nullopt, std::nullopt, "./.zeb/agent/permissions.json"},
  };
  for (const Case& c : cases) {
    // These live for one iteration and override the values the fixture has set.
    ScopedEnv agent("QEL_AGENT_DIR", c.agent_dir);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    ScopedEnv home("HOME", c.home);
    CallResult list = call({{"action", "list"}});
    EXPECT_EQ(list.output["path"], c.expected.string());
  }
}

TEST_F(RuleFiles, WithoutCwdTheProcessWorkingDirectoryIsTheProject) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECTs, which do not leave the test early and skip that step.
  fs::current_path(project());
  write_file(project_file(), rules_document({"Bash(ls)"}, json::Value::array()));
  for (const json::Value& arguments :
       {json::Value{{"action", "list"}}, json::Value{{"action", "list"}, {"cwd", ""}},
        json::Value{{"action", "list"}, {"cwd", 5}}}) {
    // call() would add a cwd to the first argument set. An empty cwd and one that is not a string
    // must count as not given.
    CallResult list = call_as_is(arguments);
    EXPECT_EQ(list.output["path"], project_file().string()) << arguments.dump();
  }
  fs::current_path(before);
}

// The object forms clean their items and the legacy list does not: " Bash(ls)" keeps its leading
// space there, and an empty capability stays as a rule.
TEST_F(RuleFiles, BothObjectFormsAndTheLegacyListAreRead) {
  struct Case {
    const char* what;
    std::string file;
    json::Value allow, deny;
  };
  // U+3000 is a space in Unicode, so that item is blank after trimming. In the legacy list deny
  // entries, "Allow" with a capital and a capability that is a number are dropped without an
  // error. An object that has neither list gives two empty ones.
  const Case cases[] = {
      {"nested", rules_document({"a"}, {"b"}), {"a"}, {"b"}},
      {"top level", R"({"allow":["a"],"deny":["b"],"other":1})", {"a"}, {"b"}},
      {"items trimmed, blanks and non-strings dropped",
       "{\"permissions\":{\"allow\":[\"  Bash(ls)\\t\", 3, \"\", \"\\u3000\", null]}}",
       {"Bash(ls)"},
       json::Value::array()},
      {"lists that are not arrays", R"({"permissions":{"allow":"a","deny":{}}})",
       json::Value::array(), json::Value::array()},
      {"order and duplicates kept",
       rules_document({"b", "a", "b"}, json::Value::array()),
       {"b", "a", "b"},
       json::Value::array()},
      {"legacy list",
       R"j([{"effect":"allow","capability":" Bash(ls)"},{"effect":"deny","capability":"x"},
           {"effect":"Allow","capability":"y"},{"effect":"allow","capability":1},
           {"effect":"allow","capability":""},"allow",7])j",
       {" Bash(ls)", ""},
       json::Value::array()},
      {"object that is neither form", R"({"rules":["a"]})", json::Value::array(),
       json::Value::array()},
  };
  for (const Case& c : cases) {
    write_file(project_file(), c.file);
    json::Value rules = listed_rules();
    EXPECT_EQ(rules["allow"], c.allow) << c.what;
    EXPECT_EQ(rules["deny"], c.deny) << c.what;
  }
}

// The file is loaded before the action is looked at, so even an unknown action reports the broken
// file and not its own error.
TEST_F(RuleFiles, BrokenFilesFailEveryCallWithTheirCause) {
  struct Case {
    const char* what;
    std::string file;
    std::string error_start;
  };
  // A "permissions" member of the wrong type is an error even beside usable top-level lists; there
  // is no falling back to them. The byte-order mark is valid UTF-8, so it passes the encoding
  // check and fails in the parser.
  const Case cases[] = {
      {"permissions is an array", R"({"permissions":[],"allow":["a"],"deny":[]})",
       "permissions must be an object with allow/deny arrays"},
      {"permissions is a string", R"({"permissions":"x"})",
       "permissions must be an object with allow/deny arrays"},
      {"document is a number", "42", "permissions must be an object with allow/deny arrays"},
      {"document is null", "null", "permissions must be an object with allow/deny arrays"},
      {"empty file", "", "parse permissions: "},
      {"byte-order mark", "\xEF\xBB\xBF{}", "parse permissions: "},
      {"text after the value", "{} x", "parse permissions: "},
      {"not UTF-8", "{\"allow\":[\"\xFF\"]}",
       "read permissions: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // The broken text goes into the user file, which leaves the project without one, so a grant
    // that wrote in spite of the error would show up below.
    write_file(user_file(), c.file);
    for (const char* action : {"list", "check", "grant", "nonsense"}) {
      const std::string error = error_of({{"action", action}, {"rule", "x"}, {"value", "x"}});
      EXPECT_TRUE(error.starts_with(c.error_start)) << c.what << ": " << error;
      // The parser's own wording is not pinned, but some detail has to follow the prefix.
      if (c.error_start.ends_with(": ")) {
        EXPECT_GT(error.size(), c.error_start.size()) << c.what;
      }
    }
    EXPECT_FALSE(fs::exists(project_file())) << c.what;
  }
}

// stat() sees the directory, so it is chosen over the readable user file. Opening a directory for
// reading succeeds, and it is the type check afterwards that gives this error.
TEST_F(RuleFiles, ADirectoryInPlaceOfTheProjectFileCountsAsPresent) {
  write_file(user_file(), rules_document({"a"}, json::Value::array()));
  fs::create_directories(project_file());
  EXPECT_EQ(error_of({{"action", "list"}}), "read permissions: Is a directory (os error 21)");
}

TEST_F(RuleFiles, OnlyARegularFileIsRead) {
  fs::create_directories(project() / ".zeb");
  // Nothing ever writes to this FIFO. A plain open for reading would wait for a writer and hang
  // the test; the reader opens without blocking and then refuses the file type.
  ASSERT_EQ(::mkfifo(project_file().c_str(), 0600), 0);
  EXPECT_EQ(error_of({{"action", "list"}}), "read permissions: not a regular file");
  // The name must be free first, as a link cannot be created over an existing entry.
  fs::remove(project_file());
  // The link is followed to a device that never ends, so reading it to the end would not return.
  fs::create_symlink("/dev/zero", project_file());
  EXPECT_EQ(error_of({{"action", "check"}, {"value", "x"}}),
            "read permissions: not a regular file");
}

// Compares exact bytes, including the absence of a newline at the end.
TEST_F(RuleFiles, AChangeWritesTheWholeDocumentPrettyPrinted) {
  ASSERT_EQ(call({{"action", "grant"}, {"rule", "Bash(git status)"}}).status, 1u);
  EXPECT_EQ(read_file(project_file()),
            "{\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      \"Bash(git status)\"\n"
            "    ],\n"
            "    \"deny\": []\n"
            "  }\n"
            "}");
  ASSERT_EQ(call({{"action", "grant"}, {"rule", "Read(*)"}}).status, 1u);
  ASSERT_EQ(
      call({{"action", "grant"}, {"rule", "say \"hi\"\\\x01\xC3\xA9"}, {"effect", "deny"}}).status,
      1u);
  EXPECT_EQ(read_file(project_file()),
            "{\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      \"Bash(git status)\",\n"
            "      \"Read(*)\"\n"
            "    ],\n"
            "    \"deny\": [\n"
            "      \"say \\\"hi\\\"\\\\\\u0001\xC3\xA9\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // Reading the file back must undo the escapes.
  json::Value rules = listed_rules();
  EXPECT_EQ(rules["allow"], json::Value::array({"Bash(git status)", "Read(*)"}));
  EXPECT_EQ(rules["deny"], json::Value::array({"say \"hi\"\\\x01\xC3\xA9"}));
}

// The repeated "Bash(git *)" must survive as well: loading and writing neither sort nor remove
// duplicates.
TEST_F(RuleFiles, ListsComeBackUnchangedAfterAWriteAndARead) {
  const json::Value allow = {"Bash(git *)", "Read(src/*)", "x(y)z)", "Bash(git *)"};
  const json::Value deny = {"Bash(rm *)", "*sudo*"};
  write_file(project_file(),
             R"({"allow":)" + json::write(allow) + R"(,"deny":)" + json::write(deny) + "}");
  // Revoking a rule that is in neither list still succeeds and rewrites the file, which makes it a
  // way to force a load and a write without changing a rule.
  ASSERT_EQ(call({{"action", "revoke"}, {"rule", "absent"}}).status, 1u);
  json::Value rules = listed_rules();
  EXPECT_EQ(rules["allow"], allow);
  EXPECT_EQ(rules["deny"], deny);
  // The input was a compact top-level object, so the nested, indented start proves that the file
  // was rewritten.
  EXPECT_TRUE(read_file(project_file()).starts_with("{\n  \"permissions\": {\n"));
}

// A change loads whichever file is in force but writes to the project file. The user's rules are
// therefore copied into the project, in the object form, and the user file keeps its bytes.
TEST_F(RuleFiles, TheFirstChangeSeedsTheProjectFromTheUserFile) {
  write_file(user_file(), R"j([{"effect":"allow","capability":" Bash(ls) "},
                             {"effect":"allow","capability":""},
                             {"effect":"deny","capability":"Bash(rm *)"}])j");
  const std::string user_bytes = read_file(user_file());
  ASSERT_EQ(call({{"action", "revoke"}, {"rule", "not there"}}).status, 1u);
  EXPECT_EQ(read_file(user_file()), user_bytes);
  EXPECT_EQ(read_file(project_file()),
            "{\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      \" Bash(ls) \",\n"
            "      \"\"\n"
            "    ],\n"
            "    \"deny\": []\n"
            "  }\n"
            "}");
  // Read back in the object form, where items are trimmed and blanks dropped.
  EXPECT_EQ(listed_rules()["allow"], json::Value::array({"Bash(ls)"}));
}

// A grant first takes the rule out of both lists and then appends it to the chosen one. Granting
// "r" as deny turns allow r, a, r and deny r, d into allow a and deny d, r.
TEST_F(RuleFiles, AGrantLeavesOneCopyAtTheEndOfTheChosenList) {
  write_file(project_file(), rules_document({"r", "a", "r"}, {"r", "d"}));
  ASSERT_EQ(call({{"action", "grant"}, {"rule", "r"}, {"effect", "deny"}}).status, 1u);
  json::Value rules = listed_rules();
  EXPECT_EQ(rules["allow"], json::Value::array({"a"}));
  EXPECT_EQ(rules["deny"], json::Value::array({"d", "r"}));

  // Without an effect the rule goes to the allow list, so this moves "r" back and out of deny.
  ASSERT_EQ(call({{"action", "grant"}, {"rule", "r"}}).status, 1u);
  rules = listed_rules();
  EXPECT_EQ(rules["allow"], json::Value::array({"a", "r"}));
  EXPECT_EQ(rules["deny"], json::Value::array({"d"}));
}

TEST_F(RuleFiles, AMissingProjectDirectoryIsNeverCreated) {
  // Two levels are missing here. A write creates the .zeb directory alone, whose parent must
  // exist, so it fails before anything is made.
  const fs::path typo = project().parent_path() / "projcet" / "sub";
  EXPECT_EQ(error_of({{"action", "grant"}, {"rule", "a"}, {"cwd", typo.string()}}),
            "create permission directory: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(project().parent_path() / "projcet"));
}

// With .zeb being a file, stat() cannot see a rule file below it, which counts as having none.
// Loading therefore succeeds, and the error comes from creating the directory.
TEST_F(RuleFiles, AZebFileInPlaceOfTheDirectoryFailsTheWrite) {
  write_file(project() / ".zeb", "not a directory");
  EXPECT_EQ(error_of({{"action", "grant"}, {"rule", "a"}}),
            "create permission directory: File exists (os error 17)");
  EXPECT_EQ(read_file(project() / ".zeb"), "not a directory");
}

TEST_F(RuleFiles, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const fs::path victim = project().parent_path() / "victim.txt";
  write_file(victim, "precious");
  fs::create_directories(project() / ".zeb");
  // The plug-in runs in this process, so the test can work out the temporary name from its own
  // process id.
  const fs::path temp = project() / ".zeb" / ("permissions.json.tmp-" + std::to_string(getpid()));
  fs::create_symlink(victim, temp);

  ASSERT_EQ(call({{"action", "grant"}, {"rule", "a"}}).status, 1u);
  // Had the link been followed, the new rules would have replaced this text.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(listed_rules()["allow"], json::Value::array({"a"}));
  // symlink_status() looks at the link itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// A grant loads the file, changes the lists and writes them back. If two calls did this at once,
// both could load the same lists and the later write would drop the other's rule; rule_file_lock()
// exists to prevent that.
TEST_F(RuleFiles, ConcurrentGrantsInOneProcessAreAllKept) {
  constexpr int kPerThread = 100;
  auto grant_many = [this](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string rule = "Bash(t" + std::to_string(thread) + "-" + std::to_string(i) + ")";
      CallResult result = call({{"action", "grant"}, {"rule", rule}});
      EXPECT_EQ(result.status, 1u) << result.text;
    }
  };
  std::thread first(grant_many, 0);
  std::thread second(grant_many, 1);
  first.join();
  second.join();

  auto document = json::parse(read_file(project_file()));
  ASSERT_TRUE(document.ok()) << document.error();
  const json::Value& allow = (*document)["permissions"]["allow"];
  // Two hundred entries here and two hundred distinct ones below mean that no grant was lost and
  // none was stored twice.
  ASSERT_EQ(allow.size(), 2u * kPerThread);
  std::set<std::string> seen;
  for (const json::Value& rule : allow) seen.insert(rule.get<std::string>());
  EXPECT_EQ(seen.size(), 2u * kPerThread);
  // Both threads share one process id and so one temporary name; no such file may remain.
  for (const auto& entry : fs::directory_iterator(project() / ".zeb")) {
    EXPECT_EQ(entry.path().filename(), "permissions.json");
  }
}

}  // namespace
}  // namespace qel::permissions::testing
