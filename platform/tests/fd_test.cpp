/*
 * Exercises descriptor ownership and the read and write helpers on real pipes. The SIGPIPE tests
 * run with the signal's default action, so a helper that let it through would end the whole
 * program and not just fail one check. Where data exceeds what a pipe holds, a second thread works
 * the other end, or the write is bounded by a deadline or a cancel flag.
 */
#include "qel/platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace qel::platform {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Counts signals pending for this thread as well as for the whole process. One is seen here only
// while it is blocked.
bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  // With a null set the first argument has no effect and the call just reads the mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// With the default disposition a raised SIGPIPE would end this test binary.
class DefaultSigpipe : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved_), 0);
  }
  void TearDown() override { sigaction(SIGPIPE, &saved_, nullptr); }
  struct sigaction saved_ {};
};

TEST_F(DefaultSigpipe, WritesToAPipeWithoutReaderFailAndLeaveNoSignal) {
  Pipe pipe = make_pipe();
  pipe.read.reset();
  auto all = write_all(pipe.write.get(), "hello");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Broken pipe (os error 32)");
  auto some = write_some(pipe.write.get(), "hello");
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error(), "Broken pipe (os error 32)");
  // Neither a pending signal nor a blocked one may be left behind in the calling thread.
  EXPECT_FALSE(sigpipe_pending());
  EXPECT_FALSE(sigpipe_blocked());
}

TEST_F(DefaultSigpipe, KeepsTheCallersMaskAndAnEarlierPendingSignal) {
  sigset_t only_pipe;
  sigemptyset(&only_pipe);
  sigaddset(&only_pipe, SIGPIPE);
  // Blocked before it is raised, so that the signal stays pending instead of ending the program.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only_pipe, nullptr), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);

  Pipe pipe = make_pipe();
  pipe.read.reset();
  EXPECT_FALSE(write_all(pipe.write.get(), "x"));
  EXPECT_TRUE(sigpipe_blocked());
  EXPECT_TRUE(sigpipe_pending());  // the signal raised before the write stays

  const timespec no_wait{0, 0};
  // Takes the signal off the queue before it is unblocked, as unblocking would otherwise deliver
  // it and end the program. The zero timeout makes the call fail at once, not hang, if nothing is
  // pending.
  EXPECT_EQ(sigtimedwait(&only_pipe, nullptr, &no_wait), SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &only_pipe, nullptr), 0);
}

TEST_F(DefaultSigpipe, ReaderGoingAwayDuringALongWriteFromAnotherThread) {
  Pipe pipe = make_pipe();
  // At 1 MiB this is far more than a pipe's usual 64 KiB, so the writer still has bytes left when
  // the reader goes after one read of at most 4096.
  std::string big(1 << 20, 'x');
  Status written = ok_status();
  std::thread writer([&] { written = write_all(pipe.write.get(), big); });
  char buffer[4096];
  ASSERT_TRUE(read_some(pipe.read.get(), buffer));
  pipe.read.reset();
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(Fd, ReadToEndCollectsEveryChunkUntilTheWriterCloses) {
  Pipe pipe = make_pipe();
  // Too much for the pipe to hold at once, so reading and writing must overlap. The bytes take all
  // 256 values, zero included, so a result cut at a NUL would differ.
  std::string sent(200000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    EXPECT_TRUE(write_all(pipe.write.get(), sent));
    // While a write end stays open the reader below would never see the end of the stream.
    pipe.write.reset();
  });
  auto got = read_to_end(pipe.read.get());
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);
}

TEST(Fd, ASpinSeesBytesThatAreThereOrComeAndGivesUpOtherwise) {
  Pipe pipe = make_pipe();
  auto empty = spin_until_readable(pipe.read.get(), std::chrono::microseconds(200));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  std::thread writer([&] { EXPECT_TRUE(write_all(pipe.write.get(), "x")); });
  auto ready = spin_until_readable(pipe.read.get(), std::chrono::seconds(10));
  writer.join();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  // An end of stream is readable too.
  pipe.write.reset();
  auto at_end = spin_until_readable(pipe.read.get(), std::chrono::microseconds(0));
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(*at_end);
}

TEST(Fd, ABoundedWriteGivesUpOnAReaderThatStopsReading) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  Pipe pipe = make_pipe();
  const std::string big(1 << 20, 'x');  // far beyond what a pipe holds
  std::atomic<bool> cancel{false};

  // The deadline has already come, yet a short line that fits must be written whole.
  auto written = write_all_until(pipe.write.get(), "line\n", steady_clock::now(), &cancel);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, WriteEnd::kWritten);
  // The flag belongs to the open file and not to one descriptor, so leaving it set would change
  // the pipe for other holders too.
  EXPECT_EQ(::fcntl(pipe.write.get(), F_GETFL) & O_NONBLOCK, 0);

  const auto begin = steady_clock::now();
  auto timed_out = write_all_until(pipe.write.get(), big, begin + milliseconds(120), &cancel);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, WriteEnd::kTimedOut);
  EXPECT_GE(steady_clock::now() - begin, milliseconds(120));
  EXPECT_LT(steady_clock::now() - begin, milliseconds(2000));

  // With the deadline five seconds off and no reader, the flag is what has to end this write.
  cancel = true;
  auto cancelled =
      write_all_until(pipe.write.get(), big, steady_clock::now() + milliseconds(5000), &cancel);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, WriteEnd::kCancelled);

  pipe.read.reset();
  auto broken = write_all_until(pipe.write.get(), "x", steady_clock::now(), nullptr);
  EXPECT_EQ(broken.error(), "Broken pipe (os error 32)");
}

TEST(Fd, ErrorsCarryTheSystemTextAndCode) {
  auto read = read_some(-1, {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Bad file descriptor (os error 9)");

  Pipe pipe = make_pipe();
  int raw = pipe.write.get();
  ASSERT_EQ(::close(raw), 0);  // closed behind the owner's back
  auto closed = pipe.write.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
  // Even a failed close empties the owner; a second attempt could hit an unrelated file that was
  // given the same number.
  EXPECT_FALSE(pipe.write.valid());
  EXPECT_TRUE(pipe.write.close());  // closing an empty owner is a no-op
}

TEST(Fd, OwnershipMovesAndReleaseKeepsTheDescriptorOpen) {
  Pipe pipe = make_pipe();
  int raw = pipe.read.get();
  UniqueFd moved(std::move(pipe.read));
  EXPECT_FALSE(pipe.read.valid());
  EXPECT_EQ(moved.get(), raw);
  UniqueFd assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.get(), raw);
  // From here the number has no owner, so the test closes it by hand once fcntl has shown it is
  // still open.
  int released = assigned.release();
  EXPECT_FALSE(assigned.valid());
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

}  // namespace
}  // namespace qel::platform
