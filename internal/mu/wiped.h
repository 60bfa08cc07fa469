// Buffers for plaintext and key bytes. A typed line, a decrypted message,
// output that waits to be written or the bytes of a key live in a
// WipedBytes, whose memory is wiped before it goes back to the heap: when
// the buffer dies, grows or is replaced, on every path, with nothing to
// remember at the call site. Key bytes of a fixed size that live on the
// stack or inside another object (a derivation's intermediate keys, a
// message key) live in a WipedArray, wiped when it dies. Both wipe with
// Wipe, the program's one wiping primitive.
#ifndef INTERNAL_MU_WIPED_H_
#define INTERNAL_MU_WIPED_H_

#include <string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace mu {

// Wipe sets b to zeros with explicit_bzero, which the compiler may not drop
// as a store to memory that dies.
inline void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) {
    explicit_bzero(b.data(), b.size());
  }
}

// CleansingAllocator wipes what it allocated before it frees it. Elements
// are default-initialised, so a buffer that is sized and then written costs
// no first pass of zeros: its pages are touched only as data reaches them.
template <typename T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe({reinterpret_cast<uint8_t*>(p), n * sizeof(T)});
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

// WipeAndClear wipes the bytes of b and empties it, keeping its memory for
// the next ones: for a buffer that is filled and emptied again and again.
// It is meant for a WipedBytes and takes any allocator, so that a test can
// watch the bytes as they are cleared.
template <typename Allocator>
void WipeAndClear(std::vector<uint8_t, Allocator>& b) {
  Wipe(b);
  b.clear();
}

// WipedArray is N bytes held in place, like std::array, and wiped when it
// dies. Its bytes are unset until written. It is neither copied nor moved,
// so its bytes stay in one place.
template <size_t N>
class WipedArray {
 public:
  WipedArray() = default;
  ~WipedArray() { Wipe(b_); }
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;

  static constexpr size_t size() { return N; }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* begin() { return b_.data(); }
  uint8_t* end() { return b_.data() + N; }
  const uint8_t* begin() const { return b_.data(); }
  const uint8_t* end() const { return b_.data() + N; }
  operator std::span<uint8_t, N>() { return b_; }
  operator std::span<const uint8_t, N>() const { return b_; }

 private:
  std::array<uint8_t, N> b_;
};

// WipeVectorRegisters sets the vector registers to zero. The C library's
// copies and searches leave the last bytes they handled there, and a signal
// or the first call of a lazily bound library function saves every register
// to the stack, where those bytes would outlive the buffers that held them.
void WipeVectorRegisters();

// WipeStack wipes the 64 KiB of stack below its caller: the frames of
// calls that have returned, and the registers that a signal or the dynamic
// linker saved there.
void WipeStack();

}  // namespace mu

#endif  // INTERNAL_MU_WIPED_H_
