#include "qel/platform/fd_passing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "leak_checked_test.hpp"
#include "qel/platform/process.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

using FdPassingTest = testing::LeakCheckedTest;

std::string read_up_to(NativeFd fd, size_t size) {
  std::string bytes(size, '\0');
  auto got = read_some(fd, bytes);
  EXPECT_TRUE(got.ok()) << got.error();
  bytes.resize(got.ok() ? *got : 0);
  return bytes;
}

// The receiver gets working descriptors of its own: a channel handed over
// carries bytes both ways and outlives the sender's copies.
TEST_F(FdPassingTest, DescriptorsArriveWithTheirMessage) {
  auto link = socket_pair(SocketKind::kMessages);
  ASSERT_TRUE(link.ok()) << link.error();
  auto channel = socket_pair(SocketKind::kStream);
  ASSERT_TRUE(channel.ok()) << channel.error();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_ends[0]);
  UniqueFd pipe_write(pipe_ends[1]);
  const NativeFd sent[] = {channel->second.get(), pipe_write.get()};
  ASSERT_TRUE(send_with_fds(link->first.get(), "run", sent).ok());
  channel->second.reset();
  pipe_write.reset();

  std::vector<UniqueFd> fds;
  char bytes[16];
  auto got = receive_with_fds(link->second.get(), bytes, fds);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::string(bytes, *got), "run");
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_EQ(::fcntl(fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(write_all(fds[0].get(), "to the sender").ok());
  EXPECT_EQ(read_up_to(channel->first.get(), 64), "to the sender");
  ASSERT_TRUE(write_all(channel->first.get(), "back").ok());
  EXPECT_EQ(read_up_to(fds[0].get(), 64), "back");
  ASSERT_TRUE(write_all(fds[1].get(), "pipe").ok());
  fds.clear();
  EXPECT_EQ(read_up_to(pipe_read.get(), 64), "pipe");
  EXPECT_EQ(read_up_to(pipe_read.get(), 64), "");
}

// Messages keep their boundaries; a gone peer is the end, and sending to it
// is an error, not a signal.
TEST_F(FdPassingTest, MessagesStayWholeAndAGonePeerIsTheEnd) {
  auto link = socket_pair(SocketKind::kMessages);
  ASSERT_TRUE(link.ok()) << link.error();
  ASSERT_TRUE(send_with_fds(link->first.get(), "one", {}).ok());
  ASSERT_TRUE(send_with_fds(link->first.get(), "two", {}).ok());
  std::vector<UniqueFd> fds;
  char bytes[16];
  for (const char* expected : {"one", "two"}) {
    auto got = receive_with_fds(link->second.get(), bytes, fds);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(std::string(bytes, *got), expected);
  }
  EXPECT_TRUE(fds.empty());
  link->first.reset();
  auto end = receive_with_fds(link->second.get(), bytes, fds);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, 0u);
  auto refused = send_with_fds(link->second.get(), "late", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Broken pipe (os error 32)");
}

// A child started on a socket reads and answers through its standard input.
TEST_F(FdPassingTest, AChildTalksThroughItsSocket) {
  Command command = shell_command("exec cat >&0");
  command.stdin_from = StdinFrom::kSocket;
  command.stdout_to = OutputTo::kNullDevice;
  command.stderr_to = OutputTo::kNullDevice;
  auto child = start(command);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->stdin_pipe().valid());
  EXPECT_FALSE(child->stdout_pipe().valid());
  ASSERT_TRUE(send_with_fds(child->stdin_pipe().get(), "echo", {}).ok());
  auto ready = wait_readable(child->stdin_pipe().get(), 10s);
  ASSERT_TRUE(ready.ok() && *ready);
  EXPECT_EQ(read_up_to(child->stdin_pipe().get(), 64), "echo");
  child->close();
}

// A socket's bounded send, as write_all_until for a pipe: whole where the
// socket has room, given up at the deadline or the cancel on a reader that
// stopped reading, a reader gone as EPIPE's text without SIGPIPE, and the
// descriptor left blocking.
TEST_F(FdPassingTest, ABoundedSendGivesUpOnAReaderThatStopsReading) {
  using std::chrono::steady_clock;
  auto channel = socket_pair(SocketKind::kStream);
  ASSERT_TRUE(channel.ok()) << channel.error();
  const NativeFd end = channel->first.get();
  const std::string big(8 << 20, 'x');  // far beyond what a socket holds
  std::atomic<bool> cancel{false};

  auto written = send_all_until(end, "line\n", steady_clock::now(), &cancel);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, WriteEnd::kWritten);
  EXPECT_EQ(read_up_to(channel->second.get(), 16), "line\n");
  EXPECT_EQ(::fcntl(end, F_GETFL) & O_NONBLOCK, 0);

  const auto begin = steady_clock::now();
  auto timed_out = send_all_until(end, big, begin + 120ms, &cancel);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, WriteEnd::kTimedOut);
  EXPECT_GE(steady_clock::now() - begin, 120ms);

  cancel = true;
  auto cancelled = send_all_until(end, big, steady_clock::now() + 5s, &cancel);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, WriteEnd::kCancelled);

  channel->second.reset();
  auto broken = send_all_until(end, "x", steady_clock::now(), nullptr);
  EXPECT_EQ(broken.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace qel::platform
