#include "internal/chat/chan.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <random>

namespace chat {

void ChanBase::sleep(std::atomic<uint32_t>& word, uint32_t seen) {
  // The kernel compares word with seen before sleeping, so a change between
  // the caller's check and the sleep is not missed.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
          0);
}

void ChanBase::wake(std::atomic<uint32_t>& word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
          0);
}

size_t Select::Wait(Mux& mux, std::initializer_list<Case> cases) {
  constexpr size_t kMaxCases = 8;
  if (cases.size() > kMaxCases) {
    std::abort();
  }
  std::array<size_t, kMaxCases> ready;
  size_t n = 0;
  for (;;) {
    const uint32_t placed = mux.placed_.load(std::memory_order_seq_cst);
    size_t i = 0;
    for (const Case& c : cases) {
      if (c.enabled && c.chan->HasSender()) {
        ready[n++] = i;
      }
      i++;
    }
    if (n > 0) {
      break;
    }
    mux.receiver_asleep_.store(true, std::memory_order_seq_cst);
    if (mux.placed_.load(std::memory_order_seq_cst) == placed) {
      ChanBase::sleep(mux.placed_, placed);
    }
    mux.receiver_asleep_.store(false, std::memory_order_relaxed);
  }
  // Only this thread takes items, so a ready case stays ready until taken.
  size_t pick = ready[0];
  if (n > 1) {
    pick = ready[std::uniform_int_distribution<size_t>(0, n - 1)(mux.rng_)];
  }
  cases.begin()[pick].chan->take();
  return pick;
}

}  // namespace chat
