#include "internal/sandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sandbox {
namespace {

#ifndef BOB_NO_SECCOMP
// confine confines the calling child, or ends it with status 3.
void confine() {
  Prepare();
  auto [outcome, err] = Confine("sandbox_test");
  if (!err.ok() || outcome != Outcome::kConfined) {
    _exit(3);
  }
}

// conversingChild confines itself, then makes the calls of a conversation.
// Its exit status names the first check that did not hold: 0 when all did;
// a call that the filter refused ends it with status 2.
[[noreturn]] void conversingChild() {
  int pipe_fds[2], sock[2];
  if (pipe(pipe_fds) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0) {
    _exit(1);
  }
  confine();
  char b[16];
  iovec v = {b, sizeof b};
  pollfd p = {pipe_fds[0], POLLIN, 0};
  int avail = 0;
  if (write(pipe_fds[1], "x", 1) != 1 || poll(&p, 1, 0) != 1 ||
      ioctl(pipe_fds[0], FIONREAD, &avail) != 0 || avail != 1 ||
      preadv2(pipe_fds[0], &v, 1, -1, RWF_NOWAIT) != 1) {
    _exit(10);
  }
  if (send(sock[0], "y", 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1 || recv(sock[1], b, 1, 0) != 1 ||
      shutdown(sock[0], SHUT_WR) != 0) {
    _exit(11);
  }
  if (getrandom(b, sizeof b, 0) != sizeof b) {
    _exit(12);
  }
  std::vector<char> large(8 << 20, 'z');  // beyond the heap: a fresh mapping
  if (large[large.size() - 1] != 'z' || close(pipe_fds[1]) != 0) {
    _exit(13);
  }
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || mprotect(page, 4096, PROT_READ | PROT_WRITE) != 0) {
    _exit(14);
  }
  _exit(0);
}

TEST(SandboxTest, ConfinedProcessConverses) {
  EXPECT_EXIT(conversingChild(), testing::ExitedWithCode(0), "");
}

// A refused call ends the process with a line that names it, status 2.
struct RefusedCase {
  const char* call;
  std::function<void()> make;
};

TEST(SandboxTest, EveryOtherCallIsNamedAndEndsTheProcess) {
  const RefusedCase cases[] = {
      {"openat", [] { open("/etc/hostname", O_RDONLY); }},
      {"execve",
       [] {
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         execve("/bin/true", argv, nullptr);
       }},
      {"socket", [] { socket(AF_INET, SOCK_STREAM, 0); }},
      {"clone", [] { fork(); }},
      {"ptrace", [] { ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
      // No new code: neither a fresh executable mapping nor a page made
      // executable.
      {"mmap",
       [] { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
      {"mprotect",
       [] {
         static char page[4096] __attribute__((aligned(4096)));
         mprotect(page, sizeof page, PROT_READ | PROT_EXEC);
       }},
      // Nothing about files, not even by descriptor: the process looked at
      // its descriptors before it was confined.
      {"newfstatat",
       [] {
         struct stat st;
         fstatat(AT_FDCWD, "/etc/shadow", &st, AT_EMPTY_PATH);
       }},
      {"newfstatat",
       [] {
         struct stat st;
         fstat(0, &st);
       }},
      {"fstat",
       [] {
         struct stat st;
         syscall(SYS_fstat, 0, &st);
       }},
      // Of ioctl, only the count of bytes waiting.
      {"ioctl",
       [] {
         termios t;
         ioctl(0, TCGETS, &t);
       }},
      {"ioctl", [] { ioctl(0, TIOCSTI, "x"); }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string want = std::string("^sandbox_test: the system-call filter refused ") +
                             c.call + " \\([0-9]+\\); please report this\n$";
    EXPECT_EXIT(
        {
          confine();
          c.make();
          _exit(0);
        },
        testing::ExitedWithCode(2), want);
  }
}

// A refused call is named even when the parent started the process with
// SIGSYS blocked, which the process inherits: a blocked SIGSYS would let
// the kernel kill it without a word.
TEST(SandboxTest, RefusedCallIsNamedWhenTheParentBlockedSIGSYS) {
  sigset_t sys, old;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &sys, &old), 0);
  EXPECT_EXIT(
      {
        confine();
        socket(AF_INET, SOCK_STREAM, 0);
        _exit(0);
      },
      testing::ExitedWithCode(2),
      "^sandbox_test: the system-call filter refused socket \\([0-9]+\\); please report this\n$");
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
}

// kBoundMs bounds every wait for something that happens at once on a quiet
// machine: reaching it fails the test, so it is generous.
constexpr int kBoundMs = 30000;

// stateOf is the state letter of process pid (R, S, T, ...), or 0 when it
// cannot be read.
char stateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) {
    return 0;
  }
  return stat[name_end + 2];
}

// waitState waits until process pid is in state want, for no longer than
// kBoundMs.
bool waitState(pid_t pid, char want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (stateOf(pid) != want) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    usleep(1000);
  }
  return true;
}

// The line editor's terminal: the requests it makes pass on the terminal's
// descriptor, and only there; of the signal handlers, only SIGTSTP's may be
// set again.
// tty_settings is read before the child is confined.
termios tty_settings;

struct TerminalCase {
  const char* name;
  bool allowed;
  std::function<void(int tty, int other)> make;
};

// terminalChild opens a pseudo-terminal, confines itself with the terminal
// side as the editor's, then makes the call of c.
[[noreturn]] void terminalChild(const TerminalCase& c) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    _exit(3);
  }
  const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (tty < 0 || tcgetattr(tty, &tty_settings) != 0) {
    _exit(3);
  }
  Prepare();
  auto [outcome, err] = Confine("sandbox_test", tty);
  if (!err.ok() || outcome != Outcome::kConfined) {
    _exit(3);
  }
  c.make(tty, master);
  _exit(0);
}

TEST(SandboxTest, TheEditorsTerminalRequestsPassOnItsDescriptorOnly) {
  const TerminalCase cases[] = {
      {"TCSETS", true, [](int tty, int) { ioctl(tty, TCSETS, &tty_settings); }},
      {"TCSETSF", true, [](int tty, int) { ioctl(tty, TCSETSF, &tty_settings); }},
      {"TIOCGWINSZ", true,
       [](int tty, int) {
         winsize ws;
         ioctl(tty, TIOCGWINSZ, &ws);
       }},
      {"TIOCGPGRP", true,
       [](int tty, int) {
         pid_t pg;
         ioctl(tty, TIOCGPGRP, &pg);
       }},
      {"FIONREAD", true,
       [](int tty, int) {
         int n;
         ioctl(tty, FIONREAD, &n);
       }},
      {"SIGTSTP's handler", true,
       [](int, int) {
         struct sigaction sa = {};
         sa.sa_handler = SIG_DFL;
         sigaction(SIGTSTP, &sa, nullptr);
       }},
      {"TCSETS on another descriptor", false,
       [](int, int other) { ioctl(other, TCSETS, &tty_settings); }},
      {"TIOCGWINSZ on another descriptor", false,
       [](int, int other) {
         winsize ws;
         ioctl(other, TIOCGWINSZ, &ws);
       }},
      {"TCGETS", false,
       [](int tty, int) {
         termios t;
         ioctl(tty, TCGETS, &t);
       }},
      {"TIOCSWINSZ", false,
       [](int tty, int) {
         winsize ws = {};
         ioctl(tty, TIOCSWINSZ, &ws);
       }},
      {"TIOCSTI", false, [](int tty, int) { ioctl(tty, TIOCSTI, "x"); }},
      {"SIGINT's handler", false,
       [](int, int) {
         struct sigaction sa = {};
         sa.sa_handler = SIG_IGN;
         sigaction(SIGINT, &sa, nullptr);
       }},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* call =
        std::string(c.name).find("handler") != std::string::npos ? "rt_sigaction" : "ioctl";
    const std::string want = c.allowed ? "^$"
                                       : std::string(
                                             "^sandbox_test: the system-call filter "
                                             "refused ") +
                                             call + " \\([0-9]+\\); please report this\n$";
    EXPECT_EXIT(terminalChild(c), testing::ExitedWithCode(c.allowed ? 0 : 2), want);
  }
}

// A wait that a stop and continue interrupted goes on where it was: the
// kernel resumes it through restart_syscall. The child waits in poll until
// the test wakes it, after two stops and continues that each found it
// waiting.
TEST(SandboxTest, StopAndContinueDuringAWait) {
  int ready[2], wake[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(wake), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    confine();
    pollfd p = {wake[0], POLLIN, 0};
    if (write(ready[1], "r", 1) != 1) {
      _exit(4);
    }
    _exit(poll(&p, 1, kBoundMs) == 1 ? 0 : 5);
  }
  // A check that fails leaves no child behind.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  int status = 0;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(waitState(child, 'S')) << "not waiting: state " << stateOf(child);
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(kill(child, SIGCONT), 0);
    ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
    ASSERT_TRUE(WIFCONTINUED(status));
  }
  ASSERT_TRUE(waitState(child, 'S')) << "not waiting again: state " << stateOf(child);
  ASSERT_EQ(write(wake[1], "w", 1), 1);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  reaper.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  for (int fd : {ready[0], ready[1], wake[0], wake[1]}) {
    close(fd);
  }
}
#else
// Sanitizer runtimes make calls the list does not know: these builds leave
// the filter off and say so.
TEST(SandboxTest, SanitizerBuildsRunUnconfined) {
  auto [outcome, err] = Confine("sandbox_test");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(outcome, Outcome::kDisabled);
}
#endif

}  // namespace
}  // namespace sandbox
