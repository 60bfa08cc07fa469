#include "internal/keyfiles/read.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <utility>

#include "internal/mu/scoped_fd.h"

namespace keyfiles {

using mu::Result;

Result<KeyFile> ReadKeyFile(const std::string& path, size_t key_size) {
  int opened;
  do {
    opened = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    return {{}, mu::SysErr("open " + path, errno)};
  }
  const mu::ScopedFD fd(opened);
  KeyFile f;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return {{}, mu::SysErr("stat " + path, errno)};
  }
  f.info.uid = st.st_uid;
  f.info.perm = st.st_mode & 07777;
  // Only the open had to be non-blocking: a FIFO or pipe that has a writer
  // is then read like a file.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  f.bytes.resize(key_size + 1);
  size_t n = 0;
  while (n < f.bytes.size()) {
    const ssize_t r = read(fd.get(), f.bytes.data() + n, f.bytes.size() - n);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {{}, mu::SysErr("read " + path, errno)};
    }
    if (r == 0) {
      break;
    }
    n += static_cast<size_t>(r);
  }
  // A short file was read whole. Of a longer one only its front was read;
  // a regular file tells its real size.
  const bool full = n == f.bytes.size();
  f.bytes.resize(n);
  f.size = static_cast<long long>(n);
  if (full && S_ISREG(st.st_mode)) {
    f.size = std::max(f.size, static_cast<long long>(st.st_size));
  }
  return {std::move(f), {}};
}

}  // namespace keyfiles
