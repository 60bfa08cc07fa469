#include "internal/sandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace sandbox {
namespace {

#ifndef BOB_NO_SECCOMP
// refused tells whether a call failed with EPERM, as the filter answers.
bool refused(long rc) { return rc == -1 && errno == EPERM; }

// confinedChild confines itself, then makes the calls of a conversation and
// the calls an attacker would want. Its exit status names the first check
// that did not hold: 0 when all did.
[[noreturn]] void confinedChild() {
  int pipe_fds[2], sock[2];
  if (pipe(pipe_fds) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0) {
    _exit(1);
  }
  const int inet = socket(AF_INET, SOCK_STREAM, 0);
  Prepare();
  auto [outcome, err] = Confine();
  if (!err.ok() || outcome != Outcome::kConfined) {
    _exit(2);
  }

  // A conversation's calls work.
  char b[16];
  iovec v = {b, sizeof b};
  pollfd p = {pipe_fds[0], POLLIN, 0};
  if (write(pipe_fds[1], "x", 1) != 1 || poll(&p, 1, 0) != 1 ||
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

  // Everything else is refused.
  if (!refused(open("/etc/hostname", O_RDONLY))) {
    _exit(20);
  }
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  if (!refused(execve("/bin/true", argv, nullptr))) {
    _exit(21);
  }
  if (!refused(socket(AF_INET, SOCK_STREAM, 0))) {
    _exit(22);
  }
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  if (!refused(bind(inet, reinterpret_cast<sockaddr*>(&any), sizeof any)) ||
      !refused(connect(inet, reinterpret_cast<sockaddr*>(&any), sizeof any)) ||
      !refused(accept(inet, nullptr, nullptr))) {
    _exit(23);
  }
  if (!refused(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr))) {
    _exit(24);
  }
  if (mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
          MAP_FAILED ||
      errno != EPERM) {
    _exit(25);
  }
  if (!refused(fork())) {
    _exit(26);
  }
  _exit(0);
}

TEST(SandboxTest, ConfinedProcessConversesAndCanDoNothingElse) {
  EXPECT_EXIT(confinedChild(), testing::ExitedWithCode(0), "");
}
#else
// Sanitizer runtimes make calls the list does not know: these builds leave
// the filter off and say so.
TEST(SandboxTest, SanitizerBuildsRunUnconfined) {
  auto [outcome, err] = Confine();
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(outcome, Outcome::kDisabled);
}
#endif

}  // namespace
}  // namespace sandbox
