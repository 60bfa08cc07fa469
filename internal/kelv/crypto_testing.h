// What the unit tests and the test kit reach of crypto.cc beyond crypto.h: a
// count of key wipes, HKDF with any salt and length, sealing with a chosen
// nonce, the key a context kept, and a replaceable random source for
// GenerateDH. The program's own code does not include it.
#ifndef INTERNAL_KELV_CRYPTO_TESTING_H_
#define INTERNAL_KELV_CRYPTO_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "internal/kelv/crypto.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace kelv {

// KeyWipesForTesting counts the calls of ForgetUsedKeys, in every thread,
// that had something to wipe.
uint64_t KeyWipesForTesting();
// HKDFForTesting returns len bytes of HKDF-SHA-256 (an empty salt means 32
// zero bytes), computed by the same code as KDF_RK and KDF_CK.
mu::Bytes HKDFForTesting(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                         std::span<const uint8_t> info, size_t len);
// UseKeptKeyForTesting seals (encrypt) or opens in under the zero nonce
// with whatever key this thread's sealing or opening context kept from its
// last message, without keying it. It fails when the context holds no key,
// and as Decrypt fails when an opening does not authenticate.
mu::Result<mu::Bytes> UseKeptKeyForTesting(bool encrypt, std::span<const uint8_t> in,
                                           std::span<const uint8_t> assoc_data);
// SealForTesting is Encrypt with a chosen nonce.
mu::Bytes SealForTesting(std::span<const uint8_t> key, std::span<const uint8_t, NonceSize> nonce,
                         std::span<const uint8_t> plaintext, std::span<const uint8_t> assoc_data);

// SetKeySourceForTesting replaces the random source of GenerateDH with a
// function that returns the next 32 private-key bytes; an empty function
// restores the system source.
void SetKeySourceForTesting(std::function<mu::Bytes()> next);

}  // namespace kelv

#endif  // INTERNAL_KELV_CRYPTO_TESTING_H_
