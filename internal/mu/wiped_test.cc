#include "internal/mu/wiped.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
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
