#include "internal/mu/wiped.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mu {
namespace {

// DestroyRecorder is an allocator that records the value of each byte that
// its vector destroys, while the byte is still alive.
template <typename T>
struct DestroyRecorder {
  using value_type = T;

  explicit DestroyRecorder(std::vector<T>* destroyed) : destroyed(destroyed) {}
  template <typename U>
  DestroyRecorder(const DestroyRecorder<U>& o) noexcept : destroyed(o.destroyed) {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  void destroy(T* p) { destroyed->push_back(*p); }

  friend bool operator==(const DestroyRecorder&, const DestroyRecorder&) { return true; }

  std::vector<T>* destroyed;
};

// marker is 64 bytes that a test leaves in memory that it then wipes; the
// search for it never puts it on the stack itself.
const std::string& marker() {
  static const std::string* m = new std::string(64, 'm');
  return *m;
}

// stackHolds says whether the marker is anywhere in this thread's stack
// mapping, the part below the stack pointer included.
bool stackHolds(const std::string& what) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("[stack]") == std::string::npos) {
      continue;
    }
    unsigned long begin = 0, end = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2) {
      return false;
    }
    auto stack = std::make_unique<std::string>(end - begin, '\0');
    std::ifstream mem("/proc/self/mem", std::ios::binary);
    mem.seekg(static_cast<std::streamoff>(begin));
    mem.read(stack->data(), static_cast<std::streamsize>(stack->size()));
    return stack->find(what) != std::string::npos;
  }
  return false;
}

// leaveMarkerOnStack copies the marker into a frame that is gone once it
// returns, 32 KiB below its caller: deeper than the search of the stack
// reaches, so that the search does not overwrite it.
__attribute__((noinline)) void leaveMarkerOnStack() {
  char frame[32 * 1024];
  std::memcpy(frame, marker().data(), marker().size());
  asm volatile("" : : "r"(frame) : "memory");
}

// A sanitizer's runtime runs deep calls of its own on the stack, which
// leave copies of what the test searches below the part that WipeStack
// wipes; what these tests check is the program's stack without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's runtime leaves copies deeper"
#else
#define SKIP_UNDER_SANITIZER()
#endif

TEST(WipedTest, WipeStackWipesTheFramesOfReturnedCalls) {
  SKIP_UNDER_SANITIZER();
  leaveMarkerOnStack();
  ASSERT_TRUE(stackHolds(marker())) << "the marker never reached the stack";
  leaveMarkerOnStack();
  WipeStack();
  EXPECT_FALSE(stackHolds(marker()));
}

// raiseDeep raises SIGUSR1 32 KiB below its caller, deeper than the
// search of the stack reaches, so that the search does not overwrite what
// the signal saved.
__attribute__((noinline)) void raiseDeep() {
  char pad[32 * 1024];
  asm volatile("" : : "r"(pad) : "memory");
  raise(SIGUSR1);
}

// A signal saves the registers on the stack. After WipeVectorRegisters, a
// marker that a copy left in them is not among what it saves.
TEST(WipedTest, WipeVectorRegistersLeavesNothingForASignalToSave) {
  SKIP_UNDER_SANITIZER();
  struct sigaction sa = {}, old = {};
  sa.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::vector<uint8_t> from(4096), to(4096);
  auto copyMarkers = [&] {
    for (size_t i = 0; i < from.size(); i += marker().size()) {
      std::memcpy(from.data() + i, marker().data(), marker().size());
    }
    std::memcpy(to.data(), from.data(), from.size());
  };
  copyMarkers();
  raiseDeep();
  const bool saved = stackHolds(marker());
  WipeStack();  // what the first signal saved
  copyMarkers();
  WipeVectorRegisters();
  raiseDeep();
  const bool saved_after_wipe = stackHolds(marker());
  sigaction(SIGUSR1, &old, nullptr);
  if (!saved) {
    GTEST_SKIP() << "a copy leaves no marker in the registers here";
  }
  EXPECT_FALSE(saved_after_wipe);
}

TEST(WipedTest, WipeZeroesTheSpanOnly) {
  uint8_t b[6] = {1, 2, 3, 4, 5, 6};
  Wipe(std::span(b).first(4));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{0, 0, 0, 0, 5, 6}));
  Wipe({});  // nothing to wipe, and no pointer to wipe it at
}

TEST(WipedTest, WipeAndClearWipesTheBytesAndKeepsTheMemory) {
  std::vector<uint8_t> destroyed;
  std::vector<uint8_t, DestroyRecorder<uint8_t>> b{DestroyRecorder<uint8_t>(&destroyed)};
  b.assign(40, 0xa5);
  const uint8_t* const data = b.data();
  const size_t capacity = b.capacity();
  WipeAndClear(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.capacity(), capacity);
  EXPECT_EQ(destroyed, std::vector<uint8_t>(40, 0));
}

TEST(WipedTest, ArrayIsWipedWhenItDies) {
  using Array = WipedArray<48>;
  // The array is built in a buffer of the test's, which outlives it, so the
  // bytes it held can be read after it dies.
  alignas(Array) uint8_t buf[sizeof(Array)];
  static_assert(sizeof(Array) == Array::size());
  Array* a = new (buf) Array;
  std::memset(a->data(), 0xa5, a->size());
  const std::span<const uint8_t, 48> view = *a;
  EXPECT_EQ(view.data(), buf);
  EXPECT_TRUE(std::all_of(view.begin(), view.end(), [](uint8_t x) { return x == 0xa5; }));
  a->~Array();
  const volatile uint8_t* held = buf;
  for (size_t i = 0; i < sizeof buf; i++) {
    EXPECT_EQ(held[i], 0) << "at " << i;
  }
}

}  // namespace
}  // namespace mu
