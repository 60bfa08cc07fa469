// Key material and message cryptography of the ratchet: X25519 key pairs
// and agreement, the root- and chain-key derivations (HKDF with SHA-256)
// and AES-256-GCM encryption of one message under its key.
#ifndef INTERNAL_KELV_CRYPTO_H_
#define INTERNAL_KELV_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"
#include "internal/mu/wiped.h"

namespace kelv {

// Secret owns key bytes and wipes them when it dies or is replaced: they
// live in a WipedBytes. It cannot be copied, and its bytes are reached only
// through reveal().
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
  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::span<const uint8_t> reveal() const { return b_; }
  // Assign replaces the bytes with b's, in the same memory when the size is
  // the same.
  void Assign(std::span<const uint8_t> b) { b_.assign(b.begin(), b.end()); }

 private:
  mu::WipedBytes b_;
};

// Free adapts an OpenSSL free function for std::unique_ptr.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};

inline constexpr size_t NonceSize = 12;
inline constexpr size_t RootKeySize = 32;
inline constexpr size_t ChainKeySize = 32;
inline constexpr size_t MessageKeySize = 32;
inline constexpr size_t PublicKeySize = 32;
inline constexpr size_t PrivateKeySize = 32;

// PublicKey is an X25519 public key: 32 bytes held exactly as supplied.
class PublicKey {
 public:
  PublicKey() = default;  // 32 zero bytes
  // FromBytes accepts exactly 32 bytes; any other length is an error.
  static mu::Result<PublicKey> FromBytes(std::span<const uint8_t> b);

  // Bytes returns a fresh copy of the 32 raw bytes.
  mu::Bytes Bytes() const { return mu::Bytes(b_.begin(), b_.end()); }
  std::span<const uint8_t, PublicKeySize> raw() const { return b_; }

  // Equal compares the bytes. A public key is no secret, so the comparison
  // need not take constant time.
  bool Equal(const PublicKey& o) const;

 private:
  std::array<uint8_t, PublicKeySize> b_{};
};

// PrivateKey is an X25519 private key, held unclamped as read or drawn. It is
// immutable; copies share the same key object.
class PrivateKey {
 public:
  PrivateKey() = default;
  // FromBytes accepts exactly 32 bytes; any other length is an error.
  static mu::Result<PrivateKey> FromBytes(std::span<const uint8_t> b);

  // Bytes returns a fresh copy of the 32 raw bytes.
  Secret Bytes() const;
  // Public returns X25519(key, 9).
  PublicKey Public() const;

 private:
  // The OpenSSL key object; only the key agreement reaches it.
  struct Impl;
  friend mu::Result<Secret> AgreeDH(const PrivateKey& priv, const PublicKey& pub);

  std::shared_ptr<const Impl> impl_;
};

// GenerateDH draws a fresh key pair from the system's secure random source;
// a failing source stops the program through mu::Panicf.
std::pair<PrivateKey, PublicKey> GenerateDH();

// GenerateSecret draws a fresh shared secret of RootKeySize bytes from the
// system's secure random source; a failing source stops the program through
// mu::Panicf.
Secret GenerateSecret();

// AgreeDH returns X25519(priv, pub), or the error "x25519: remote input is a
// low-order point" when the result is all zero, which a peer's low-order key
// causes. Every other failure is internal (the library could not allocate or
// set up the agreement) and stops the program through mu::Panicf.
mu::Result<Secret> AgreeDH(const PrivateKey& priv, const PublicKey& pub);

// DH is AgreeDH for keys that no peer chose: an all-zero result, too, stops
// the program through mu::Panicf.
Secret DH(const PrivateKey& priv, const PublicKey& pub);

// KDF_RK derives the next root key and a chain key from the root key (the
// keying material) and a DH output (the info).
std::pair<Secret, Secret> KDF_RK(std::span<const uint8_t> rk, std::span<const uint8_t> dh_out);
// KDF_CK derives the next chain key and a message key from a chain key.
std::pair<Secret, Secret> KDF_CK(std::span<const uint8_t> ck);

// MessageKey is one message key, held where it is made rather than on the
// heap, and wiped when it dies. It is neither copied nor moved.
class MessageKey {
 public:
  explicit MessageKey(std::span<const uint8_t, MessageKeySize> b);
  MessageKey(const MessageKey&) = delete;
  MessageKey& operator=(const MessageKey&) = delete;

  std::span<const uint8_t, MessageKeySize> reveal() const { return b_; }

 private:
  mu::WipedArray<MessageKeySize> b_;
};

// NextMessageKey is KDF_CK in place: ck becomes the next chain key and the
// message key is returned. It allocates nothing, as it runs once for every
// message.
MessageKey NextMessageKey(Secret& ck);

// Encrypt seals plaintext under mk with a zero nonce and assoc_data as
// associated data; the result is the ciphertext followed by the 16-byte tag.
mu::Bytes Encrypt(std::span<const uint8_t> mk, std::span<const uint8_t> plaintext,
                  std::span<const uint8_t> assoc_data);
// Decrypt opens what Encrypt sealed. Any failure is "cipher: message
// authentication failed", with no plaintext.
mu::Result<mu::WipedBytes> Decrypt(std::span<const uint8_t> mk, std::span<const uint8_t> ciphertext,
                                   std::span<const uint8_t> assoc_data);
// This form decrypts in place: the plaintext comes back in ciphertext's own
// buffer, which is wiped on failure.
mu::Result<mu::WipedBytes> Decrypt(std::span<const uint8_t> mk, mu::WipedBytes&& ciphertext,
                                   std::span<const uint8_t> assoc_data);

// ForgetUsedKeys wipes what the key derivations and the messages of this
// thread left of their keys in the crypto library's contexts, which are kept
// from one to the next: the last derivation's PRK (from which its keys
// follow) and the last message key's AES key schedule. Without it, that
// state stays until the next derivation or message replaces it. A caller
// that keeps no key past its use calls this before it waits.
void ForgetUsedKeys();

// PrepareCrypto makes the crypto library do now what it does once and may
// need files for: load its configuration, fetch the algorithms that the
// ratchet uses (X25519, HKDF and HMAC with SHA-256, AES-256-GCM) and seed
// its random generator. A process calls it before it stops opening files.
// A failure stops the program through mu::Panicf.
void PrepareCrypto();

}  // namespace kelv

#endif  // INTERNAL_KELV_CRYPTO_H_
