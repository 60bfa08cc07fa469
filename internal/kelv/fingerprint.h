// The fingerprint of a key set: a short decimal text that two people can read
// to each other to confirm that both sides hold the same shared secret and
// the same public key of Bob, without revealing anything usable about the
// secret.
#ifndef INTERNAL_KELV_FINGERPRINT_H_
#define INTERNAL_KELV_FINGERPRINT_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/kelv/crypto.h"

namespace kelv {

// Fingerprint returns 60 decimal digits in 12 groups of 5 separated by single
// spaces: SHA-256 over "bob-fingerprint-v1", a zero byte, secret and the 32
// bytes of bob_pub, read as a big-endian number modulo 10^60. The label keeps
// the hash apart from every other use of the secret.
// REQUIRES: secret.size() == RootKeySize
std::string Fingerprint(std::span<const uint8_t> secret, const PublicKey& bob_pub);

// FingerprintLines lays out the fingerprint of secret and bob_pub for an
// 80-column terminal, even behind a log line's date and time: "fingerprint:"
// on a line of its own, then the twelve groups six to a line, each line
// indented by two spaces. The lines have no newline.
// REQUIRES: secret.size() == RootKeySize
std::vector<std::string> FingerprintLines(std::span<const uint8_t> secret,
                                          const PublicKey& bob_pub);

}  // namespace kelv

#endif  // INTERNAL_KELV_FINGERPRINT_H_
