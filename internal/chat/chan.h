// Rendezvous channels between the tasks of one Executor, with a random-choice
// select for their one receiving task. A send completes only when the
// receiver takes the item: there is no queue. The receiver waits on several
// channels at once with Select, which takes one ready hand-over chosen
// uniformly at random. A hand-over is a switch between tasks on one thread:
// it takes no lock and no system call.
#ifndef INTERNAL_CHAT_CHAN_H_
#define INTERNAL_CHAT_CHAN_H_

#include <array>
#include <coroutine>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <random>
#include <utility>

#include "internal/chat/task.h"

namespace chat {

class ChanBase;

// Mux is what the channels of one Select share: their executor, the
// receiver while it waits, and its random source. All channels of a Select
// must share one Mux.
class Mux {
 public:
  explicit Mux(Executor& ex) : ex_(ex), rng_(std::random_device{}()) {}
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

 private:
  friend class ChanBase;
  friend class Select;
  Executor& ex_;
  class Select* waiting_ = nullptr;  // the receiver's wait, while it waits
  std::minstd_rand rng_;
};

// ChanBase is the item-independent part of a channel: its senders, in the
// order in which they came, each waiting until the receiver takes its item.
class ChanBase {
 public:
  explicit ChanBase(Mux& mux) : mux_(mux) {}
  virtual ~ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // HasSender tells whether a sender is waiting for the receiver.
  bool HasSender() const { return first_ != nullptr; }

 protected:
  friend class Select;
  // Sender is one waiting send; it lives in the sending task's frame.
  struct Sender {
    std::coroutine_handle<> h;
    Sender* next = nullptr;
  };
  // offer queues s, wakes the receiver if it waits for this channel, and
  // leaves s's task suspended until the take.
  void offer(Sender* s);
  // take completes the first pending hand-over; called by Select.
  virtual void take() = 0;
  // completed removes the first sender and lets its task go on.
  void completed();
  Sender* first_ = nullptr;

 private:
  Mux& mux_;
  Sender* last_ = nullptr;
};

// Chan carries items of type T, which must be default-constructible; an
// empty struct makes a signal.
template <typename T>
class Chan : public ChanBase {
  struct SendAwait;

 public:
  using ChanBase::ChanBase;

  // Send hands item to the receiver: co_await ch.Send(item) returns once
  // the receiver has taken it.
  SendAwait Send(T item) { return {{}, this, std::move(item)}; }

  // Received returns the item that the last Select took from this channel.
  // Only the receiving task calls it.
  T Received() { return std::move(received_); }

 private:
  struct SendAwait : ChanBase::Sender {
    Chan* chan;
    T item;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      h = handle;
      chan->offer(this);
    }
    void await_resume() const noexcept {}
  };
  void take() override {
    received_ = std::move(static_cast<SendAwait*>(first_)->item);
    completed();
  }
  T received_{};
};

// Select waits until one of the enabled channels has a sender, takes one
// ready hand-over chosen uniformly at random among the ready ones, and
// gives its index in the list.
// A sender on a channel that is not enabled does not wake the receiver.
// Make the Select a local before awaiting it (Select next(mux, {...});
// co_await next): g++ 12 miscompiles a case list made inside a co_await
// expression.
class Select {
 public:
  struct Case {
    ChanBase* chan;
    bool enabled;
  };
  Select(Mux& mux, std::initializer_list<Case> cases);
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  bool await_ready() { return pick(); }
  void await_suspend(std::coroutine_handle<> h);
  size_t await_resume() {
    if (!picked_) {
      pick();
    }
    return index_;
  }

 private:
  friend class ChanBase;
  static constexpr size_t kMaxCases = 8;
  // waitsFor tells whether c is one of the enabled channels.
  bool waitsFor(const ChanBase* c) const;
  // pick takes one ready hand-over, if there is one.
  bool pick();

  Mux& mux_;
  std::array<Case, kMaxCases> cases_;
  size_t n_ = 0;
  std::coroutine_handle<> receiver_;
  size_t index_ = 0;
  bool picked_ = false;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_CHAN_H_
