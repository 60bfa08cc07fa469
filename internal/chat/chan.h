// Rendezvous channels with a random-choice select, for one receiving thread.
// A Send completes only when the receiver takes the item: there is no queue.
// The receiver waits on several channels at once with Select, which takes one
// ready hand-over chosen uniformly at random.
#ifndef INTERNAL_CHAT_CHAN_H_
#define INTERNAL_CHAT_CHAN_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace chat {

// Mux is the lock and wake-up shared by the channels that one Select waits
// on. All channels of a Select must share one Mux.
class Mux {
 public:
  Mux() : rng_(std::random_device{}()) {}
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

 private:
  friend class ChanBase;
  friend class Select;
  std::mutex mu_;
  std::condition_variable ready_;  // a sender has placed an item
  std::minstd_rand rng_;           // touched only under mu_
};

// ChanBase is the item-independent part of a channel.
class ChanBase {
 public:
  explicit ChanBase(Mux& mux) : mux_(mux) {}
  virtual ~ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // HasSender tells whether a sender is waiting for the receiver.
  bool HasSender() {
    std::lock_guard<std::mutex> lock(mux_.mu_);
    return occupied_;
  }

 protected:
  friend class Select;
  // offer places an item (by calling place under the lock) once the slot is
  // free, then waits until the receiver has taken it.
  template <typename F>
  void offer(F place) {
    std::unique_lock<std::mutex> lock(mux_.mu_);
    free_.wait(lock, [this] { return !occupied_; });
    place();
    occupied_ = true;
    const uint64_t mine = ++placed_;
    mux_.ready_.notify_one();
    taken_cv_.wait(lock, [this, mine] { return taken_ >= mine; });
  }
  // take completes the pending hand-over; called by Select under the lock.
  virtual void take() = 0;
  void completed() {
    occupied_ = false;
    taken_++;
    taken_cv_.notify_all();
    free_.notify_one();
  }

  Mux& mux_;
  bool occupied_ = false;
  uint64_t placed_ = 0;
  uint64_t taken_ = 0;
  std::condition_variable free_;      // the slot is free for the next sender
  std::condition_variable taken_cv_;  // the receiver took an item
};

// Chan carries items of type T, which must be default-constructible; an
// empty struct makes a signal.
template <typename T>
class Chan : public ChanBase {
 public:
  using ChanBase::ChanBase;

  // Send hands item to the receiver and returns once it has been taken.
  void Send(T item) {
    offer([this, &item] { pending_ = std::move(item); });
  }

  // Received returns the item that the last Select took from this channel.
  // Only the receiving thread calls it.
  T Received() { return std::move(received_); }

 private:
  void take() override {
    received_ = std::move(*pending_);
    pending_.reset();
    completed();
  }
  std::optional<T> pending_;
  T received_{};
};

// Select waits until one of the enabled channels has a sender, takes one
// ready hand-over chosen uniformly at random among the ready ones, and
// returns its index in the list.
class Select {
 public:
  struct Case {
    ChanBase* chan;
    bool enabled;
  };
  static size_t Wait(Mux& mux, std::initializer_list<Case> cases);
};

}  // namespace chat

#endif  // INTERNAL_CHAT_CHAN_H_
