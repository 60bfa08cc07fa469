#include "internal/kelv/crypto.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>

#include "internal/kelv/crypto_testing.h"
#include "internal/mu/log.h"
#include "internal/mu/text.h"

namespace kelv {

using mu::Bytes;
using mu::Error;
using mu::WipedBytes;

using mu::Result;

namespace {

using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Free<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

}  // namespace

// The key object of a private key. OpenSSL keeps the raw bytes unclamped and
// clamps inside every X25519 computation. derive is a context for agreements
// under the key, set up once; each agreement works on a copy of it, so the
// key stays immutable and may be shared.
struct PrivateKey::Impl {
  PKey pkey;
  PKeyCtx derive;
};

namespace {

constexpr char kErrInvalidPublicKey[] = "x25519: invalid public key";
constexpr char kErrInvalidPrivateKeySize[] = "x25519: invalid private key size";
constexpr char kErrLowOrder[] = "x25519: remote input is a low-order point";
constexpr char kErrAuth[] = "cipher: message authentication failed";

constexpr size_t kTagSize = 16;
constexpr size_t kHashSize = 32;
// Every derived key is one block of HMAC-SHA-256 output.
static_assert(RootKeySize == kHashSize && ChainKeySize == kHashSize && MessageKeySize == kHashSize);
// X25519's output is a u-coordinate, as long as a public key.
constexpr size_t kDHSize = PublicKeySize;
// GCM encrypts at most 2^32 - 2 blocks under one nonce.
constexpr uint64_t kMaxGCMPlaintext = ((uint64_t{1} << 32) - 2) * 16;
// EVP update calls take an int length, so long inputs go in pieces.
constexpr size_t kMaxUpdate = size_t{1} << 30;

// sslError returns the text of the oldest queued OpenSSL error and clears the
// queue.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// hmacSHA256 is the HMAC algorithm, fetched once.
EVP_MAC* hmacSHA256() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) {
      mu::Panicf("HMAC fetch failed: %s", sslError().c_str());
    }
    return m;
  }();
  return mac;
}

// newHMAC returns an HMAC-SHA-256 context keyed with key.
MacCtx newHMAC(std::span<const uint8_t> key) {
  MacCtx ctx(EVP_MAC_CTX_new(hmacSHA256()));
  if (ctx == nullptr) {
    mu::Panicf("HMAC context creation failed: %s", sslError().c_str());
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    mu::Panicf("HMAC-SHA-256 key setup failed: %s", sslError().c_str());
  }
  return ctx;
}

// kZeroSalt is the salt of HKDF without one: kHashSize zero bytes.
constexpr uint8_t kZeroSalt[kHashSize] = {};

// aes256GCM is the cipher algorithm, fetched once.
const EVP_CIPHER* aes256GCM() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) {
      mu::Panicf("newAESGCM: AES-256-GCM fetch failed: %s", sslError().c_str());
    }
    return c;
  }();
  return cipher;
}

CipherCtx newCipherCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) {
    mu::Panicf("newAESGCM: cipher context creation failed: %s", sslError().c_str());
  }
  return ctx;
}

// Workspace is this thread's keyed crypto: the contexts of the key
// derivations and of the messages, made once rather than for every key. A
// derivation leaves its PRK's pads and its last block in expand, and a
// message its key's AES key schedule in seal or open, until the next one
// replaces them or ForgetUsedKeys wipes them; used says whether there is
// anything to wipe. extract is keyed with the zero salt, which is public, and
// holds nothing else between two derivations.
struct Workspace {
  MacCtx extract = newHMAC(kZeroSalt);
  MacCtx expand = newHMAC(kZeroSalt);
  CipherCtx seal = newCipherCtx();
  CipherCtx open = newCipherCtx();
  bool used = false;
};

Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

bool macUpdate(EVP_MAC_CTX* ctx, std::span<const uint8_t> in) {
  return in.empty() || EVP_MAC_update(ctx, in.data(), in.size()) == 1;
}

// hkdf fills out with HKDF-SHA-256 of ikm and info (RFC 5869). extract is an
// HMAC context keyed with the salt, and is left as it came. expand is keyed
// with the PRK, so it holds the PRK's state after; it may be extract. step
// names the caller in a failure. The intermediate keys live on the stack, in
// WipedArrays, and are wiped as it returns.
void hkdf(const char* step, EVP_MAC_CTX* extract, EVP_MAC_CTX* expand, std::span<const uint8_t> ikm,
          std::span<const uint8_t> info, std::span<uint8_t> out) {
  const size_t total = out.size();
  if (total > 255 * kHashSize) {
    mu::Panicf("%s: HKDF output of %zu bytes is too long", step, total);
  }
  auto fail = [step](const char* what) {
    mu::Panicf("%s: HKDF-SHA-256 %s failed: %s", step, what, sslError().c_str());
  };
  mu::WipedArray<kHashSize> prk;
  mu::WipedArray<kHashSize> t;  // one block of output key material
  size_t len = 0;
  // Initialising without a key starts again from the salt, which replaces
  // the state that held the PRK.
  if (!macUpdate(extract, ikm) || EVP_MAC_final(extract, prk.data(), &len, prk.size()) != 1 ||
      len != kHashSize || EVP_MAC_init(extract, nullptr, 0, nullptr) != 1) {
    fail("extract");
  }
  // Keyed with PRK once; each later block re-initialises the same key.
  EVP_MAC_CTX* ctx = expand;
  const uint8_t* key = prk.data();
  size_t key_len = prk.size();
  size_t t_len = 0;
  for (size_t done = 0, i = 1; done < total; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    if (EVP_MAC_init(ctx, key, key_len, nullptr) != 1 || !macUpdate(ctx, {t.data(), t_len}) ||
        !macUpdate(ctx, info) || !macUpdate(ctx, {&counter, 1}) ||
        EVP_MAC_final(ctx, t.data(), &t_len, t.size()) != 1 || t_len != kHashSize) {
      fail("expand");
    }
    key = nullptr;
    key_len = 0;
    const size_t n = std::min(total - done, t_len);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
}

// OKM is the output of kdf64: two keys of kHashSize bytes, wiped when it
// dies.
struct OKM {
  mu::WipedArray<2 * kHashSize> b;
  std::span<const uint8_t, kHashSize> first() const { return std::span(b).first<kHashSize>(); }
  std::span<const uint8_t, kHashSize> second() const { return std::span(b).last<kHashSize>(); }
};

// kdf64 fills okm with 64 bytes derived from ikm and info with HKDF-SHA-256
// without salt.
void kdf64(const char* step, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
           OKM& okm) {
  Workspace& w = workspace();
  w.used = true;
  hkdf(step, w.extract.get(), w.expand.get(), ikm, info, okm.b);
}

// kdfKeys is kdf64's output as two keys, first half first.
std::pair<Secret, Secret> kdfKeys(const char* step, std::span<const uint8_t> ikm,
                                  std::span<const uint8_t> info) {
  OKM okm;
  kdf64(step, ikm, info, okm);
  return {Secret(okm.first()), Secret(okm.second())};
}

// newAESGCM readies this thread's AES-256-GCM context for one direction,
// sealing or opening, for key and the 12-byte nonce; the tag is 16 bytes.
EVP_CIPHER_CTX* newAESGCM(std::span<const uint8_t> key, std::span<const uint8_t, NonceSize> nonce,
                          bool encrypt) {
  if (key.size() != MessageKeySize) {
    mu::Panicf("newAESGCM: AES cipher setup failed: invalid key size %zu", key.size());
  }
  Workspace& w = workspace();
  w.used = true;
  EVP_CIPHER_CTX* ctx = encrypt ? w.seal.get() : w.open.get();
  // A context that is new or was wiped has no cipher yet; one that has keeps
  // it, and only the key and the nonce change.
  const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr ? aes256GCM() : nullptr;
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    mu::Panicf("newAESGCM: GCM setup failed: %s", sslError().c_str());
  }
  return ctx;
}

// update feeds in to the cipher in pieces that fit an int; out, when given,
// receives as many bytes as in holds.
bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in) {
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kMaxUpdate);
    int out_len = 0;
    if (EVP_CipherUpdate(ctx, out, &out_len, in.data(), static_cast<int>(n)) != 1 ||
        (out != nullptr && static_cast<size_t>(out_len) != n)) {
      return false;
    }
    if (out != nullptr) {
      out += n;
    }
    in = in.subspan(n);
  }
  return true;
}

Bytes seal(std::span<const uint8_t> key, std::span<const uint8_t, NonceSize> nonce,
           std::span<const uint8_t> plaintext, std::span<const uint8_t> assoc_data) {
  if (plaintext.size() > kMaxGCMPlaintext) {
    mu::Panicf("Encrypt: message too large for GCM");
  }
  EVP_CIPHER_CTX* ctx = newAESGCM(key, nonce, true);
  Bytes out(plaintext.size() + kTagSize);
  int final_len = 0;
  if (!update(ctx, nullptr, assoc_data) || !update(ctx, out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    mu::Panicf("Encrypt: AES-256-GCM sealing failed: %s", sslError().c_str());
  }
  return out;
}

constexpr uint8_t kZeroNonce[NonceSize] = {};

// x25519Import returns this thread's context for making X25519 key objects
// from raw bytes. It is set up once: a context made per key would look up
// the algorithm by name every time.
EVP_PKEY_CTX* x25519Import() {
  thread_local PKeyCtx ctx = [] {
    PKeyCtx c(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (c == nullptr || EVP_PKEY_fromdata_init(c.get()) != 1) {
      mu::Panicf("x25519: key import setup failed: %s", sslError().c_str());
    }
    return c;
  }();
  return ctx.get();
}

// importKey makes a key object from raw key bytes: a private key (whose
// public key OpenSSL computes) or a public key. It returns null on failure.
PKey importKey(std::span<const uint8_t> raw, bool is_private) {
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          is_private ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY,
          const_cast<uint8_t*>(raw.data()), raw.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(x25519Import(), &pkey, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return PKey(pkey);
}

// peerKey returns the key object of a peer's public key. A DH ratchet step
// agrees twice with the same peer key, so the object of the last key is kept
// for the next call on this thread.
EVP_PKEY* peerKey(const PublicKey& pub) {
  thread_local PublicKey last;
  thread_local PKey last_pkey;
  if (last_pkey == nullptr || !last.Equal(pub)) {
    last_pkey = importKey(pub.raw(), false);
    if (last_pkey == nullptr) {
      mu::Panicf("ECDH() failed: %s", sslError().c_str());
    }
    last = pub;
  }
  return last_pkey.get();
}

}  // namespace

Result<PublicKey> PublicKey::FromBytes(std::span<const uint8_t> b) {
  if (b.size() != PublicKeySize) {
    return {{}, Error::New(kErrInvalidPublicKey)};
  }
  PublicKey k;
  std::memcpy(k.b_.data(), b.data(), PublicKeySize);
  return {k, {}};
}

bool PublicKey::Equal(const PublicKey& o) const { return b_ == o.b_; }

Result<PrivateKey> PrivateKey::FromBytes(std::span<const uint8_t> b) {
  if (b.size() != PrivateKeySize) {
    return {{}, Error::New(kErrInvalidPrivateKeySize)};
  }
  auto impl = std::make_shared<Impl>();
  impl->pkey = importKey(b, true);
  if (impl->pkey == nullptr) {
    mu::Panicf("x25519: private key setup failed: %s", sslError().c_str());
  }
  impl->derive.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, impl->pkey.get(), nullptr));
  if (impl->derive == nullptr || EVP_PKEY_derive_init(impl->derive.get()) != 1) {
    mu::Panicf("x25519: private key setup failed: %s", sslError().c_str());
  }
  PrivateKey k;
  k.impl_ = std::move(impl);
  return {std::move(k), {}};
}

Secret PrivateKey::Bytes() const {
  if (impl_ == nullptr) {
    return Secret();
  }
  return Secret::Make(PrivateKeySize, [&](std::span<uint8_t> b) {
    size_t len = b.size();
    if (EVP_PKEY_get_raw_private_key(impl_->pkey.get(), b.data(), &len) != 1 ||
        len != PrivateKeySize) {
      mu::Panicf("x25519: reading the private key failed: %s", sslError().c_str());
    }
  });
}

PublicKey PrivateKey::Public() const {
  if (impl_ == nullptr) {
    mu::Panicf("x25519: public key of an empty private key");
  }
  uint8_t b[PublicKeySize];
  size_t len = sizeof b;
  if (EVP_PKEY_get_raw_public_key(impl_->pkey.get(), b, &len) != 1 || len != PublicKeySize) {
    mu::Panicf("x25519: computing the public key failed: %s", sslError().c_str());
  }
  return PublicKey::FromBytes(b).value;
}

namespace {
std::function<Bytes()>& keySource() {
  static std::function<Bytes()> source;
  return source;
}
}  // namespace

void SetKeySourceForTesting(std::function<Bytes()> next) { keySource() = std::move(next); }

std::pair<PrivateKey, PublicKey> GenerateDH() {
  Secret raw = Secret::Make(PrivateKeySize, [](std::span<uint8_t> b) {
    if (keySource()) {
      const Secret next(keySource()());
      if (next.size() != b.size()) {
        mu::Panicf("curve.GenerateKey failed: test key source gave %zu bytes", next.size());
      }
      std::memcpy(b.data(), next.reveal().data(), b.size());
      return;
    }
    if (RAND_priv_bytes(b.data(), static_cast<int>(b.size())) != 1) {
      mu::Panicf("curve.GenerateKey failed: %s", sslError().c_str());
    }
  });
  // The key object is made once; its public key comes with it.
  PrivateKey priv = PrivateKey::FromBytes(raw.reveal()).value;
  PublicKey pub = priv.Public();
  return {std::move(priv), pub};
}

Secret GenerateSecret() {
  return Secret::Make(RootKeySize, [](std::span<uint8_t> b) {
    if (RAND_priv_bytes(b.data(), static_cast<int>(b.size())) != 1) {
      mu::Panicf("RAND_priv_bytes failed: %s", sslError().c_str());
    }
  });
}

mu::Result<Secret> AgreeDH(const PrivateKey& priv, const PublicKey& pub) {
  if (priv.impl_ == nullptr) {
    mu::Panicf("ECDH() failed: %s", "x25519: empty private key");
  }
  EVP_PKEY* peer = peerKey(pub);
  PKeyCtx ctx(EVP_PKEY_CTX_dup(priv.impl_->derive.get()));
  // The peer is not validated here: the only check that matters is the
  // all-zero result below.
  if (ctx == nullptr || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1) {
    mu::Panicf("ECDH() failed: %s", sslError().c_str());
  }
  bool low_order = false;
  Secret out = Secret::Make(kDHSize, [&](std::span<uint8_t> b) {
    size_t len = b.size();
    if (EVP_PKEY_derive(ctx.get(), b.data(), &len) != 1) {
      // OpenSSL refuses an all-zero result as a failed derivation.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PROV && ERR_GET_REASON(e) == PROV_R_FAILED_DURING_DERIVATION) {
        ERR_clear_error();
        low_order = true;
        return;
      }
      mu::Panicf("ECDH() failed: %s", sslError().c_str());
    }
    if (len != b.size()) {
      mu::Panicf("ECDH() failed: x25519: derived %zu bytes", len);
    }
  });
  // The all-zero output results when the peer key is a point of small order.
  static const uint8_t zeros[kDHSize] = {};
  if (low_order || CRYPTO_memcmp(out.reveal().data(), zeros, sizeof zeros) == 0) {
    return {{}, mu::Error::New(kErrLowOrder)};
  }
  return {std::move(out), {}};
}

Secret DH(const PrivateKey& priv, const PublicKey& pub) {
  auto [out, err] = AgreeDH(priv, pub);
  if (!err.ok()) {
    mu::Panicf("ECDH() failed: %s", err.c_str());
  }
  return std::move(out);
}

std::pair<Secret, Secret> KDF_RK(std::span<const uint8_t> rk, std::span<const uint8_t> dh_out) {
  // The root key is the keying material and the DH output the info.
  return kdfKeys("KDF_RK", rk, dh_out);
}

std::pair<Secret, Secret> KDF_CK(std::span<const uint8_t> ck) {
  // The next chain key comes first, the message key second.
  return kdfKeys("KDF_CK", ck, {});
}

MessageKey::MessageKey(std::span<const uint8_t, MessageKeySize> b) {
  std::memcpy(b_.data(), b.data(), b_.size());
}

MessageKey NextMessageKey(Secret& ck) {
  OKM okm;
  kdf64("KDF_CK", ck.reveal(), {}, okm);
  ck.Assign(okm.first());
  return MessageKey(okm.second());
}

Bytes Encrypt(std::span<const uint8_t> mk, std::span<const uint8_t> plaintext,
              std::span<const uint8_t> assoc_data) {
  // Each message key seals exactly one message, so the nonce can be fixed.
  return seal(mk, std::span<const uint8_t, NonceSize>(kZeroNonce), plaintext, assoc_data);
}

Result<WipedBytes> Decrypt(std::span<const uint8_t> mk, std::span<const uint8_t> ciphertext,
                           std::span<const uint8_t> assoc_data) {
  return Decrypt(mk, WipedBytes(ciphertext.begin(), ciphertext.end()), assoc_data);
}

Result<WipedBytes> Decrypt(std::span<const uint8_t> mk, WipedBytes&& ciphertext,
                           std::span<const uint8_t> assoc_data) {
  EVP_CIPHER_CTX* ctx = newAESGCM(mk, std::span<const uint8_t, NonceSize>(kZeroNonce), false);
  // A body without room for the tag, or longer than GCM can have sealed,
  // fails like a wrong tag.
  if (ciphertext.size() < kTagSize || ciphertext.size() - kTagSize > kMaxGCMPlaintext) {
    return {{}, Error::New(kErrAuth)};
  }
  // GCM decrypts in place: the plaintext overwrites the ciphertext in the
  // buffer it came in, so a message never needs a second buffer of its size.
  WipedBytes buf = std::move(ciphertext);
  const size_t n = buf.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, buf.data() + n, kTagSize);
  int final_len = 0;
  if (!update(ctx, nullptr, assoc_data) ||
      !update(ctx, buf.data(), std::span<const uint8_t>(buf).first(n)) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, buf.data() + n, &final_len) != 1 || final_len != 0) {
    // Nothing of an unauthenticated plaintext survives: buf is wiped as it
    // goes.
    ERR_clear_error();
    return {{}, Error::New(kErrAuth)};
  }
  buf.resize(n);
  return {std::move(buf), {}};
}

void PrepareCrypto() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    mu::Panicf("OPENSSL_init_crypto failed");
  }
  // One turn of every step of the ratchet with throwaway keys.
  auto [priv, pub] = GenerateDH();
  const Secret dh_out = DH(priv, pub);
  auto [rk, ck] = KDF_RK(dh_out.reveal(), dh_out.reveal());
  auto [next_ck, mk] = KDF_CK(ck.reveal());
  const Bytes sealed = Encrypt(mk.reveal(), {}, {});
  auto [opened, err] = Decrypt(mk.reveal(), std::span<const uint8_t>(sealed), {});
  if (!err.ok()) {
    mu::Panicf("PrepareCrypto: %s", err.c_str());
  }
  ForgetUsedKeys();
}

namespace {
std::atomic<uint64_t> key_wipes{0};
}  // namespace

void ForgetUsedKeys() {
  Workspace& w = workspace();
  if (!w.used) {
    return;
  }
  key_wipes.fetch_add(1, std::memory_order_relaxed);
  // Keying anew replaces every state a derivation left in the context, the
  // PRK's pads and the last block included.
  if (EVP_MAC_init(w.expand.get(), kZeroSalt, sizeof kZeroSalt, nullptr) != 1) {
    mu::Panicf("ForgetUsedKeys: HMAC-SHA-256 key setup failed: %s", sslError().c_str());
  }
  // A reset wipes the cipher's state, its key schedule included, and frees
  // it; the next message sets the cipher up again.
  EVP_CIPHER_CTX_reset(w.seal.get());
  EVP_CIPHER_CTX_reset(w.open.get());
  w.used = false;
}

Bytes HKDFForTesting(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                     std::span<const uint8_t> info, size_t len) {
  // Without a salt, HKDF uses HashLen zero bytes.
  MacCtx ctx = newHMAC(salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt);
  Bytes out(len);
  hkdf("HKDFForTesting", ctx.get(), ctx.get(), ikm, info, out);
  return out;
}

Result<Bytes> UseKeptKeyForTesting(bool encrypt, std::span<const uint8_t> in,
                                   std::span<const uint8_t> assoc_data) {
  Workspace& w = workspace();
  EVP_CIPHER_CTX* ctx = encrypt ? w.seal.get() : w.open.get();
  if (!encrypt && in.size() < kTagSize) {
    return {{}, Error::New(kErrAuth)};
  }
  // Only the nonce is set: the key is whatever the context kept.
  if (EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr ||
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, kZeroNonce, encrypt ? 1 : 0, nullptr) != 1) {
    ERR_clear_error();
    return {{}, Error::New("the context holds no key")};
  }
  w.used = true;
  const size_t n = encrypt ? in.size() : in.size() - kTagSize;
  Bytes out(encrypt ? n + kTagSize : n);
  int final_len = 0;
  bool ok = update(ctx, nullptr, assoc_data) && update(ctx, out.data(), in.first(n));
  if (encrypt) {
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + n, &final_len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                             out.data() + n) == 1;
  } else {
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + n, kTagSize);
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + n, &final_len) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return {{}, Error::New(kErrAuth)};
  }
  return {std::move(out), {}};
}

uint64_t KeyWipesForTesting() { return key_wipes.load(std::memory_order_relaxed); }

Bytes SealForTesting(std::span<const uint8_t> key, std::span<const uint8_t, NonceSize> nonce,
                     std::span<const uint8_t> plaintext, std::span<const uint8_t> assoc_data) {
  return seal(key, nonce, plaintext, assoc_data);
}

}  // namespace kelv
