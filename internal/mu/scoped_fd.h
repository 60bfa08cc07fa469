// ScopedFD: a file descriptor that closes itself.
#ifndef INTERNAL_MU_SCOPED_FD_H_
#define INTERNAL_MU_SCOPED_FD_H_

#include <unistd.h>

#include <utility>

namespace mu {

// ScopedFD owns a descriptor, or none (-1), and closes it when it dies or is
// replaced. It can be moved, not copied.
class ScopedFD {
 public:
  ScopedFD() = default;
  explicit ScopedFD(int fd) : fd_(fd) {}
  ScopedFD(ScopedFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScopedFD& operator=(ScopedFD&& o) noexcept {
    if (this != &o) {
      reset(std::exchange(o.fd_, -1));
    }
    return *this;
  }
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;
  ~ScopedFD() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // reset closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace mu

#endif  // INTERNAL_MU_SCOPED_FD_H_
