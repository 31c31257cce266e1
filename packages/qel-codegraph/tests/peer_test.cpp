// The eight tools against the real code-indexing program, reached only
// through the plug-in, each on a small TypeScript project of its own.
#include <sys/stat.h>

#include <cstdlib>

#include "codegraph_fixture.hpp"

namespace qel::codegraph::testing {
namespace {

std::string peer_bin() {
  const char* dir = std::getenv("QEL_CODEGRAPH_PEER");
  return std::string(dir != nullptr ? dir : QEL_CODEGRAPH_PEER_DEFAULT) + "/node_modules/.bin";
}

struct ToolCase {
  const char* tool;
  const char* arguments;  // JSON, projectPath added
  const char* expected;   // a part of the text
};

class PeerTest : public CodegraphTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(peer_bin() + "/codegraph"))
        << "run scripts/install-codegraph-peer.sh first";
    const char* path = std::getenv("PATH");
    env_.emplace_back("PATH", peer_bin() + ":" + (path ? path : ""));
    env_.emplace_back("HOME", home_.path().string());
    // No detached daemon outliving the call, no telemetry, no downloads.
    env_.emplace_back("CODEGRAPH_NO_DAEMON", "1");
    env_.emplace_back("DO_NOT_TRACK", "1");
    env_.emplace_back("CODEGRAPH_NO_DOWNLOAD", "1");
    CodegraphTest::SetUp();
  }
  void TearDown() override {
    CodegraphTest::TearDown();
    env_.clear();
  }

  std::string typescript_project() {
    const std::string dir = make_project("shop");
    harness::testing::write_file(dir + "/src/a.ts",
                                 "export function greet(name: string): string {\n"
                                 "  return helper(name);\n"
                                 "}\n"
                                 "\n"
                                 "function helper(n: string): string {\n"
                                 "  return \"hi \" + n;\n"
                                 "}\n");
    return dir;
  }

  // One project indexed once serves several tools: the program's start-up is
  // the cost of every call, and calls in parallel would only slow each other.
  void expect_answers(const std::string& dir, const std::vector<ToolCase>& cases) {
    for (const ToolCase& c : cases) {
      Value arguments = *json::parse(c.arguments);
      arguments["projectPath"] = dir;
      const harness::ToolOutcome outcome = call(c.tool, arguments);
      ASSERT_EQ(outcome.status, 1u) << c.tool << ": " << outcome.text;
      const std::string text = result_text(outcome);
      EXPECT_NE(text.find(c.expected), std::string::npos) << c.tool << ": " << text;
    }
  }

  TempDir home_{"qel-codegraph-home"};
  std::list<ScopedEnv> env_;
};

TEST_F(PeerTest, SearchStatusAndFilesAndOnlyTheFirstCallInitializes) {
  const std::string dir = typescript_project();
  // A wrapper ahead of the program records which steps were started.
  TempDir bin("qel-codegraph-bin");
  const std::string steps = bin.path().string() + "/steps";
  harness::testing::write_file(bin.path() / "codegraph", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" +
                                                             steps + "'\nexec '" + peer_bin() +
                                                             "/codegraph' \"$@\"\n");
  ASSERT_EQ(::chmod((bin.path() / "codegraph").c_str(), 0755), 0);
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  expect_answers(dir, {{"codegraph_search", R"({"query":"greet"})", "src/a.ts:1"},
                       {"codegraph_status", "{}", "Files indexed:** 1"},
                       {"codegraph_files", R"({"format":"flat"})", "a.ts"}});
  Value empty = at(dir);
  empty["query"] = "";
  const harness::ToolOutcome refused = call("codegraph_search", empty);
  EXPECT_EQ(refused.status, 2u);
  EXPECT_TRUE(refused.text.starts_with("Error: query must be a non-empty string")) << refused.text;
  EXPECT_EQ(harness::testing::read_file(steps),
            "init\nsync\nserve\nsync\nserve\nsync\nserve\nsync\nserve\n");
}

TEST_F(PeerTest, RelationsExploreAndNode) {
  expect_answers(typescript_project(),
                 {{"codegraph_callers", R"({"symbol":"helper"})", "greet"},
                  {"codegraph_callees", R"({"symbol":"greet"})", "helper"},
                  {"codegraph_impact", R"({"symbol":"helper"})", "greet:1"},
                  {"codegraph_explore", R"({"query":"greet"})", "return helper(name);"},
                  {"codegraph_node", R"({"symbol":"greet"})", "src/a.ts:1"}});
}

}  // namespace
}  // namespace qel::codegraph::testing
