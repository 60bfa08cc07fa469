/*
 * Links senders and the one receiver directly: offer wakes a waiting Select, whose pick then takes
 * from a queued sender, and completed lets that sender's task go on.
 */
#include "internal/chat/chan.h"

#include <array>
#include <cstdlib>

namespace chat {

void ChanBase::offer(Sender* s) {
  s->next = nullptr;
  if (last_ != nullptr) {
    last_->next = s;
  } else {
    first_ = s;
  }
  last_ = s;
  Select* sel = mux_.waiting_;
  if (sel != nullptr && sel->waitsFor(this)) {
    // Cleared with the wake, so a second sender that offers before the receiver runs does not make
    // it ready twice.
    mux_.waiting_ = nullptr;
    mux_.ex_.Ready(sel->receiver_);
  }
}

void ChanBase::completed() {
  // The queue must not be empty here; pick checks HasSender before it calls take.
  Sender* s = first_;
  first_ = s->next;
  if (first_ == nullptr) {
    last_ = nullptr;
  }
  mux_.ex_.Ready(s->h);
}

Select::Select(Mux& mux, std::initializer_list<Case> cases) : mux_(mux) {
  if (cases.size() > kMaxCases) {
    std::abort();
  }
  for (const Case& c : cases) {
    cases_[n_++] = c;
  }
}

bool Select::waitsFor(const ChanBase* c) const {
  for (size_t i = 0; i < n_; i++) {
    if (cases_[i].enabled && cases_[i].chan == c) {
      return true;
    }
  }
  return false;
}

bool Select::pick() {
  std::array<size_t, kMaxCases> ready;
  size_t n = 0;
  for (size_t i = 0; i < n_; i++) {
    if (cases_[i].enabled && cases_[i].chan->HasSender()) {
      ready[n++] = i;
    }
  }
  if (n == 0) {
    return false;
  }
  index_ = ready[0];
  if (n > 1) {
    index_ = ready[std::uniform_int_distribution<size_t>(0, n - 1)(mux_.rng_)];
  }
  cases_[index_].chan->take();
  // Keeps await_resume from taking a second hand-over when await_ready already took one.
  picked_ = true;
  return true;
}

void Select::await_suspend(std::coroutine_handle<> h) {
  receiver_ = h;
  mux_.waiting_ = this;
}

}  // namespace chat
