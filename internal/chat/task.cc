#include "internal/chat/task.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>

namespace chat {

namespace {

// kPollEvery is how many resumes may pass without a look at the waiting
// descriptors while tasks keep one another busy.
constexpr size_t kPollEvery = 64;

// kMaxWaiters bounds the descriptors that tasks wait for at one time; the
// conversation has two.
constexpr size_t kMaxWaiters = 8;

}  // namespace

const Task& Executor::Spawn(Task t) {
  Ready(t.h_);
  tasks_.push_back(std::move(t));
  return tasks_.back();
}

Executor::FdWait Executor::Readable(int fd) { return FdWait(*this, fd, POLLIN); }

Executor::FdWait Executor::Writable(int fd) { return FdWait(*this, fd, POLLOUT); }

void Executor::Run(const Task* until) {
  while (until == nullptr || !until->done()) {
    if (!waiters_.empty() && (ready_.empty() || since_poll_ >= kPollEvery)) {
      poll(ready_.empty() ? -1 : 0);
    }
    if (ready_.empty()) {
      if (until != nullptr) {
        // Every task waits for another one: nothing can ever wake them.
        std::abort();
      }
      return;
    }
    std::coroutine_handle<> h = ready_.front();
    ready_.pop_front();
    since_poll_++;
    h.resume();
  }
}

void Executor::poll(int timeout_ms) {
  since_poll_ = 0;
  if (waiters_.size() > kMaxWaiters) {
    std::abort();
  }
  pollfd fds[kMaxWaiters];
  const size_t n = waiters_.size();
  for (size_t i = 0; i < n; i++) {
    fds[i] = {waiters_[i].fd, waiters_[i].events, 0};
  }
  int got;
  do {
    got = ::poll(fds, n, timeout_ms);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // poll fails only for a bad argument or without memory; both are faults
    // of this program, not of its input.
    std::abort();
  }
  if (got == 0) {
    return;
  }
  // Ready waiters leave the list in order; the others stay.
  size_t kept = 0;
  for (size_t i = 0; i < n; i++) {
    if (fds[i].revents != 0) {
      Ready(waiters_[i].h);
    } else {
      waiters_[kept++] = waiters_[i];
    }
  }
  waiters_.resize(kept);
}

}  // namespace chat
