// The bare OpenSSL primitives that one message of the ratchet is made of,
// with every algorithm fetched and every context made once: the floor that
// kelv_bench times the ratchet core against, and the crypto of bench_floor,
// the floor program of bench/e2e. A failure aborts the program.
#ifndef BENCH_CRYPTO_FLOOR_H_
#define BENCH_CRYPTO_FLOOR_H_

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace bench {

// Check aborts the program, naming what failed, unless ok.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
    std::abort();
  }
}

// HMACFloor is HKDF-SHA-256 with 64 bytes of output as its three HMACs: the
// extract under the zero salt (a context keyed once and re-initialised), then
// two expand blocks under the PRK on a second context.
class HMACFloor {
 public:
  HMACFloor() {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Check(mac_ != nullptr, "HMAC fetch");
    const uint8_t zeros[32] = {};
    salt_ = newCtx(zeros);
    expand_ = newCtx(zeros);
  }
  ~HMACFloor() {
    EVP_MAC_CTX_free(salt_);
    EVP_MAC_CTX_free(expand_);
    EVP_MAC_free(mac_);
  }
  HMACFloor(const HMACFloor&) = delete;
  HMACFloor& operator=(const HMACFloor&) = delete;

  // Derive writes the 64 bytes of HKDF-SHA-256(salt: none, ikm, info) to
  // out: two keys, the first one first. out may be ikm, not info.
  void Derive(std::span<const uint8_t> ikm, std::span<const uint8_t> info, uint8_t out[64]) {
    uint8_t prk[32];
    const uint8_t one = 1, two = 2;
    size_t len = 0;
    bool ok = EVP_MAC_init(salt_, nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(salt_, ikm.data(), ikm.size()) == 1 &&
              EVP_MAC_final(salt_, prk, &len, sizeof prk) == 1;
    ok = ok && EVP_MAC_init(expand_, prk, sizeof prk, nullptr) == 1 && update(expand_, info) &&
         EVP_MAC_update(expand_, &one, 1) == 1 && EVP_MAC_final(expand_, out, &len, 32) == 1;
    ok = ok && EVP_MAC_init(expand_, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(expand_, out, 32) == 1 && update(expand_, info) &&
         EVP_MAC_update(expand_, &two, 1) == 1 && EVP_MAC_final(expand_, out + 32, &len, 32) == 1;
    Check(ok, "HMAC floor");
  }

 private:
  EVP_MAC_CTX* newCtx(std::span<const uint8_t> key) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    Check(ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1, "HMAC init");
    return ctx;
  }
  static bool update(EVP_MAC_CTX* ctx, std::span<const uint8_t> in) {
    return in.empty() || EVP_MAC_update(ctx, in.data(), in.size()) == 1;
  }

  EVP_MAC* mac_;
  EVP_MAC_CTX* salt_;
  EVP_MAC_CTX* expand_;
};

// GCMFloor is AES-256-GCM with a zero nonce on two reused contexts, one
// sealing and one opening; each message sets its own key, as every message
// of the ratchet has one.
class GCMFloor {
 public:
  GCMFloor() {
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    Check(cipher_ != nullptr && seal_ != nullptr && open_ != nullptr, "GCM setup");
    Check(EVP_CipherInit_ex2(seal_, cipher_, nullptr, nullptr, 1, nullptr) == 1, "GCM init");
    Check(EVP_CipherInit_ex2(open_, cipher_, nullptr, nullptr, 0, nullptr) == 1, "GCM init");
  }
  ~GCMFloor() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    EVP_CIPHER_free(cipher_);
  }
  GCMFloor(const GCMFloor&) = delete;
  GCMFloor& operator=(const GCMFloor&) = delete;

  // Seal writes the ciphertext and the tag to out.
  // REQUIRES: out.size() == pt.size() + 16
  void Seal(std::span<const uint8_t> key, std::span<const uint8_t> pt, std::span<const uint8_t> ad,
            std::span<uint8_t> out) {
    int len = 0;
    const bool ok =
        EVP_CipherInit_ex2(seal_, nullptr, key.data(), kNonce, 1, nullptr) == 1 &&
        EVP_CipherUpdate(seal_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
        EVP_CipherUpdate(seal_, out.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
        EVP_CipherFinal_ex(seal_, out.data() + pt.size(), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()) == 1;
    Check(ok, "GCM seal");
  }

  // Open writes the plaintext to out and returns whether the tag matched.
  // REQUIRES: out.size() + 16 == ct.size()
  bool Open(std::span<const uint8_t> key, std::span<const uint8_t> ct, std::span<const uint8_t> ad,
            std::span<uint8_t> out) {
    const size_t n = ct.size() - 16;
    uint8_t tag[16];
    std::memcpy(tag, ct.data() + n, sizeof tag);
    int len = 0;
    return EVP_CipherInit_ex2(open_, nullptr, key.data(), kNonce, 0, nullptr) == 1 &&
           EVP_CipherUpdate(open_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
           EVP_CipherUpdate(open_, out.data(), &len, ct.data(), static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
           EVP_CipherFinal_ex(open_, out.data() + n, &len) == 1;
  }

 private:
  static constexpr uint8_t kNonce[12] = {};
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
};

}  // namespace bench

#endif  // BENCH_CRYPTO_FLOOR_H_
