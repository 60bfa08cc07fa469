// Buffers for plaintext and key bytes. A typed line, a decrypted message,
// output that waits to be written or the bytes of a key live in a
// WipedBytes, whose memory is wiped before it goes back to the heap: when
// the buffer dies, grows or is replaced, on every path, with nothing to
// remember at the call site.
#ifndef INTERNAL_MU_WIPED_H_
#define INTERNAL_MU_WIPED_H_

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace mu {

// CleansingAllocator wipes what it allocated before it frees it, with
// explicit_bzero, which the compiler may not drop as a store to memory that
// dies. Elements are default-initialised, so a buffer that is sized and then
// written costs no first pass of zeros: its pages are touched only as data
// reaches them.
template <typename T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const CleansingAllocator&, const CleansingAllocator&) { return true; }
};

// WipedBytes is an owned byte string that holds plaintext or key bytes.
// WipedBytes(n) and resize(n) leave the new bytes unset, not zeroed: they
// must be written before they are read. WipedBytes(n, 0) zeroes them.
using WipedBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

}  // namespace mu

#endif  // INTERNAL_MU_WIPED_H_
