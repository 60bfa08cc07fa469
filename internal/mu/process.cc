#include "internal/mu/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "internal/mu/log.h"
#include "internal/mu/terminal.h"
#include "internal/mu/text.h"

namespace mu {

void SetUpProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // open returns the lowest free number, which is fd: the ones below it
    // are open by now.
    const int got = open("/dev/null", O_RDWR);
    if (got != fd) {
      // Standard error may be the very descriptor that failed; say what
      // can be said and stop before anything else is opened.
      WriteAll(STDERR_FILENO, "cannot open /dev/null for a closed standard descriptor: " +
                                  SysError(got < 0 ? errno : EBADF) + "\n");
      Exit(1);
    }
  }
  const rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    Die("cannot disable core dumps: %s", SysError(errno).c_str());
  }
  signal(SIGPIPE, SIG_IGN);
  // A parent may leave signals blocked or ignored, and a program inherits
  // both. A refused system call is reported by the filter's SIGSYS handler,
  // which a blocked SIGSYS would turn into a silent kill by the kernel. A
  // failure inside a library (the crypto library's, the C++ runtime's) ends
  // in abort, whose SIGABRT must end the process: ignored, it would send
  // abort to a fallback that makes a call the filter refuses.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGSYS);
  sigaddset(&unblock, SIGABRT);
  if (sigaction(SIGABRT, &dfl, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &unblock, nullptr) != 0) {
    Die("cannot reset the signals of a refused call and an internal failure: %s",
        SysError(errno).c_str());
  }
}

void CloseInherited() {
  if (close_range(3, ~0U, 0) == 0) {
    return;
  }
  if (errno != ENOSYS) {
    Die("cannot close inherited descriptors: %s", SysError(errno).c_str());
  }
  // A kernel before 5.9: every number up to the limit of open files.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    Die("cannot close inherited descriptors: %s", SysError(errno).c_str());
  }
  for (rlim_t fd = 3; fd < files.rlim_cur && fd < (1U << 20); fd++) {
    close(static_cast<int>(fd));
  }
}

void Exit(int status) {
  RestoreTerminal();
  _exit(status);
}

std::string DescriptorName(int fd) {
  switch (fd) {
    case STDIN_FILENO:
      return "/dev/stdin";
    case STDOUT_FILENO:
      return "/dev/stdout";
    case STDERR_FILENO:
      return "/dev/stderr";
    default:
      return "/dev/fd/" + std::to_string(fd);
  }
}

size_t WriteSome(int fd, std::span<const uint8_t> b, int* err) {
  size_t total = 0;
  *err = 0;
  while (total < b.size()) {
    const iovec v = {const_cast<uint8_t*>(b.data()) + total, b.size() - total};
    const ssize_t w = writev(fd, &v, 1);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      *err = errno == EWOULDBLOCK ? EAGAIN : errno;
      break;
    }
    total += static_cast<size_t>(w);
  }
  return total;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    int err = 0;
    data.remove_prefix(
        WriteSome(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), &err));
    if (err == EAGAIN) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) {
        return false;
      }
    } else if (err != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace mu
