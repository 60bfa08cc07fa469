#include "internal/chat/input.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "internal/chat/reopen.h"
#include "internal/mu/error.h"

namespace chat {

namespace {

// readable tells whether fd's open file was opened for reading: a write-only
// descriptor, or one that only names a file (O_PATH), is not.
bool readable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY;
}

// ptyMaster tells whether fd is the master side of a pseudo-terminal: only
// a master has a terminal number to give.
bool ptyMaster(int fd) {
  unsigned int n = 0;
  return ioctl(fd, TIOCGPTN, &n) == 0;
}

// endedPipe is the reading end of a pipe whose writer is gone: poll calls it
// ready at once, and for good.
mu::ScopedFD endedPipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    return {};
  }
  close(p[1]);
  return mu::ScopedFD(p[0]);
}

}  // namespace

Input::Input(int fd, std::string name) : fd_(fd), poll_fd_(fd), name_(std::move(name)) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return;  // Read reports the descriptor's fault
  }
  if (!readable(fd)) {
    // Opened again for reading, it would make this process a reader of a
    // file that it was given only to write: it would take what is meant for
    // another reader. It is read as it is, and the read fails; poll would
    // never call it readable (a pipe's writer is not), so the loop polls a
    // descriptor that is ready at once and comes to that read.
    if (wake_ = endedPipe(); wake_.ok()) {
      poll_fd_ = wake_.get();
    }
    return;
  }
  const bool terminal = isatty(fd) != 0;
  terminal_ = terminal;
  // Opening a pseudo-terminal's master again makes a new pseudo-terminal,
  // with the same device and inode: what is written to this one would
  // never be read.
  if ((terminal && !ptyMaster(fd)) || S_ISFIFO(st.st_mode)) {
    if (own_ = ReopenPrivate(fd, O_RDONLY); own_.ok()) {
      fd_ = poll_fd_ = own_.get();
      kind_ = Kind::kPrivate;
    } else {
      kind_ = terminal ? Kind::kTerminal : Kind::kNoWait;
    }
  } else if (terminal) {
    kind_ = Kind::kTerminal;
  } else if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::kNoWait;
  }
}

mu::Result<size_t> Input::fail(int errnum) const {
  return {0, mu::SysErr("read " + name_, errnum)};
}

mu::Result<size_t> Input::readPlain(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      return {static_cast<size_t>(n), {}};
    }
    if (errno == EAGAIN && kind_ == Kind::kPrivate) {
      return {kNothingYet, {}};
    }
    if (errno != EINTR) {
      return fail(errno);
    }
  }
}

mu::Result<size_t> Input::Read(std::span<uint8_t> buf) {
  switch (kind_) {
    case Kind::kPlain:
    case Kind::kPrivate:
      return readPlain(buf);
    case Kind::kTerminal: {
      int avail = 0;
      if (ioctl(fd_, FIONREAD, &avail) != 0) {
        return fail(errno);
      }
      if (avail > 0 && static_cast<size_t>(avail) < buf.size()) {
        buf = buf.first(static_cast<size_t>(avail));
      }
      return readPlain(buf);
    }
    case Kind::kNoWait:
      break;
  }
  iovec v = {buf.data(), buf.size()};
  for (;;) {
    const ssize_t n = preadv2(fd_, &v, 1, -1, RWF_NOWAIT);
    if (n >= 0) {
      return {static_cast<size_t>(n), {}};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {kNothingYet, {}};
    }
    if (errno == EOPNOTSUPP) {
      // A named FIFO on some kernels: poll's word that it is readable is
      // all there is.
      kind_ = Kind::kPlain;
      return readPlain(buf);
    }
    if (errno != EINTR) {
      return fail(errno);
    }
  }
}

}  // namespace chat
