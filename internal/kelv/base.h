// Basic vocabulary of the ratchet core: errors as values, owned byte strings,
// and Secret, the owner of key bytes that wipes them when it lets them go.
#ifndef INTERNAL_KELV_BASE_H_
#define INTERNAL_KELV_BASE_H_

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelv {

// Error is the failure of an operation, or success when ok(). Its text reaches
// the user unchanged, so it carries no kind and no prefix.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error New(std::string text) { return Error(std::move(text)); }
  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  bool failed_ = false;
  std::string text_;
};

// Result is a value and an error; when the error is set, value is empty.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// Bytes is an owned byte string.
using Bytes = std::vector<uint8_t>;

// Secret owns key bytes and wipes them when it dies or is replaced. It cannot
// be copied, and its bytes are reached only through reveal().
class Secret {
 public:
  Secret() = default;  // empty: no chain yet
  explicit Secret(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  // Make returns n bytes that fill(std::span<uint8_t>) writes once, in place.
  template <typename F>
  static Secret Make(size_t n, F fill) {
    Secret s;
    s.b_.resize(n);
    fill(std::span<uint8_t>(s.b_));
    return s;
  }
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) {}
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::span<const uint8_t> reveal() const { return b_; }

 private:
  void wipe() {
    if (!b_.empty()) {
      OPENSSL_cleanse(b_.data(), b_.size());
    }
  }
  Bytes b_;
};

// Free adapts an OpenSSL free function for std::unique_ptr.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};

}  // namespace kelv

#endif  // INTERNAL_KELV_BASE_H_
