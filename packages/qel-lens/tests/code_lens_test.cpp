// The code_lens tool through its real entry, with real git and fake cargo
// programs placed first on PATH.
#include <chrono>
#include <string>
#include <vector>

#include "lens_fixture.hpp"
#include "qel/harness/child_mode.hpp"

namespace qel::lens::testing {
namespace {

// The texts themselves are pinned by tests/golden/list.txt.
TEST_F(CodeLens, RegistersOneToolWithItsTexts) {
  ASSERT_EQ(host_->registrations().size(), 1u);
  const harness::Registration& tool = host_->registrations()[0];
  EXPECT_EQ(tool.name, "code_lens");
  EXPECT_FALSE(tool.description.empty());
  EXPECT_EQ(harness::testing::schema_faults(tool.parameters), std::vector<std::string>{});
  // The match is on the schema's raw text, so changing the spacing or the order of the four names
  // fails here even if the JSON means the same.
  EXPECT_NE(tool.parameters.find(R"("enum": ["diff", "cargo", "fmt", "clippy"],)"),
            std::string::npos);

  expect_entry_results(QEL_LENS_PATH, harness::testing::tool_entry_cases(7));
}

TEST_F(CodeLens, DiffInACleanAndADirtyRepository) {
  const fs::path repo = root_ / "repo";
  ASSERT_TRUE(one_commit_repo(repo));
  // With no check named the tool runs diff, and a check that prints nothing leaves the header line
  // alone as the content.
  ToolReply clean = call({{"cwd", repo.string()}});
  EXPECT_EQ(clean.status, 1u);
  EXPECT_EQ(clean.content, "check=diff exit=0\n");

  // Overwrites the committed "a" with "a" and two trailing blanks, left unstaged, which git's
  // whitespace check reports with exit code 2.
  std::ofstream(repo / "f") << "a  \n";
  // A check that is not a string (here the number 5) falls back to diff, whereas a string outside
  // the table, even an empty one, is refused, as the Failures test shows.
  ToolReply dirty = call({{"check", 5}, {"cwd", repo.string()}});
  EXPECT_EQ(dirty.status, 1u);
  EXPECT_EQ(dirty.content.rfind("check=diff exit=2\nf:1: trailing whitespace.", 0), 0u)
      << dirty.content;
}

// What a repository's own configuration names as a program must not run when
// the diff check looks at it: each case plants one such setting (the command
// touches a marker file), leaves a trailing blank in f and runs the check.
TEST_F(CodeLens, DiffRunsNothingTheRepositoryConfigures) {
  struct Case {
    const char* what;
    std::string setup;  // shell commands run inside the repository
    std::string header;
  };
  // The marker lies beside the repository, not in it, so it neither shows up in the diff nor goes
  // away with the repository between cases.
  const std::string ran = (root_ / "ran").string();
  const std::string dirty = "check=diff exit=2\nf:1: trailing whitespace.";
  const Case cases[] = {
      {"file system monitor", "git config core.fsmonitor 'touch " + ran + "; false'", dirty},
      {"clean filter",
       "echo '* filter=x' > .gitattributes && git config filter.x.clean 'touch " + ran + "; cat'",
       dirty},
      {"clean filter whose name holds '='",
       "echo '* filter=a=b' > .gitattributes && git config filter.a=b.clean 'touch " + ran +
           "; cat'",
       dirty},
      // Emptied, a required filter would fail the diff (exit 128).
      {"required clean filter",
       "echo '* filter=x' > .gitattributes && git config filter.x.clean 'touch " + ran +
           "; cat' && git config filter.x.required true",
       dirty},
      {"required filter without a command",
       "echo '* filter=x.y' > .gitattributes && git config filter.x.y.required true", dirty},
      {"filter process",
       "echo '* filter=x' > .git/info/attributes && git config filter.x.process 'touch " + ran +
           "'",
       dirty},
      {"external diff", "git config diff.external 'touch " + ran + "'", dirty},
      {"external diff driver",
       "echo '* diff=y' > .gitattributes && git config diff.y.command 'touch " + ran + "'", dirty},
      {"text conversion",
       "echo '* diff=y' > .gitattributes && git config diff.y.textconv 'touch " + ran + "; cat'",
       dirty},
      {"pager", "git config core.pager 'touch " + ran + "; cat' && git config pager.diff true",
       dirty},
      {"lazy fetch through a command transport",
       "blob=$(git rev-parse :f) && rm .git/objects/$(echo $blob | cut -c1-2)/$(echo $blob | cut "
       "-c3-) && git config core.repositoryformatversion 1 && git config extensions.partialClone "
       "origin && git config remote.origin.promisor true && git config remote.origin.url "
       "'ext::sh -c touch% " +
           ran + "' && git config protocol.ext.allow always",
       // git fails (128), or dies of the refused fetch's closed pipe (141).
       "check=diff exit=1"},
      {"submodule's own clean filter",
       "mkdir ../sub && cd ../sub && " + kOneCommit +
           " && cd - >/dev/null && git -c protocol.file.allow=always submodule add -q ../sub sub"
           " && git commit -qm sub && echo '* filter=x' > sub/.gitattributes"
           " && git -C sub config filter.x.clean 'touch " +
           ran + "; cat' && printf 'b\\n' > sub/f",
       dirty},
  };
  for (const Case& c : cases) {
    const fs::path repo = root_ / "repo";
    // Each case starts from a new repository, so one case's settings cannot reach the next. The
    // submodule case also creates root_/sub with a plain mkdir, which would fail if the directory
    // were still there.
    fs::remove_all(repo);
    fs::remove_all(root_ / "sub");
    fs::remove(ran);
    // The blank is written to f after the setup, so the planted setting is already in force when f
    // becomes dirty. The marker was removed before the setup, so a setup must not trigger its own
    // command, or the case fails.
    ASSERT_TRUE(one_commit_repo(repo, c.setup + " && printf 'a  \\n' > f")) << c.what;
    ToolReply result = call({{"cwd", repo.string()}});
    EXPECT_EQ(result.status, 1u) << c.what;
    // Only the start is compared: the lazy fetch header "check=diff exit=1" has no newline after
    // it and so matches both exit=128 and exit=141.
    EXPECT_EQ(result.content.rfind(c.header, 0), 0u) << c.what << ": " << result.content;
    EXPECT_FALSE(fs::exists(ran)) << c.what;
  }
}

TEST_F(CodeLens, Failures) {
  struct Case {
    json::Value arguments;
    std::string error;
  };
  // Names are matched exactly, case included. A cwd of one blank is taken as a path that does not
  // exist, not trimmed to an absent one.
  const Case cases[] = {
      {{{"check", ""}}, "check must be one of: diff, cargo, fmt, clippy"},
      {{{"check", "Diff"}}, "check must be one of: diff, cargo, fmt, clippy"},
      {{{"check", "cargo"}, {"cwd", (root_ / "missing").string()}},
       "unable to run cargo: No such file or directory (os error 2)"},
      {{{"cwd", " "}}, "unable to run git: No such file or directory (os error 2)"},
  };
  // A working cargo is on PATH, so the "No such file or directory" of the missing cwd case comes
  // from the directory and not from the program.
  fake_cargo("exit 0");
  for (const Case& c : cases) {
    ToolReply result = call(c.arguments);
    EXPECT_EQ(result.status, 2u) << c.arguments.dump();
    EXPECT_EQ(result.text, c.error) << c.arguments.dump();
  }
}

TEST_F(CodeLens, OutputIsJoinedCutAndTrimmed) {
  struct Case {
    const char* what;
    std::string script;
    std::string expected;  // the text after the header line
  };
  const std::string forty(40000, 'x');
  // Standard output comes first and standard error follows with no separator, then blanks at both
  // ends go: "\n\n out" and "err\n" become "outerr". The limit is 40000 bytes: 39999 x's and one
  // three-byte character make 40002, and since a cut at 40000 would split that character, the text
  // ends at 39999.
  const Case cases[] = {
      {"joined and trimmed", "printf '\\n\\n out'; printf 'err\\n' >&2; exit 3",
       "out"
       "err"},
      {"exactly 40000", "head -c 40000 /dev/zero | tr '\\0' x", forty},
      {"40001", "head -c 40001 /dev/zero | tr '\\0' x", forty + "\n[truncated]"},
      {"cut before a character", "head -c 39999 /dev/zero | tr '\\0' x; printf '\\342\\234\\223'",
       std::string(39999, 'x') + "\n[truncated]"},
      {"stdin is empty", "cat; echo done", "done"},
  };
  for (const Case& c : cases) {
    fake_cargo(c.script);
    ToolReply result = call({{"check", "fmt"}, {"cwd", root_.string()}});
    EXPECT_EQ(result.status, 1u) << c.what;
    // The expected code is read off the script itself: only the first case contains "exit 3", the
    // others end with 0.
    const std::string header = std::string("check=fmt exit=") +
                               (c.script.find("exit 3") != std::string::npos ? "3" : "0") + "\n";
    EXPECT_EQ(result.content, header + c.expected) << c.what;
  }
}

TEST_F(CodeLens, LargeStderrReturnsAtExit) {
  // 200000 bytes are more than a pipe holds by default, so the script reaches its exit only if the
  // call goes on reading past the 40000 bytes it keeps.
  fake_cargo("head -c 200000 /dev/zero | tr '\\0' e >&2; exit 101");
  const auto began = std::chrono::steady_clock::now();
  ToolReply result = call({{"check", "clippy"}, {"timeoutSeconds", 30}});
  // Well under the 30 s time-out, so a call that returned only because time ran out would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.content, "check=clippy exit=101\n" + std::string(40000, 'e') + "\n[truncated]");
}

// The time-out kills the whole group: a grandchild that kept a pipe open
// neither holds the call nor survives it.
TEST_F(CodeLens, TimeOutKillsTheGroup) {
  const fs::path pid_file = root_ / "grandchild.pid";
  // $$ is the script's own pid and $! that of the background sleep, which inherits the script's
  // output pipes and so holds them open.
  fake_cargo("echo $$ > " + (root_ / "child.pid").string() + "; sleep 30 & echo $! > " +
             pid_file.string() + "; echo partial; sleep 30");
  const auto began = std::chrono::steady_clock::now();
  // A time-out of 0 is raised to one second, as the error text below shows.
  ToolReply result = call({{"check", "cargo"}, {"timeoutSeconds", 0}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(result.status, 2u);
  // The whole text is compared, so the "partial" printed before the time-out must not appear in
  // it.
  EXPECT_EQ(result.text, "cargo timed out after 1s");
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // A killed orphan can remain as a zombie until its new parent reaps it, so that state counts as
  // ended too.
  EXPECT_TRUE(gone_or_zombie(grandchild));
  const pid_t child = read_pid(root_ / "child.pid");
  ASSERT_GT(child, 0);
  // The script leads its own process group, so its pid doubles as the group's id.
  EXPECT_TRUE(live_group_members(child).empty());
}

// After the child exits, a descendant still holding a pipe does not keep
// the call waiting, and the end of the run ends it.
TEST_F(CodeLens, PipeHoldingDescendantDoesNotHoldTheCall) {
  fake_cargo("echo $$ > " + (root_ / "child.pid").string() + "; (sleep 30) & echo quick");
  const auto began = std::chrono::steady_clock::now();
  // No time-out is given, and the sleep lasts 30 s: an answer within 5 s shows that the call waits
  // for the script's exit, not for the pipes to close.
  ToolReply result = call({{"check", "cargo"}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.content, "check=cargo exit=0\nquick");
  const pid_t child = read_pid(root_ / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(live_group_members(child).empty());
}

// Descendants that left the group (setsid) or lost their parent (a double
// fork) end with the call like a plain one, and their hold on the pipes
// does not delay it.
TEST_F(CodeLens, NothingTheCheckStartedOutlivesTheCall) {
  fake_cargo(harness::escapees_script(root_.string()) + "; echo quick");
  const auto began = std::chrono::steady_clock::now();
  ToolReply result = call({{"check", "cargo"}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.content, "check=cargo exit=0\nquick");
  const std::vector<pid_t> escapees = harness::testing::read_escapees(root_);
  // Checked before all_gone, since a pid that is not positive names no single process and its
  // absence would prove nothing.
  for (pid_t pid : escapees) ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness::testing::all_gone(escapees));
}

TEST_F(CodeLens, SignalDeathAndPollTexts) {
  fake_cargo("kill -9 $$");
  // Death by a signal is reported as a shell does, 128 plus the signal number: 128 + 9 = 137.
  EXPECT_EQ(call({{"check", "cargo"}}).content, "check=cargo exit=137\n");

  auto poll = [&](uint64_t token) { return host_->poll("code_lens", token).value(); };
  EXPECT_EQ(poll(0).text, "null package handle");
  EXPECT_EQ(poll(424242).text, "invalid or destroyed tool handle");
  // Starting succeeds even with a bad check name; the arguments are judged during the poll, which
  // carries the error.
  auto token = host_->start("code_lens", R"({"check":"nope"})");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(poll(*token).text, "check must be one of: diff, cargo, fmt, clippy");
  EXPECT_EQ(poll(*token).text, "package tool polled after completion");
  // Cancelling a finished call is still accepted, and from then on the cancelled text replaces the
  // one about completion. The handle stays valid for polls until it is released, so release comes
  // last.
  ASSERT_TRUE(host_->cancel("code_lens", *token).ok());
  EXPECT_EQ(poll(*token).text, "package tool cancelled");
  ASSERT_TRUE(host_->release("code_lens", *token).ok());
}

}  // namespace
}  // namespace qel::lens::testing
