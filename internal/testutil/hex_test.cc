/*
 * Checks the decoded bytes on good input and the recorded failure on bad input.
 */
#include "internal/testutil/hex.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/mu/text.h"

namespace testutil {
namespace {

TEST(FromHexTest, DecodesAndSkipsSpaces) {
  EXPECT_EQ(FromHex(""), mu::Bytes{});
  EXPECT_EQ(FromHex("00ff7a"), (mu::Bytes{0x00, 0xff, 0x7a}));
  EXPECT_EQ(FromHex("0a 0b  0c"), (mu::Bytes{0x0a, 0x0b, 0x0c}));
  EXPECT_EQ(mu::Hex(FromHex("0123456789abcdef")), "0123456789abcdef");
}

TEST(FromHexTest, BadInputFailsTheTest) {
  // The macro wants exactly one failure, so the early return at 'g' must keep the odd-digit check
  // from adding a second.
  EXPECT_NONFATAL_FAILURE(FromHex("0g"), "bad hex digit 'g'");
  EXPECT_NONFATAL_FAILURE(FromHex("AB"), "bad hex digit 'A'");
  EXPECT_NONFATAL_FAILURE(FromHex("abc"), "odd number of hex digits");
  EXPECT_NONFATAL_FAILURE(FromHex("a bc"), "odd number of hex digits");
}

}  // namespace
}  // namespace testutil
