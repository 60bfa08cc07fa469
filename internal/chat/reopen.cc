/*
 * Checks a descriptor's access mode and type, reopens it through /proc and compares device and
 * inode, answering any failed step with an empty ScopedFD.
 */
#include "internal/chat/reopen.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <string>

namespace chat {

mu::ScopedFD ReopenPrivate(int fd, int access) {
  const int flags = fcntl(fd, F_GETFL);
  const int mode = flags & O_ACCMODE;
  if (flags < 0 || (mode != access && mode != O_RDWR)) {
    return {};
  }
  unsigned int pty = 0;
  struct stat st;
  if (ioctl(fd, TIOCGPTN, &pty) == 0 || fstat(fd, &st) != 0) {
    return {};
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // O_NOCTTY keeps a reopened terminal from becoming this process's controlling terminal.
  mu::ScopedFD own(open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat got;
  if (!own.ok() || fstat(own.get(), &got) != 0 || got.st_dev != st.st_dev ||
      got.st_ino != st.st_ino) {
    return {};
  }
  return own;
}

}  // namespace chat
