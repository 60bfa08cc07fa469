// Rendezvous channels with a random-choice select, for one receiving thread.
// A Send completes only when the receiver takes the item: there is no queue.
// The receiver waits on several channels at once with Select, which takes one
// ready hand-over chosen uniformly at random.
#ifndef INTERNAL_CHAT_CHAN_H_
#define INTERNAL_CHAT_CHAN_H_

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <utility>

namespace chat {

// Mux is what the channels of one Select share: the receiver's wake-up and
// its random source. All channels of a Select must share one Mux.
class Mux {
 public:
  Mux() : rng_(std::random_device{}()) {}
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

 private:
  friend class ChanBase;
  friend class Select;
  std::atomic<uint32_t> placed_{0};  // bumped by every placement; the receiver sleeps on it
  std::atomic<bool> receiver_asleep_{false};
  std::minstd_rand rng_;  // touched only by the receiver
};

// ChanBase is the item-independent part of a channel. A hand-over costs no
// lock and no system call while neither side has to sleep; a side that
// sleeps announces it, and only then does the other side wake it.
class ChanBase {
 public:
  explicit ChanBase(Mux& mux) : mux_(mux) {}
  virtual ~ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // HasSender tells whether a sender is waiting for the receiver.
  bool HasSender() const { return state_.load(std::memory_order_acquire) == kFull; }

 protected:
  friend class Select;
  // offer claims the slot once it is free, places an item there (by calling
  // place), and waits until the receiver has taken it.
  template <typename F>
  void offer(F place) {
    for (;;) {
      uint32_t seen = kFree;
      if (state_.compare_exchange_strong(seen, kClaimed, std::memory_order_seq_cst)) {
        break;
      }
      // Another sender holds the slot: wait until its state changes.
      waitWhile(state_, seen);
    }
    // The slot is ours, and a take counts before it frees the slot, so the
    // count read now is final until our own item is taken.
    const uint32_t taken = taken_.load(std::memory_order_seq_cst);
    place();
    state_.store(kFull, std::memory_order_release);
    mux_.placed_.fetch_add(1, std::memory_order_seq_cst);
    if (mux_.receiver_asleep_.load(std::memory_order_seq_cst)) {
      wake(mux_.placed_, 1);
    }
    while (taken_.load(std::memory_order_acquire) == taken) {
      waitWhile(taken_, taken);
    }
  }
  // take completes the pending hand-over; called by Select.
  virtual void take() = 0;
  // completed counts the take, frees the slot, and wakes the senders that
  // sleep on either.
  void completed() {
    taken_.fetch_add(1, std::memory_order_seq_cst);
    state_.store(kFree, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      wake(taken_, INT32_MAX);
      wake(state_, INT32_MAX);
    }
  }

 private:
  enum : uint32_t { kFree, kClaimed, kFull };
  // waitWhile sleeps while word still holds seen. A sleeper is counted
  // before it looks at word, and completed changes word before it looks at
  // the count, so one of the two always sees the other.
  void waitWhile(std::atomic<uint32_t>& word, uint32_t seen) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (word.load(std::memory_order_seq_cst) == seen) {
      sleep(word, seen);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  // sleep waits until word may no longer hold seen; wake wakes up to n
  // sleepers on word. Either may return early.
  static void sleep(std::atomic<uint32_t>& word, uint32_t seen);
  static void wake(std::atomic<uint32_t>& word, int n);

  Mux& mux_;
  std::atomic<uint32_t> state_{kFree};
  std::atomic<uint32_t> taken_{0};     // items taken so far
  std::atomic<uint32_t> sleepers_{0};  // senders asleep on taken_ or state_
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
