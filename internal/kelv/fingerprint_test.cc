#include "internal/kelv/fingerprint.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/hex.h"
#include "internal/testutil/kelv_keys.h"
#include "internal/testutil/keys.h"

namespace kelv {

using mu::Bytes;
using testutil::FromHex;
using testutil::kAlicePub;
using testutil::kBobPub;
using testutil::kShared;
using testutil::PubFromHex;

namespace {

struct FingerprintCase {
  const char* name;
  const char* secret;
  const char* pub;
  const char* want;
};

// The expected texts were computed apart from this code, as
// int.from_bytes(sha256(b"bob-fingerprint-v1\0" + secret + pub), "big") % 10**60.
TEST(FingerprintTest, KnownAnswers) {
  const FingerprintCase cases[] = {
      {"counting secret", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       kBobPub, "77571 61760 02964 47648 51543 54580 26883 12645 35287 31891 01679 90669"},
      {"zeros", "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "96669 94520 50207 60014 14242 98546 87885 54630 69168 66203 44902 80968"},
      // Its remainder has fewer than 55 digits: the leading zeros stay.
      {"leading zeros", "00242c6800000000000000000000000000000000000000000000000000000000", kBobPub,
       "00000 01930 72204 72407 01466 03994 01424 26515 63036 50566 16165 31687"},
  };
  for (const FingerprintCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fingerprint(FromHex(c.secret), PubFromHex(c.pub)), c.want);
  }
}

TEST(FingerprintTest, TwelveGroupsOfFiveDigits) {
  const Bytes secret = FromHex(kShared);
  const std::string fp = Fingerprint(secret, PubFromHex(kAlicePub));
  ASSERT_EQ(fp.size(), 71u) << fp;
  for (size_t i = 0; i < fp.size(); ++i) {
    // Each group is five digits and a space, the last one without its space.
    if (i % 6 == 5) {
      EXPECT_EQ(fp[i], ' ') << "at " << i << " of " << fp;
    } else {
      EXPECT_TRUE(fp[i] >= '0' && fp[i] <= '9') << "at " << i << " of " << fp;
    }
  }
}

// The label alone, then six groups a line: the widest line, behind a log
// line's "YYYY/MM/DD HH:MM:SS ", takes 57 columns.
TEST(FingerprintTest, LinesFitAnEightyColumnTerminal) {
  const std::vector<std::string> want = {
      "fingerprint:",
      "  77571 61760 02964 47648 51543 54580",
      "  26883 12645 35287 31891 01679 90669",
  };
  EXPECT_EQ(
      FingerprintLines(FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                       PubFromHex(kBobPub)),
      want);
}

// Every single-bit change of either input gives another fingerprint.
TEST(FingerprintTest, EveryBitOfSecretAndKeyCounts) {
  const Bytes secret = FromHex(kShared);
  const Bytes pub = FromHex(kBobPub);
  const std::string base = Fingerprint(secret, PubFromHex(kBobPub));
  for (size_t bit = 0; bit < secret.size() * 8; bit++) {
    SCOPED_TRACE(bit);
    Bytes s = secret;
    s[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_NE(Fingerprint(s, PubFromHex(kBobPub)), base);
    Bytes p = pub;
    p[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    auto [key, err] = PublicKey::FromBytes(p);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_NE(Fingerprint(secret, key), base);
  }
}

}  // namespace
}  // namespace kelv
