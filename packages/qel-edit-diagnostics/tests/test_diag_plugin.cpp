/*
 * Loads the built plug-in into the test host and runs its edit tool on real files, so the reports
 * are checked along the whole way from arguments to outcome. Each test writes a file, calls the
 * tool and compares the status and the full text. It then reads the file back to prove that the
 * failed call left the bytes unchanged. The fixture gives every test its own directory and host.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "edit_diagnostics.hpp"
#include "qel/harness/host.hpp"

namespace qel::edit {
namespace {

namespace fs = std::filesystem;

class EditReportThroughPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qel-diag-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto loaded = host_.load(QEL_EDIT_PLUGIN);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // ok() covers the loading itself; the value is the status returned by the plug-in's entry,
    // where 0 means success.
    ASSERT_EQ(*loaded, 0u);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the bytes are in the file before the tool opens it.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  harness::ToolOutcome call(const harness::Value& arguments) {
    harness::CallContext context;
    context.cwd = dir_.string();
    auto outcome = host_.call_tool("edit", arguments, context);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed call is recorded
    // here and an empty outcome returned.
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? *outcome : harness::ToolOutcome{};
  }

  fs::path dir_;
  harness::Host host_;
};

TEST_F(EditReportThroughPlugin, NotFoundReportQuotesTheFileAndWritesNothing) {
  const std::string original = "int main() {\r\n\treturn 0;\r\n}\r\n";
  write("main.c", original);
  const auto outcome = call(
      {{"path", "main.c"}, {"edits", {{{"oldText", "  return 0;"}, {"newText", "return 1;"}}}}});
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text,
            "error: edits[0].oldText not found in main.c\n"
            "  --> line 2 is the closest match: only indentation differs (file uses 1 tabs, "
            "oldText 2 spaces)\n"
            "  differing lines:\n"
            "      2 - oldText:     return 0;\n"
            "      2 + file:      \treturn 0;\n"
            "  help: this is the text at line 2 (the \"| \" prefix is not part of it); use it as "
            "oldText:\n"
            "  | \treturn 0;");
  EXPECT_EQ(read("main.c"), original);
  EXPECT_TRUE(host_.breaches().empty());
}

TEST_F(EditReportThroughPlugin, SeveralFailuresAreReportedTogetherInIndexOrder) {
  const std::string original = "alpha\nbeta\nbeta\n";
  write("notes.txt", original);
  const auto outcome = call({{"path", "notes.txt"},
                             {"edits",
                              {{{"oldText", "qqqq"}, {"newText", "x"}},
                               {{"oldText", "beta"}, {"newText", "gamma"}},
                               {{"oldText", "alpha"}, {"newText", "alpha"}}}}});
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text,
            "error: edits[0].oldText not found in notes.txt\n"
            "  --> no text in the file is similar to oldText\n"
            "  help: read the file again and copy its current text into oldText (whitespace and "
            "all)\n\n" +
                ambiguous_edit_error("notes.txt", 1, 2, {2, 3}) + "\n\n" +
                identical_edit_error("notes.txt", 2));
  EXPECT_EQ(read("notes.txt"), original);
}

}  // namespace
}  // namespace qel::edit
