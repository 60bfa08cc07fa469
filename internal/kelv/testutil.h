// Helpers shared by the tests of the ratchet core.
#ifndef INTERNAL_KELV_TESTUTIL_H_
#define INTERNAL_KELV_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/kelv/crypto.h"
#include "internal/mu/mu.h"

namespace kelv {

// The key pairs of the X25519 example of RFC 7748, section 6.1.
constexpr char kAlicePriv[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr char kAlicePub[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr char kBobPriv[] = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr char kBobPub[] = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr char kShared[] = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

inline std::string Hex(const Secret& s) { return mu::Hex(s.reveal()); }

// FromHex decodes lowercase hexadecimal; a bad digit fails the test.
inline mu::Bytes FromHex(std::string_view s) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  mu::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

}  // namespace kelv

#endif  // INTERNAL_KELV_TESTUTIL_H_
