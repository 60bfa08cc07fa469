#include "internal/chat/input.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "internal/mu/text.h"

namespace chat {

Input::Input(int fd, std::string name) : fd_(fd), name_(std::move(name)), kind_(Kind::kNoWait) {
  struct stat st;
  if (isatty(fd)) {
    kind_ = Kind::kTerminal;
  } else if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    kind_ = Kind::kPlain;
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
    if (errno != EINTR) {
      return fail(errno);
    }
  }
}

mu::Result<size_t> Input::Read(std::span<uint8_t> buf) {
  switch (kind_) {
    case Kind::kPlain:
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
      // A kind of file that cannot be read this way, such as a character
      // device: poll's word that it is readable is all there is.
      kind_ = Kind::kPlain;
      return readPlain(buf);
    }
    if (errno != EINTR) {
      return fail(errno);
    }
  }
}

}  // namespace chat
