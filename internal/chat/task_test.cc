/*
 * Runs coroutines on the executor, with real pipes and sockets where they wait, to check turn
 * taking, waiting, fairness and an early end of a run. Each test spawns lambda coroutines, calls
 * Run, then checks what they left in locals captured by reference. Such a coroutine reaches its
 * captures through the lambda object, so that object must outlive its last resumption. Descriptors
 * are declared before the executor, so they are closed after it is gone.
 */
#include "internal/chat/task.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace chat {
namespace {

// Fds is a pair of connected descriptors, closed at the end of the test.
struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) {
        close(f);
      }
    }
  }
};

TEST(ExecutorTest, TasksRunInTurnAndARunEndsWhenNoneCanGoOn) {
  Executor ex;
  std::vector<std::string> trace;
  // name is taken by value so that the coroutine frame keeps its own copy across suspensions.
  auto task = [&](std::string name) -> Task {
    for (int i = 0; i < 3; i++) {
      trace.push_back(name + std::to_string(i));
      co_await ex.Yield();
    }
  };
  ex.Spawn(task("a"));
  ex.Spawn(task("b"));
  ex.Run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST(ExecutorTest, ReaderWaitsForItsDescriptor) {
  Fds p;
  ASSERT_EQ(pipe(p.fd), 0);
  Executor ex;
  std::vector<std::string> trace;
  auto reader = [&]() -> Task {
    co_await ex.Readable(p.fd[0]);
    char c = 0;
    EXPECT_EQ(read(p.fd[0], &c, 1), 1);
    trace.push_back(std::string("read ") + c);
  };
  auto writer = [&]() -> Task {
    // The pipe stays empty for five turns, so trace holds "busy" at 0 to 4, "wrote" at 5 and "read
    // x" at 6; a reader resumed early would break that order.
    for (int i = 0; i < 5; i++) {
      trace.push_back("busy");
      co_await ex.Yield();
    }
    EXPECT_EQ(write(p.fd[1], "x", 1), 1);
    trace.push_back("wrote");
  };
  ex.Spawn(reader());
  ex.Spawn(writer());
  ex.Run();
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(trace[5], "wrote");
  EXPECT_EQ(trace[6], "read x");
}

// A write that the socket cannot take waits until the peer has read.
TEST(ExecutorTest, WriterWaitsUntilTheSocketTakesMore) {
  Fds s;
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s.fd), 0);
  ASSERT_EQ(fcntl(s.fd[0], F_SETFL, O_NONBLOCK), 0);
  std::vector<char> chunk(4096, 'z');
  size_t filled = 0;
  // Fills the socket until send fails, so that the writer has to wait.
  while (send(s.fd[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    filled += chunk.size();
  }
  ASSERT_EQ(errno, EAGAIN);
  Executor ex;
  bool wrote = false, drained = false;
  auto writer = [&]() -> Task {
    co_await ex.Writable(s.fd[0]);
    EXPECT_TRUE(drained);
    EXPECT_GT(send(s.fd[0], "w", 1, MSG_DONTWAIT), 0);
    wrote = true;
  };
  auto drainer = [&]() -> Task {
    // Three turns in which a writer resumed too early would set wrote.
    for (int i = 0; i < 3; i++) {
      co_await ex.Yield();
    }
    EXPECT_FALSE(wrote);
    std::vector<char> buf(filled);
    size_t got = 0;
    while (got < filled) {
      const ssize_t n = read(s.fd[1], buf.data(), buf.size());
      if (n <= 0) {
        ADD_FAILURE() << "read failed";
        co_return;
      }
      got += static_cast<size_t>(n);
    }
    drained = true;
  };
  ex.Spawn(writer());
  ex.Spawn(drainer());
  ex.Run();
  EXPECT_TRUE(wrote);
}

// Tasks that keep one another busy forever do not starve a task whose
// descriptor is ready.
TEST(ExecutorTest, ReadyDescriptorIsServedWhileOthersStayBusy) {
  Fds p;
  ASSERT_EQ(pipe(p.fd), 0);
  ASSERT_EQ(write(p.fd[1], "x", 1), 1);
  Executor ex;
  int turns = 0, turns_at_read = -1;
  bool stop = false;
  auto busy = [&]() -> Task {
    // The cap ends the run even if the reader is starved; turns_at_read then fails the check below
    // 1000.
    while (!stop && turns < 1000000) {
      turns++;
      co_await ex.Yield();
    }
  };
  auto reader = [&]() -> Task {
    co_await ex.Readable(p.fd[0]);
    turns_at_read = turns;
    stop = true;
  };
  ex.Spawn(busy());
  ex.Spawn(busy());
  ex.Spawn(reader());
  ex.Run();
  EXPECT_GE(turns_at_read, 0);
  EXPECT_LT(turns_at_read, 1000);
}

// Run with a task to wait for returns when that task ends; the others stay
// suspended, and the executor destroys them with their locals.
TEST(ExecutorTest, RunUntilLeavesOthersAndDestroysThemAtTheEnd) {
  struct Guard {
    int* destroyed;
    ~Guard() { (*destroyed)++; }
  };
  Fds p;
  ASSERT_EQ(pipe(p.fd), 0);
  int destroyed = 0;
  {
    Executor ex;
    auto forever = [&]() -> Task {
      // Lives in the coroutine frame, so destroyed goes up only when the suspended frame itself is
      // destroyed.
      Guard g{&destroyed};
      // Nothing is written and the write end stays open, so neither data nor an end of input makes
      // this ready.
      co_await ex.Readable(p.fd[0]);
      ADD_FAILURE() << "the pipe never gets a byte";
    };
    auto main = [&]() -> Task { co_await ex.Yield(); };
    ex.Spawn(forever());
    const Task& m = ex.Spawn(main());
    ex.Run(&m);
    EXPECT_TRUE(m.done());
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace chat
