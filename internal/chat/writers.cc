#include "internal/chat/writers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/chat/reopen.h"
#include "internal/chat/visible.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"

namespace chat {

namespace {

// kBatchBytes is how much a writer gathers before it writes, when more is
// ready: 64 KiB is what a pipe holds by default, so a larger write to a pipe
// would only be split by the kernel, and it bounds the memory of a batch.
// One unit may be longer; it is then written by itself.
constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

BatchWriter::~BatchWriter() { clear(); }

bool BatchWriter::Full() const { return blocked_ || buf_.size() - done_ >= kBatchBytes; }

size_t BatchWriter::Unwritten() const {
  return static_cast<size_t>(ends_.end() - std::upper_bound(ends_.begin(), ends_.end(), done_));
}

mu::Error BatchWriter::Flush() {
  if (!Pending()) {
    return {};
  }
  auto [n, err] = tryWrite(Rest());
  if (!err.ok()) {
    return err;
  }
  took(n);
  return {};
}

void BatchWriter::took(size_t n) {
  done_ += n;
  blocked_ = Pending();
  if (!blocked_) {
    clear();
  }
}

void BatchWriter::clear() {
  mu::WipeAndClear(buf_);
  if (buf_.capacity() > 4 * kBatchBytes) {
    mu::WipedBytes().swap(buf_);
  }
  ends_.clear();
  done_ = 0;
}

mu::Error ConnWriter::Write(std::span<const uint8_t> msg, bool) {
  Append(msg);
  return {};
}

mu::Result<size_t> ConnWriter::tryWrite(std::span<const uint8_t> rest) {
  return conn_.TryWrite(rest, false);
}

Output::Output(int fd, std::string prefix, TerminalInput* editor)
    : fd_(fd),
      name_(mu::DescriptorName(fd)),
      prefix_(std::move(prefix)),
      visible_(isatty(fd) != 0),
      editor_(editor) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return;  // the first write reports the descriptor's fault
  }
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || visible_) {
    if (own_ = ReopenPrivate(fd, O_WRONLY); own_.ok()) {
      fd_ = own_.get();
    }
  }
}

void Output::Add(std::span<const uint8_t> text) {
  mu::WipedBytes& b = buf();
  b.insert(b.end(), prefix_.begin(), prefix_.end());
  if (visible_) {
    AppendVisible(b, text);
  } else {
    b.insert(b.end(), text.begin(), text.end());
  }
  b.push_back('\n');
  EndUnit();
}

mu::Result<size_t> Output::tryWrite(std::span<const uint8_t> rest) {
  int err = 0;
  size_t n = rest.size();
  if (editor_ != nullptr) {
    // The editor clears the typed line, writes the messages and draws the
    // line again, all of it: a terminal half written would show the typed
    // line in the middle of a message.
    err = editor_->Above(rest, fd_);
  } else {
    n = writeSome(rest, &err);
    if (err == EAGAIN) {
      err = 0;  // full: the rest waits until the descriptor is writable
    }
  }
  if (err != 0) {
    return {0, mu::Error::New("write " + name_ + ": " + mu::SysError(err))};
  }
  return {n, {}};
}

size_t Output::writeSome(std::span<const uint8_t> b, int* err) const {
  if (!socket_) {
    return mu::WriteSome(fd_, b, err);
  }
  size_t done = 0;
  *err = 0;
  while (done < b.size()) {
    const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      *err = errno == EWOULDBLOCK ? EAGAIN : errno;
      break;
    }
  }
  return done;
}

void Output::WriteOutBeforeStop() {
  for (std::span<const uint8_t> rest = Rest(); !rest.empty();) {
    const ssize_t n = socket_ ? send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL)
                              : write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest = rest.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p = {fd_, POLLOUT, 0};
      (void)poll(&p, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace chat
