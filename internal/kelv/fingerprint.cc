#include "internal/kelv/fingerprint.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/mu/log.h"

namespace kelv {
namespace {

// The label includes its terminating zero byte, which ends it unambiguously.
constexpr std::string_view kLabel{"bob-fingerprint-v1\0", 19};
constexpr size_t kDigits = 60;
constexpr size_t kGroup = 5;
constexpr size_t kGroupsPerLine = 6;

// divideBy10 divides the big-endian number n by 10 in place and returns the
// remainder.
int divideBy10(std::span<uint8_t> n) {
  unsigned rem = 0;
  for (uint8_t& byte : n) {
    const unsigned cur = rem << 8 | byte;
    byte = static_cast<uint8_t>(cur / 10);
    rem = cur % 10;
  }
  return static_cast<int>(rem);
}

}  // namespace

std::string Fingerprint(std::span<const uint8_t> secret, const PublicKey& bob_pub) {
  // The hash input holds the secret, so it lives in a Secret and is wiped.
  const std::span<const uint8_t> pub = bob_pub.raw();
  const Secret input =
      Secret::Make(kLabel.size() + secret.size() + pub.size(), [&](std::span<uint8_t> b) {
        std::memcpy(b.data(), kLabel.data(), kLabel.size());
        std::copy(secret.begin(), secret.end(), b.begin() + kLabel.size());
        std::copy(pub.begin(), pub.end(), b.begin() + kLabel.size() + secret.size());
      });
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest;
  unsigned int len = 0;
  const std::span<const uint8_t> in = input.reveal();
  if (EVP_Digest(in.data(), in.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    mu::Panicf("EVP_Digest(SHA-256) failed");
  }

  // The last 60 decimal digits of the digest are N mod 10^60.
  std::string digits(kDigits, '0');
  for (size_t i = kDigits; i > 0; i--) {
    digits[i - 1] = static_cast<char>('0' + divideBy10(digest));
  }
  std::string out;
  out.reserve(kDigits + kDigits / kGroup - 1);
  for (size_t i = 0; i < kDigits; i += kGroup) {
    if (i > 0) {
      out += ' ';
    }
    out.append(digits, i, kGroup);
  }
  return out;
}

std::vector<std::string> FingerprintLines(std::span<const uint8_t> secret,
                                          const PublicKey& bob_pub) {
  const std::string fp = Fingerprint(secret, bob_pub);
  // A line of groups and the space that follows it.
  constexpr size_t kLine = kGroupsPerLine * (kGroup + 1);
  std::vector<std::string> lines = {"fingerprint:"};
  for (size_t i = 0; i < fp.size(); i += kLine) {
    lines.push_back("  " + fp.substr(i, kLine - 1));
  }
  return lines;
}

}  // namespace kelv
