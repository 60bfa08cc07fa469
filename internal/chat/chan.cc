#include "internal/chat/chan.h"

#include <array>
#include <cstdlib>

namespace chat {

size_t Select::Wait(Mux& mux, std::initializer_list<Case> cases) {
  constexpr size_t kMaxCases = 8;
  if (cases.size() > kMaxCases) {
    std::abort();
  }
  std::array<size_t, kMaxCases> ready;
  size_t n = 0;
  std::unique_lock<std::mutex> lock(mux.mu_);
  mux.ready_.wait(lock, [&] {
    n = 0;
    size_t i = 0;
    for (const Case& c : cases) {
      if (c.enabled && c.chan->occupied_) {
        ready[n++] = i;
      }
      i++;
    }
    return n > 0;
  });
  size_t pick = ready[0];
  if (n > 1) {
    pick = ready[std::uniform_int_distribution<size_t>(0, n - 1)(mux.rng_)];
  }
  cases.begin()[pick].chan->take();
  return pick;
}

}  // namespace chat
