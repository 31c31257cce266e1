/*
 * Starts real child processes, many of them this test binary in its child role, and checks what a
 * host sees of them: start errors, exit codes, streams, environment and program lookup, and that
 * closing a job or losing its host ends the processes it made. A test builds a Command, passes it
 * to start, then waits, reads the pipes or closes the child; output_of and run_to_exit shorten
 * that path. Tests that change the test process itself (environment, signal handling, working
 * directory, descriptor 0) undo it by hand near their end.
 */
#include "qel/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "leak_checked_test.hpp"
#include "qel/platform/fd.hpp"
#include "qel/platform/run.hpp"
#include "temp_dir.hpp"
#include "test_child.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually_ended;
using testing::self_command;
using testing::TempDir;

// Waits without a limit. A failed wait becomes a failed expectation and -1, which is not a code
// that a caller here expects.
int exit_code(Child& child) {
  auto code = child.wait();
  EXPECT_TRUE(code) << code.error();
  return code ? *code : -1;
}

// Adds the leak check around each test. output_of keeps only standard output: the exit code and
// the way the run ended are dropped, so a test that needs them calls run or start itself.
class ProcessTest : public testing::LeakCheckedTest {
 protected:
  // Runs to the end and returns standard output.
  static std::string output_of(Command command) { return run(std::move(command)).out.bytes; }
};

// Compares by file identity rather than by text, since two different paths can name the same file.
TEST_F(ProcessTest, TheCurrentExecutableIsThisProgram) {
  auto self = current_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(std::filesystem::path(*self).is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
}

// None of these commands can run, and start itself has to say so. If the failure came later, as an
// exit code, a caller could not tell it from a program that ran and failed.
TEST_F(ProcessTest, StartFailuresAreErrorsOfTheStartNotExitCodes) {
  TempDir dir;
  const std::string plain_file = dir.file("data.txt", "x", 0644);
  dir.file("not-executable", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    const char* name;
    Command command;
    std::string error;
  };
  Command missing_program;
  missing_program.program = "qel-no-such-program";
  Command missing_path;
  missing_path.program = "/nonexistent/qel-program";
  Command bad_directory = self_command({"exit", "0"});
  bad_directory.working_directory = dir.path() + "/missing";
  Command file_as_directory = self_command({"exit", "0"});
  file_as_directory.working_directory = plain_file;
  Command not_executable = self_command({});
  not_executable.program = dir.path() + "/not-executable";
  // The search finds a file of that name but may not execute it. The answer has to be the
  // permission error, not that nothing was found.
  Command not_executable_on_path;
  not_executable_on_path.program = "not-executable";
  not_executable_on_path.environment_changes = {{"PATH", dir.path()}};
  // The explicit length keeps the zero byte inside the string. An exec argument ends at its first
  // zero byte, so the program would see just "a".
  Command nul_argument = self_command({std::string("a\0b", 3)});
  // Joined as name=value this would be A=B=1, which reads back as a variable A with the value B=1.
  Command bad_variable = self_command({"exit", "0"});
  bad_variable.environment_changes = {{"A=B", "1"}};

  const Case cases[] = {
      {"missing program", missing_program, "No such file or directory (os error 2)"},
      {"missing path", missing_path, "No such file or directory (os error 2)"},
      {"missing directory", bad_directory, "No such file or directory (os error 2)"},
      {"file as directory", file_as_directory, "Not a directory (os error 20)"},
      {"no execute permission", not_executable, "Permission denied (os error 13)"},
      {"no execute permission on PATH", not_executable_on_path, "Permission denied (os error 13)"},
      {"NUL in an argument", nul_argument, "the command contains a NUL byte"},
      {"'=' in a variable name", bad_variable, "invalid environment variable name or value"},
  };
  for (const Case& c : cases) {
    auto child = start(c.command);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error(), c.error) << c.name;
  }
}

// Exit codes come through unchanged up to 255, and a death by signal is 128 plus the signal's
// number: SIGTERM is 15, so 143; SIGABRT is 6, so 134.
TEST_F(ProcessTest, ExitCodesAndSignalDeaths) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "3"}, 3},
      {{"exit", "255"}, 255},
      {{"signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
      {{"signal", std::to_string(SIGKILL)}, 128 + SIGKILL},
      {{"signal", std::to_string(SIGABRT)}, 128 + SIGABRT},
  };
  for (const Case& c : cases) {
    auto child = start(self_command(c.args));
    ASSERT_TRUE(child) << child.error();
    auto code = child->wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, c.code) << c.args[0] << " " << c.args[1];
    // The code stays readable until the child is closed.
    auto again = child->wait_for(0ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value_or(-1), c.code);
  }
}

// A command can end before its supervisor is ready to hear of it; its end
// must still be reported, with its code, and not be waited for forever.
TEST_F(ProcessTest, ACommandThatEndsAtOnceIsStillReported) {
  // The expected code alternates between 0 and 1, so a code left over from the start before would
  // show. The many rounds give the race a chance to happen.
  for (int i = 0; i < 40; ++i) {
    Command command;
    command.program = i % 2 == 0 ? "true" : "false";
    auto child = start(command);
    ASSERT_TRUE(child) << child.error();
    // The limit turns an end that was never reported into a failure of this test instead of a
    // hang.
    auto code = child->wait_for(30s);
    ASSERT_TRUE(code) << code.error();
    ASSERT_TRUE(code->has_value()) << "no exit reported for start " << i;
    EXPECT_EQ(**code, i % 2 == 0 ? 0 : 1) << i;
  }
}

// A group id equal to its pid makes the child the leader of its group. The group also differs from
// the host's, so a signal sent to the child's group does not reach the host.
TEST_F(ProcessTest, TheChildLeadsItsOwnProcessGroup) {
  std::istringstream ids(output_of(self_command({"ids"})));
  long pid = 0, pgid = 0;
  ids >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST_F(ProcessTest, ATimedWaitReturnsWhileTheChildRunsAndCloseEndsIt) {
  auto child = start(self_command({"sleep", "30000"}));
  ASSERT_TRUE(child) << child.error();
  const auto began = std::chrono::steady_clock::now();
  auto waited = child->wait_for(100ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(waited) << waited.error();
  // A limit that runs out is a success without a value, not an error.
  EXPECT_FALSE(waited->has_value());
  EXPECT_GE(took, 100ms);
  // A loose upper bound: it catches a wait that ignores its limit, yet leaves room for a busy
  // machine.
  EXPECT_LT(took, 5s);
  // Taken before the close, so that the check below does not depend on what a closed child
  // answers.
  const long pid = static_cast<long>(child->id());
  child->close();
  EXPECT_FALSE(child->active());
  EXPECT_TRUE(testing::process_ended(pid));
  child->close();  // a second close does nothing
  // Once closed there is nothing to wait for, and that is an error, unlike a limit that ran out.
  EXPECT_FALSE(child->wait_for(0ms));
}

TEST_F(ProcessTest, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  Command pwd = self_command({"pwd"});
  pwd.working_directory = dir.path();
  // Both sides are made canonical because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(std::filesystem::canonical(output_of(pwd)), std::filesystem::canonical(dir.path()));

  ::setenv("QEL_PLATFORM_TEST_VAR", "host", 1);
  // Changes go on top of the host's environment, or of an empty one when clear is set. A value
  // sets the variable and nullopt removes it; of two changes to one name the later wins, so "a"
  // then "b=c" gives "b=c". An empty value still counts as set.
  struct Case {
    bool clear;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    std::string seen;
  };
  const Case cases[] = {
      {false, {}, "host"},
      {false, {{"QEL_PLATFORM_TEST_VAR", "set"}}, "set"},
      {false, {{"QEL_PLATFORM_TEST_VAR", std::nullopt}}, "<unset>"},
      {false, {{"QEL_PLATFORM_TEST_VAR", "a"}, {"QEL_PLATFORM_TEST_VAR", "b=c"}}, "b=c"},
      {true, {}, "<unset>"},
      {true, {{"QEL_PLATFORM_TEST_VAR", ""}}, ""},
  };
  for (const Case& c : cases) {
    Command env = self_command({"env", "QEL_PLATFORM_TEST_VAR"});
    env.clear_environment = c.clear;
    env.environment_changes = c.changes;
    EXPECT_EQ(output_of(env), c.seen);
  }
  ::unsetenv("QEL_PLATFORM_TEST_VAR");
}

TEST_F(ProcessTest, ProgramsAreFoundOnTheChildsPath) {
  TempDir dir;
  dir.file("qel-hello", "#!/bin/sh\necho found \"$1\"\n", 0755);
  Command hello;
  hello.program = "qel-hello";
  hello.args = {"it"};
  // The missing directory comes first, so the search has to go on past it to the second entry.
  hello.environment_changes = {{"PATH", "/nonexistent:" + dir.path()}};
  EXPECT_EQ(output_of(hello), "found it\n");

  // A relative entry is looked up under the child's working directory.
  hello.environment_changes = {{"PATH", "bin"}};
  std::filesystem::create_directory(dir.path() + "/bin");
  std::filesystem::copy(dir.path() + "/qel-hello", dir.path() + "/bin/qel-hello");
  // The host stays in its own directory, so a lookup of "bin" made from there would miss the
  // script.
  hello.working_directory = dir.path();
  EXPECT_EQ(output_of(hello), "found it\n");

  // With sh -c and no further operands, $0 is the name the shell was started under.
  EXPECT_EQ(output_of(shell_command("printf '%s' \"$0\"; exit 0")), "/bin/sh");
}

TEST_F(ProcessTest, TheHostPathSearchAnswersAnAbsoluteExecutable) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/bin");
  std::filesystem::create_directory(dir.path() + "/plain");
  dir.file("bin/qel-hello", "#!/bin/sh\n", 0755);
  dir.file("plain/qel-hello", "not executable\n", 0644);
  const char* saved = std::getenv("PATH");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv gave.
  const std::string old_path = saved != nullptr ? saved : "";
  const std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A file without execute permission is passed over for a later entry, and is an error when it is
  // the only match. Relative entries count from the current directory, and the answer is absolute
  // all the same.
  struct Case {
    std::string path;
    std::string found;  // empty: an error
  } cases[] = {
      {dir.path() + "/plain:" + dir.path() + "/bin", dir.path() + "/bin/qel-hello"},
      {"plain:bin", dir.path() + "/bin/qel-hello"},
      {dir.path() + "/plain", ""},
  };
  for (const Case& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    auto found = find_on_host_path("qel-hello");
    EXPECT_EQ(found ? *found : "", c.found) << c.path;
  }
  EXPECT_EQ(find_on_host_path("qel-nowhere").error(), "No such file or directory (os error 2)");
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
}

TEST_F(ProcessTest, StandardStreamsCanBeNullPipedOrInherited) {
  Command echo = self_command({"echo"});
  EXPECT_EQ(output_of(echo), "");  // /dev/null: end of input at once

  echo.stdin_from = StdinFrom::kPipe;
  auto child = start(echo);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "through the pipe"));
  // Ends the child's input. Its 16 bytes fit in the pipe, so writing all of them before reading
  // anything cannot leave both sides blocked.
  child->stdin_pipe().reset();
  auto echoed = read_to_end(child->stdout_pipe().get());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "through the pipe");
  EXPECT_EQ(exit_code(*child), 0);
  child->close();

  Command quiet = self_command({"spew", "1000"});
  quiet.stdout_to = OutputTo::kNullDevice;
  quiet.stderr_to = OutputTo::kNullDevice;
  auto silent = start(quiet);
  ASSERT_TRUE(silent);
  // A stream that goes to the null device leaves no pipe on the host's side; the input is the null
  // device by default.
  EXPECT_FALSE(silent->stdout_pipe().valid());
  EXPECT_FALSE(silent->stderr_pipe().valid());
  EXPECT_FALSE(silent->stdin_pipe().valid());
  EXPECT_EQ(exit_code(*silent), 0);
}

TEST_F(ProcessTest, TheChildGetsOnlyItsThreeStreams) {
  // A descriptor the host opened without close-on-exec stays the host's.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  std::string listed = output_of(self_command({"fds"}));
  ::close(leaky);
  // A set, since the order of the listing does not matter. An extra number, such as that of the
  // descriptor opened above, fails the comparison.
  std::set<std::string> fds;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << listed;
}

// A host may run with some of 0..2 closed; a start must not place its own
// descriptors there, where the command's streams go.
TEST_F(ProcessTest, AHostWithoutStandardInputStillRunsJobs) {
  // Duplicated at 3 or above, so that the saved copy does not itself take one of the three
  // standard slots.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(0);
  // The kernel gives out the lowest free number, so the next descriptor opened in this process
  // gets 0. That is the case start has to cope with.
  Command command = self_command({"echo"});
  command.stdin_from = StdinFrom::kPipe;
  RunOptions options;
  options.input = "still here\n";
  options.timeout = 30s;
  const RunOutcome outcome = run(command, options);
  // Put back before the outcome is checked. The fixture's descriptor count was taken with 0 open
  // and without the saved copy, so both this and the close below are needed.
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
  EXPECT_EQ(outcome.end, RunEnd::kExited);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out.bytes, "still here\n");
}

// An ignored signal stays ignored across an exec, unlike one with a handler, so the command would
// inherit the host's SIG_IGN unless it is reset on the way.
TEST_F(ProcessTest, AnIgnoredSigpipeIsNotPassedOn) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  const std::string seen = output_of(self_command({"sigpipe-ignored"}));
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(seen, "0");
}

// With the default action a SIGPIPE would end the test process itself, so getting past write_all
// shows that none was delivered. The caller sees EPIPE as an ordinary error.
TEST_F(ProcessTest, WritingToAChildThatClosedItsInputFailsWithoutSigpipe) {
  struct sigaction dfl {
  }, saved{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved), 0);
  Command command = self_command({"close-stdin", "30000"});
  command.stdin_from = StdinFrom::kPipe;
  auto child = start(command);
  ASSERT_TRUE(child) << child.error();
  char line[7];
  // This line tells that the child has closed its input. Without waiting for it, the short text
  // could still fit in the open pipe and the write would succeed.
  ASSERT_EQ(::read(child->stdout_pipe().get(), line, sizeof line), 7);  // "closed\n"
  auto written = write_all(child->stdin_pipe().get(), "nobody reads this");
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST_F(ProcessTest, ClosingKillsTheWholeGroup) {
  auto child = start(self_command({"grandchild", "x", "30000"}));
  ASSERT_TRUE(child) << child.error();
  char buffer[32] = {};
  // The child prints the grandchild's id, so this read also waits until there is a grandchild. The
  // last byte of the buffer is kept back as the terminating zero for atol.
  ASSERT_GT(::read(child->stdout_pipe().get(), buffer, sizeof buffer - 1), 0);
  const long grandchild = std::atol(buffer);
  ASSERT_GT(grandchild, 0);
  child->close();
  EXPECT_TRUE(eventually_ended(grandchild));
}

// The three ids a child printed on its first line.
std::vector<long> read_ids(Child& child) {
  std::vector<long> ids = testing::ids_on_first_line(child);
  EXPECT_EQ(ids.size(), 3u);
  return ids;
}

// The job is watched from the host's memory on behalf of a thread that has
// ended by then: it still runs, and still ends whole.
TEST_F(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  Child child;
  std::thread starter([&] {
    auto started = start(self_command({"escapees", "30000"}));
    ASSERT_TRUE(started) << started.error();
    child = std::move(*started);
  });
  starter.join();
  // An ASSERT that fails in the lambda leaves only the lambda, so the test has to check here that
  // a child really came out of the thread.
  ASSERT_TRUE(child.active());
  const std::vector<long> ids = read_ids(child);
  // The starting thread is gone by now; 300 ms give a watch tied to it time to take the child
  // down.
  auto waited = child.wait_for(300ms);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value()) << "the child died with its starting thread";
  child.close();
  for (long id : ids) EXPECT_TRUE(eventually_ended(id)) << id;
}

// Whatever the host opened, with close-on-exec or without, closes when the
// host closes it while a job runs: nothing of the job keeps a copy. (The
// command lets go of its copies just after its exec, as with posix_spawn.)
TEST_F(ProcessTest, AJobHoldsNoneOfTheHostsDescriptors) {
  for (int flags : {O_CLOEXEC, 0}) {
    int ends[2];
    // Non-blocking, so that a copy kept open makes the read below fail at once instead of hanging.
    ASSERT_EQ(::pipe2(ends, flags | O_NONBLOCK), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    auto child = start(self_command({"sleep", "30000"}));
    ASSERT_TRUE(child) << child.error();
    write_end.reset();
    pollfd closed{read_end.get(), POLLIN, 0};
    // The stream ends only when the last copy of the write end is closed. The 5 s allow for the
    // command letting go of its copies after the exec, and the read of 0 bytes then tells the end
    // of the stream from data.
    EXPECT_EQ(::poll(&closed, 1, 5000), 1) << "the pipe stayed open, flags " << flags;
    char byte = 0;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 0) << "the pipe stayed open, flags " << flags;
    child->close();
  }
}

TEST_F(ProcessTest, AChildDiesWithItsHost) {
  auto host = start(self_command({"host", "200"}));
  ASSERT_TRUE(host) << host.error();
  char buffer[32] = {};
  ASSERT_GT(::read(host->stdout_pipe().get(), buffer, sizeof buffer - 1), 0);
  const long orphan = std::atol(buffer);
  ASSERT_GT(orphan, 0);
  // The middle process ends by itself with 0, without being killed; only after that end is the
  // process it started looked for.
  EXPECT_EQ(exit_code(*host), 0);
  EXPECT_TRUE(eventually_ended(orphan));
}

// A plain grandchild, a setsid one and a double-forked one: none of them
// outlives the child's close, whether the child still ran or had exited.
TEST_F(ProcessTest, NothingTheChildLeftBehindOutlivesClose) {
  for (const char* child_runs_for : {"30000", "0"}) {
    auto child = start(self_command({"escapees", child_runs_for}));
    ASSERT_TRUE(child) << child.error();
    const std::vector<long> ids = read_ids(*child);
    // With "0" the exit is awaited first, so the close finds the command gone and only its
    // descendants left to end. With "30000" the command still runs.
    if (std::string_view(child_runs_for) == "0") {
      EXPECT_EQ(exit_code(*child), 0);
    }
    child->close();
    for (long id : ids) EXPECT_TRUE(eventually_ended(id)) << child_runs_for << " " << id;
  }
}

TEST_F(ProcessTest, RunToExitLeavesNothingOfTheChildBehind) {
  auto child = start(self_command({"escapees", "0"}));
  ASSERT_TRUE(child) << child.error();
  // With the pipe taken out of the child, run_to_exit does not read it, and the line with the ids
  // stays there for the read below.
  UniqueFd out = std::move(child->stdout_pipe());
  auto outcome = run_to_exit(*child, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0);
  char line[128] = {};
  ASSERT_GT(::read(out.get(), line, sizeof line - 1), 0);
  char* at = line;
  // strtol moves the pointer past each number and returns 0 when no digits follow, which ends the
  // loop.
  for (long id; (id = std::strtol(at, &at, 10)) > 0;) EXPECT_TRUE(eventually_ended(id)) << id;
}

// Reads until the end rather than asking for the size, since files under /proc report a size of 0.
std::string file_text(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A job that lasts is watched from a program of its own, handed the
// command's id and, once the command has ended, its exit code; that watch
// still ends everything the command left behind.
TEST_F(ProcessTest, AJobThatLastsIsWatchedFromAProgramOfItsOwn) {
  auto host_program = current_executable();
  ASSERT_TRUE(host_program) << host_program.error();
  for (const char* child_runs_for : {"30000", "0"}) {
    auto child = start(self_command({"escapees", child_runs_for}));
    ASSERT_TRUE(child) << child.error();
    const std::vector<long> ids = read_ids(*child);
    const bool exits = std::string_view(child_runs_for) == "0";
    if (exits) EXPECT_EQ(exit_code(*child), 0);
    // The job's supervisor is this process's only child.
    const std::vector<long> children = testing::own_children();
    ASSERT_EQ(children.size(), 1u);
    const long supervisor = children[0];
    const std::string supervisor_dir = "/proc/" + std::to_string(supervisor);
    std::string program;
    // The change of program comes some time after the start, so this looks up to 500 times at 10
    // ms intervals, about 5 s. Before it, the link names this test's own binary, because the
    // supervisor runs in a copy of the host's memory.
    for (int i = 0; i < 500; ++i) {
      // The link cannot be read while the exec replaces the program.
      std::error_code error;
      program = std::filesystem::read_symlink(supervisor_dir + "/exe", error).string();
      if (!error && program != *host_program) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(program, *host_program) << child_runs_for;
    // Its name, the command's id, the command's exit code when it had
    // ended by then (-1 when not) and the host's id.
    std::vector<std::string> arguments;
    // Each argument in cmdline ends with a zero byte, so splitting there gives one word per
    // argument and no empty one at the end.
    std::istringstream words(file_text(supervisor_dir + "/cmdline"));
    for (std::string word; std::getline(words, word, '\0');) arguments.push_back(word);
    ASSERT_EQ(arguments.size(), 4u) << child_runs_for;
    EXPECT_EQ(arguments[0], "qel-job");
    EXPECT_EQ(arguments[1], std::to_string(child->id()));
    EXPECT_EQ(arguments[3], std::to_string(::getpid()));
    if (exits) {
      // Both are right: the supervisor may have changed its program before the command ended (-1)
      // or after it (0). Either way the wait below must still give the code.
      EXPECT_TRUE(arguments[2] == "0" || arguments[2] == "-1") << arguments[2];
      EXPECT_EQ(exit_code(*child), 0);
    } else {
      EXPECT_EQ(arguments[2], "-1");
      // Waiting has to work across the change of program too, and here it must say that the
      // command still runs.
      auto waited = child->wait_for(0ms);
      ASSERT_TRUE(waited);
      EXPECT_FALSE(waited->has_value());
    }
    child->close();
    for (long id : ids) EXPECT_TRUE(eventually_ended(id)) << child_runs_for << " " << id;
  }
}

// The host's end, by SIGKILL or by an exit without any close, ends every
// process of its jobs, whether the job's supervisor still watched from the
// host's memory or had moved into a program of its own.
TEST_F(ProcessTest, NothingOfAJobOutlivesItsHost) {
  // The plain ends come as soon as the ids are read. For "kill-later" this test first sleeps 300
  // ms to let the hand-over happen; for "exit-later" the timing is left to the host program, which
  // ends itself.
  for (const char* end : {"kill", "exit", "kill-later", "exit-later"}) {
    const std::string_view how = end;
    auto host = start(self_command({"escapees-host", end}));
    ASSERT_TRUE(host) << host.error();
    const std::vector<long> ids = read_ids(*host);
    if (how.starts_with("kill")) {
      if (how == "kill-later") std::this_thread::sleep_for(300ms);
      ASSERT_EQ(::kill(static_cast<pid_t>(host->id()), SIGKILL), 0);
      EXPECT_EQ(exit_code(*host), 128 + SIGKILL);
    } else {
      EXPECT_EQ(exit_code(*host), 0);
    }
    for (long id : ids) EXPECT_TRUE(eventually_ended(id)) << end << " " << id;
    host->close();
  }
}

TEST_F(ProcessTest, AHundredParallelStartsLeaveNothingBehind) {
  constexpr int kChildren = 100;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The results are read only after all threads have been joined.
  std::vector<std::string> outputs(kChildren);
  std::vector<std::string> errors(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    threads.emplace_back([&, i] {
      Command command;
      command.program = "cat";  // small, so that the test stays quick
      command.stdin_from = StdinFrom::kPipe;
      auto child = start(command);
      if (!child) {
        errors[i] = child.error();
        return;
      }
      RunOptions options;
      // A different text for each child, so that pipes crossed between parallel starts would show
      // as a mismatch.
      const std::string input = "child " + std::to_string(i);
      options.input = input;
      // cat ends only at the end of its input. If another child held a copy of its write end, that
      // end would not come, and the limit keeps the test from waiting for it without bound.
      options.timeout = 60s;
      auto outcome = run_to_exit(*child, options);
      if (!outcome) {
        errors[i] = outcome.error();
        return;
      }
      outputs[i] = outcome->out.bytes;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(outputs[i], "child " + std::to_string(i));
  }
}

}  // namespace
}  // namespace qel::platform
