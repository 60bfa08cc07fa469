#include "internal/chat/input.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "internal/mu/text.h"

namespace chat {

namespace {

// reopen opens fd's file again, read-only and without waiting, as a new
// open file description; it holds none when that cannot be done or gives
// another file.
mu::ScopedFD reopen(int fd, const struct stat& st) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  mu::ScopedFD own(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat got;
  if (!own.ok() || fstat(own.get(), &got) != 0 || got.st_dev != st.st_dev ||
      got.st_ino != st.st_ino) {
    return {};
  }
  return own;
}

}  // namespace

Input::Input(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return;  // Read reports the descriptor's fault
  }
  const bool terminal = isatty(fd) != 0;
  terminal_ = terminal;
  if (terminal || S_ISFIFO(st.st_mode)) {
    if (own_ = reopen(fd, st); own_.ok()) {
      fd_ = own_.get();
      kind_ = Kind::kPrivate;
    } else {
      kind_ = terminal ? Kind::kTerminal : Kind::kNoWait;
    }
  } else if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::kNoWait;
  }
}

mu::Result<size_t> Input::fail(int errnum) const {
  return {0, mu::Error::New("read " + name_ + ": " + mu::SysError(errnum))};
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
