// Tasks on one thread: a Task is a coroutine, and an Executor runs its tasks
// one at a time, switching only where a task waits (co_await) for a file
// descriptor or for another task. A task that would block on a read or a
// write waits for readiness instead, and the executor waits for the first
// ready descriptor with poll(2) once no task can run.
#ifndef INTERNAL_CHAT_TASK_H_
#define INTERNAL_CHAT_TASK_H_

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

namespace chat {

// Task is the handle of a coroutine that an Executor runs. It starts
// suspended and owns the coroutine's frame: destroying the Task destroys the
// frame, with the locals of a task that never finished.
class Task {
 public:
  struct promise_type {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    // A finished task stays suspended at its end, so that done() can be read
    // until the Task is destroyed.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };

  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  bool done() const { return !h_ || h_.done(); }

 private:
  friend class Executor;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  void reset() {
    if (h_) {
      h_.destroy();
      h_ = {};
    }
  }
  std::coroutine_handle<promise_type> h_;
};

// Executor runs tasks on the calling thread. Everything it runs, and every
// channel between its tasks, belongs to that one thread.
class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Spawn queues a task to start; the executor owns it from then on, and
  // destroys it, finished or not, when the executor is destroyed. The
  // returned reference stays valid as long as the executor.
  const Task& Spawn(Task t);

  // Run runs the tasks until until is done, or, without until, until no task
  // can run or wait any longer. It waits in poll(2) while every task waits
  // for a descriptor.
  void Run(const Task* until = nullptr);

  // Ready queues a suspended coroutine to be resumed.
  void Ready(std::coroutine_handle<> h) { ready_.push_back(h); }

  // FdWait is what Readable and Writable return: an awaitable that resumes
  // its task once fd is ready, or has failed or hung up (the next read or
  // write then tells what happened).
  class FdWait {
   public:
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { ex_.waiters_.push_back({fd_, events_, h}); }
    void await_resume() const noexcept {}

   private:
    friend class Executor;
    FdWait(Executor& ex, int fd, short events) : ex_(ex), fd_(fd), events_(events) {}
    Executor& ex_;
    int fd_;
    short events_;
  };
  FdWait Readable(int fd);
  FdWait Writable(int fd);

  // Yield lets every other task that can run go first.
  struct YieldAwait {
    Executor& ex;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { ex.Ready(h); }
    void await_resume() const noexcept {}
  };
  YieldAwait Yield() { return {*this}; }

 private:
  struct Waiter {
    int fd;
    short events;
    std::coroutine_handle<> h;
  };
  // poll waits for the descriptors of the waiting tasks, at most timeout_ms
  // (-1: without limit), and queues the tasks whose descriptor is ready.
  void poll(int timeout_ms);

  std::deque<std::coroutine_handle<>> ready_;
  std::vector<Waiter> waiters_;
  std::deque<Task> tasks_;  // a deque, so that Spawn's references stay valid
  // Tasks resumed since the descriptors were last polled: while tasks keep
  // one another busy, the descriptors are still polled now and then, so
  // that a task waiting for one is not starved.
  size_t since_poll_ = 0;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_TASK_H_
