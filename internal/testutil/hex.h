// Hexadecimal test data: golden bytes are written as hex in the tests so that
// a mismatch reads, and decoded here.
#ifndef INTERNAL_TESTUTIL_HEX_H_
#define INTERNAL_TESTUTIL_HEX_H_

#include <string_view>

#include "internal/mu/bytes.h"

namespace testutil {

// FromHex decodes lowercase hexadecimal; spaces between digits are skipped,
// so that long rows can be grouped. A bad digit or an odd number of digits
// fails the calling test, and the bytes decoded so far are returned.
mu::Bytes FromHex(std::string_view hex);

// ByteRange returns the bytes from, from + 1, ..., to - 1: plain test input
// whose every byte differs from its neighbours.
mu::Bytes ByteRange(int from, int to);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_HEX_H_
