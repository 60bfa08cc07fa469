/*
 * Builds byte strings for tests, either from pairs of hex digits or from a run of integers.
 */
#include "internal/testutil/hex.h"

#include <gtest/gtest.h>

namespace testutil {

mu::Bytes FromHex(std::string_view hex) {
  mu::Bytes out;
  int high = -1;  // the first digit of a byte, while its second is awaited
  for (char c : hex) {
    if (c == ' ') {
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      ADD_FAILURE() << "bad hex digit '" << c << "' in " << hex;
      return out;
    }
    if (high < 0) {
      high = v;
    } else {
      // For "7a", 7 << 4 | 10 is 0x7a; high then goes back to -1 to await a new pair.
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) {
    ADD_FAILURE() << "odd number of hex digits in " << hex;
  }
  return out;
}

mu::Bytes ByteRange(int from, int to) {
  mu::Bytes b;
  // An empty or reversed range gives no bytes, and the cast wraps 256 to 0.
  for (int i = from; i < to; ++i) {
    b.push_back(static_cast<uint8_t>(i));
  }
  return b;
}

}  // namespace testutil
