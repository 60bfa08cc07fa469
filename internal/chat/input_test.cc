#include "internal/chat/input.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/mu/scoped_fd.h"
#include "internal/testutil/temp_dir.h"

namespace chat {
namespace {

// kBoundMs bounds every wait for an event that comes at once on a quiet
// machine: reaching it fails the test, so it is generous.
constexpr int kBoundMs = 30000;

// readable waits until poll calls fd readable, for no longer than kBoundMs.
bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, kBoundMs) == 1;
}

// eventually waits until done() holds, for no longer than kBoundMs.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) {
        close(f);
      }
    }
  }
  int fd[2] = {-1, -1};
};

// An empty pipe whose writer is still there has nothing yet: Read says so
// at once instead of waiting, and leaves the pipe's flags alone.
TEST(InputTest, PipeReadsWhatIsThereAndNeverWaits) {
  Pipe p;
  const int flags = fcntl(p.fd[0], F_GETFL);
  Input in(p.fd[0], "/dev/stdin");
  uint8_t buf[16];

  auto [n, err] = in.Read(buf);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(n, mu::ByteSource::kNothingYet);

  ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
  auto [got, gerr] = in.Read(buf);
  ASSERT_TRUE(gerr.ok());
  EXPECT_EQ(std::string(buf, buf + got), "abc");

  close(p.fd[1]);
  p.fd[1] = -1;
  auto [end, eerr] = in.Read(buf);
  ASSERT_TRUE(eerr.ok());
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(fcntl(p.fd[0], F_GETFL), flags);
}

TEST(InputTest, RegularFileIsReadToItsEnd) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_GE(fputs("line\n", f), 0);
  fflush(f);
  rewind(f);
  Input in(fileno(f), "/dev/stdin");
  uint8_t buf[16];
  auto [n, err] = in.Read(buf);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(std::string(buf, buf + n), "line\n");
  auto [end, eerr] = in.Read(buf);
  ASSERT_TRUE(eerr.ok());
  EXPECT_EQ(end, 0u);
  fclose(f);
}

TEST(InputTest, ReadErrorNamesTheInput) {
  Input in(-1, "/dev/stdin");
  uint8_t buf[16];
  auto [n, err] = in.Read(buf);
  EXPECT_EQ(err.text(), "read /dev/stdin: bad file descriptor");
  EXPECT_EQ(n, 0u);
}

// Pty is a pseudo-terminal: the test types on the master side, and the
// input under test reads the terminal side.
struct Pty {
  Pty() { EXPECT_EQ(openpty(&master, &term, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(master);
    close(term);
  }
  void type(const std::string& s) const {
    ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int master = -1, term = -1;
};

// A terminal in raw mode holding more than the buffer: each read takes at
// most the buffer, and what is left waits for the next.
TEST(InputTest, RawTerminalIsReadABufferAtATime) {
  Pty pty;
  termios t;
  ASSERT_EQ(tcgetattr(pty.term, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(pty.term, TCSANOW, &t), 0);
  Input in(pty.term, "/dev/stdin");
  pty.type("0123456789abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    return ioctl(pty.term, FIONREAD, &n) == 0 && n == 36;
  }));
  uint8_t buf[16];
  std::string got;
  for (int i = 0; i < 3; i++) {
    auto [n, err] = in.Read(buf);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_NE(n, mu::ByteSource::kNothingYet);
    EXPECT_LE(n, sizeof buf);
    got.append(buf, buf + n);
  }
  EXPECT_EQ(got, "0123456789abcdefghijklmnopqrstuvwxyz");
  auto [n, err] = in.Read(buf);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(n, mu::ByteSource::kNothingYet);
}

// A terminal that other programs read too: a line they took leaves the
// input with nothing yet, never waiting, and its flags stay theirs; Ctrl-D
// is the end of the input.
TEST(InputTest, SharedTerminalNeverWaits) {
  Pty pty;
  const int flags = fcntl(pty.term, F_GETFL);
  Input in(pty.term, "/dev/stdin");
  EXPECT_TRUE(in.reopened());
  // Another reader waits in a read of the same terminal and takes the
  // first line.
  std::thread other([&] {
    char b[64];
    EXPECT_EQ(read(pty.term, b, sizeof b), 6);
  });
  pty.type("taken\n");
  other.join();
  // Should the read wait, the line typed once it returned (or, when it
  // does not, after the bound) ends the wait, and the test sees it.
  Pipe returned;
  std::thread late([&] {
    pollfd p = {returned.fd[0], POLLIN, 0};
    poll(&p, 1, kBoundMs);
    pty.type("late\n");
  });
  uint8_t buf[64];
  auto [n, err] = in.Read(buf);
  EXPECT_EQ(write(returned.fd[1], "r", 1), 1);
  late.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(n, mu::ByteSource::kNothingYet);
  ASSERT_TRUE(readable(in.fd()));
  auto [got, gerr] = in.Read(buf);
  ASSERT_TRUE(gerr.ok());
  EXPECT_EQ(std::string(buf, buf + got), "late\n");
  pty.type("\x04");
  ASSERT_TRUE(readable(in.fd()));
  auto [end, eerr] = in.Read(buf);
  ASSERT_TRUE(eerr.ok());
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(fcntl(pty.term, F_GETFL), flags);
}

// The master side of a pseudo-terminal, as a program that runs this one on
// a terminal of its own may hand it over: opened again, it would be a new
// pseudo-terminal that nobody writes to. It is read as it is, and what is
// written to the terminal side arrives.
TEST(InputTest, PtyMasterIsReadAsItIs) {
  Pty pty;
  Input in(pty.master, "/dev/stdin");
  EXPECT_FALSE(in.reopened());
  EXPECT_EQ(in.fd(), pty.master);
  ASSERT_EQ(write(pty.term, "typed\n", 6), 6);
  ASSERT_TRUE(readable(in.fd()));
  uint8_t buf[64];
  auto [n, err] = in.Read(buf);
  ASSERT_TRUE(err.ok()) << err.text();
  // The terminal's output processing turns the newline into CR LF.
  EXPECT_EQ(std::string(buf, buf + n), "typed\r\n");
}

// A descriptor that is not open for reading is read as it is, never opened
// again for reading: the read fails with the system's error, at once, and a
// line that someone else wrote to the pipe or FIFO stays there for its
// reader.
TEST(InputTest, DescriptorNotOpenForReadingIsNotOpenedAgain) {
  testutil::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One end of a pipe or FIFO each: the reader, which the test reads at the
  // end, another writer, and the descriptor given to Input.
  struct Ends {
    mu::ScopedFD reader, writer, given;
  };
  struct Case {
    const char* name;
    std::function<Ends()> make;
  };
  const Case cases[] = {
      {"PipeWriteEnd",
       [] {
         int p[2];
         EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
         return Ends{mu::ScopedFD(p[0]), mu::ScopedFD(fcntl(p[1], F_DUPFD_CLOEXEC, 0)),
                     mu::ScopedFD(p[1])};
       }},
      {"FIFOOpenedForWriting",
       [&] {
         // The reader first: a writer's open waits for one.
         mu::ScopedFD r(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         mu::ScopedFD w(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
         return Ends{std::move(r), std::move(w), mu::ScopedFD(open(fifo.c_str(), O_WRONLY))};
       }},
      {"FIFOPathOnly",
       [&] {
         mu::ScopedFD r(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         mu::ScopedFD w(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
         return Ends{std::move(r), std::move(w), mu::ScopedFD(open(fifo.c_str(), O_PATH))};
       }},
      {"FileOpenedForWriting",
       [&] {
         const std::string file = dir.path() + "/file";
         return Ends{{}, {}, mu::ScopedFD(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600))};
       }},
  };
  const std::string line = "for the reader\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e = c.make();
    ASSERT_TRUE(e.given.ok());
    if (e.writer.ok()) {
      ASSERT_EQ(write(e.writer.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    Input in(e.given.get(), "/dev/stdin");
    EXPECT_FALSE(in.reopened());
    pollfd p = {in.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "not ready at once";
    uint8_t buf[64];
    auto [n, err] = in.Read(buf);
    EXPECT_EQ(err.text(), "read /dev/stdin: bad file descriptor");
    EXPECT_EQ(n, 0u);
    if (e.reader.ok()) {
      char got[64];
      EXPECT_EQ(read(e.reader.get(), got, sizeof got), static_cast<ssize_t>(line.size()));
      EXPECT_EQ(std::string(got, line.size()), line);
    }
  }
}

}  // namespace
}  // namespace chat
