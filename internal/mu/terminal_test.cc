#include "internal/mu/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "internal/mu/log.h"

namespace mu {
namespace {

std::span<const uint8_t> bytes(const char* s) {
  return std::span(reinterpret_cast<const uint8_t*>(s), strlen(s));
}

// PtyTest holds a pseudo-terminal: the test types and reads on master, the
// code under test has tty.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    tty_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(tty_, 0);
    ASSERT_EQ(tcgetattr(tty_, &before_), 0);
  }
  void TearDown() override {
    ForgetTerminal();
    close(tty_);
    close(master_);
  }
  std::string readMaster() {
    char buf[256];
    const ssize_t n = read(master_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  bool sameSettings() {
    termios now;
    EXPECT_EQ(tcgetattr(tty_, &now), 0);
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
           now.c_lflag == before_.c_lflag && now.c_cc[VMIN] == before_.c_cc[VMIN] &&
           now.c_cc[VTIME] == before_.c_cc[VTIME];
  }

  int master_ = -1, tty_ = -1;
  termios before_;
};

TEST_F(PtyTest, RawModeAndBack) {
  ASSERT_TRUE(SaveTerminal(tty_, tty_));
  ASSERT_TRUE(RawTerminal());
  EXPECT_TRUE(TerminalIsRaw());
  termios raw;
  ASSERT_EQ(tcgetattr(tty_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | IEXTEN), 0u);
  EXPECT_NE(raw.c_lflag & ISIG, 0u);  // Ctrl-C and Ctrl-Z still send their signals
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_oflag & (OPOST | ONLCR), static_cast<tcflag_t>(OPOST | ONLCR));
  EXPECT_EQ(raw.c_cc[VMIN], 1);

  // Typed and not read: dropped as the settings are given back, after the
  // leave bytes are written.
  ASSERT_EQ(write(master_, "typed\n", 6), 6);
  pollfd arrived = {tty_, POLLIN, 0};  // the terminal hands typed bytes on a moment later
  ASSERT_EQ(poll(&arrived, 1, -1), 1);
  SetTerminalLeave(bytes("\r\x1b[J"));
  RestoreTerminal();
  EXPECT_FALSE(TerminalIsRaw());
  EXPECT_TRUE(sameSettings());
  EXPECT_EQ(readMaster(), "\r\x1b[J");
  char b;
  EXPECT_EQ(read(tty_, &b, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Given back once: a second call writes nothing.
  RestoreTerminal();
  EXPECT_EQ(readMaster(), "");

  // Raw again (a continue), and back; then forgotten: nothing changes.
  ASSERT_TRUE(RawTerminal());
  ForgetTerminal();
  EXPECT_TRUE(sameSettings());
  ASSERT_TRUE(RawTerminal());
  EXPECT_FALSE(TerminalIsRaw());
  EXPECT_TRUE(sameSettings());
}

TEST_F(PtyTest, LeaveBytesTooLongAreNotKept) {
  ASSERT_TRUE(SaveTerminal(tty_, tty_));
  ASSERT_TRUE(RawTerminal());
  SetTerminalLeave(bytes("first"));
  const std::string long_leave(kMaxLeave + 1, 'x');
  SetTerminalLeave(bytes(long_leave.c_str()));
  RestoreTerminal();
  EXPECT_EQ(readMaster(), "first");
}

// A panic with the terminal in raw mode: the panic hook clears the typed
// line and writes what must not be lost, then the settings are given back
// as the process stops, without clearing again what the hook wrote.
int panic_tty = -1;

TEST_F(PtyTest, PanicHookWritesBeforeTheTerminalIsGivenBack) {
  panic_tty = tty_;
  EXPECT_EXIT(
      {
        if (!SaveTerminal(tty_, tty_) || !RawTerminal()) {
          _exit(3);
        }
        SetTerminalLeave(bytes("\r\x1b[J"));
        SetPanicHook(
            [](void*) {
              ClearTypedLine();
              (void)!write(panic_tty, "alice: kept\n", 12);
            },
            nullptr);
        Panicf("stopped");
      },
      testing::ExitedWithCode(2), "^panic: stopped\n$");
  // Raw mode still turns the newline into CR LF: the message was written
  // before the settings were given back.
  EXPECT_EQ(readMaster(), "\r\x1b[Jalice: kept\r\n");
  EXPECT_TRUE(sameSettings());
}

TEST(TerminalTest, NoTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(SaveTerminal(p[0], p[1]));
  EXPECT_TRUE(RawTerminal());  // nothing saved: nothing to do
  EXPECT_FALSE(TerminalIsRaw());
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace mu
