/*
 * Copies the running test binary into a sealed memory file and starts it from there as a child
 * with piped input and output. A second test checks the timed wait for readable data on a bare
 * pipe. Both use the leak-checking fixture, so descriptors and children must be gone when a test
 * ends.
 */
#include "qel/platform/memory_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "leak_checked_test.hpp"
#include "qel/platform/fd.hpp"
#include "qel/platform/process.hpp"
#include "test_child.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

using MemoryProgramTest = testing::LeakCheckedTest;

// Only an EXPECT guards the path, because ASSERT cannot be used in a function that returns a
// value; the caller asserts that the image is not empty.
std::vector<unsigned char> bytes_of_this_program() {
  auto path = current_executable();
  EXPECT_TRUE(path.ok());
  std::ifstream file(path.ok() ? *path : std::string(), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The image runs from the memory file, which nothing can write again.
TEST_F(MemoryProgramTest, AProgramRunsFromItsSealedMemoryFile) {
  const std::vector<unsigned char> image = bytes_of_this_program();
  ASSERT_FALSE(image.empty());
  auto program = MemoryProgram::create("qel-test-program", image);
  ASSERT_TRUE(program.ok()) << program.error();
  // The seals hold whoever opens it, the superuser too.
  const int writable = ::open(program->path().c_str(), O_WRONLY | O_CLOEXEC);
  // Either outcome passes: the open may be refused, or it succeeds and both the write and the
  // truncation must fail.
  if (writable >= 0) {
    EXPECT_LT(::write(writable, "x", 1), 0);
    EXPECT_NE(::ftruncate(writable, 0), 0);
    ::close(writable);
  }

  Command command = testing::self_command({"echo"});
  command.program = program->path();
  command.stdin_from = StdinFrom::kPipe;
  auto child = start(command);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "through the pipe\n").ok());
  // Gives the child its end of input; read_to_end below returns only once the child's output has
  // ended.
  child->stdin_pipe().reset();
  auto ready = wait_readable(child->stdout_pipe().get(), 10000ms);
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
  auto out = read_to_end(child->stdout_pipe().get());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "through the pipe\n");
  auto code = child->wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  child->close();
}

TEST_F(MemoryProgramTest, WaitingForInputEndsAtItsLimit) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Nothing was written and the write end is still open, so the 20 ms run out: a successful false,
  // not an error.
  auto ready = wait_readable(read_end.get(), 20ms);
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(*ready);
  write_end.reset();  // the end of the stream is readable too
  ready = wait_readable(read_end.get(), 0ms);
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
}

}  // namespace
}  // namespace qel::platform
