// Helpers shared by the tests of the ratchet core.
#ifndef INTERNAL_KELV_TESTUTIL_H_
#define INTERNAL_KELV_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "internal/kelv/base.h"

namespace kelv {

// FromHex decodes lowercase hexadecimal; a bad digit fails the test.
inline Bytes FromHex(std::string_view s) {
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
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

}  // namespace kelv

#endif  // INTERNAL_KELV_TESTUTIL_H_
