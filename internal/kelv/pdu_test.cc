#include "internal/kelv/pdu.h"

#include <gtest/gtest.h>

#include "internal/mu/mu.h"
#include "internal/testutil/kelv_keys.h"

namespace kelv {

using mu::Bytes;
using mu::Error;

namespace {

TEST(PDUTest, ByteFormRoundTrips) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{18}, size_t{65551}}) {
    SCOPED_TRACE(n);
    Bytes body(n);
    for (size_t i = 0; i < n; i++) {
      body[i] = static_cast<uint8_t>(i * 7);
    }
    PDU p = testutil::MakePDU(0xab, body);
    auto [data, err] = p.GobEncode();
    ASSERT_TRUE(err.ok());
    ASSERT_EQ(data.size(), 32 + n);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), testutil::FilledKey(0xab));
    PDU q;
    ASSERT_TRUE(q.GobDecode(data).ok());
    EXPECT_EQ(q.Header.Marshal(), testutil::FilledKey(0xab));
    EXPECT_EQ(q.Body, body);
  }
}

TEST(PDUTest, DecodeErrorsLeaveThePDUUnchanged) {
  struct Case {
    size_t len;
    const char* want;
  } cases[] = {
      {0, "gob decode pdu: data len (0) < public key size (32)"},
      {31, "gob decode pdu: data len (31) < public key size (32)"},
  };
  for (const Case& c : cases) {
    PDU p = testutil::MakePDU(1, {9, 9});
    Error err = p.GobDecode(Bytes(c.len, 5));
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(p.Header.Marshal(), testutil::FilledKey(1));
    EXPECT_EQ(p.Body, (Bytes{9, 9}));
  }
  // Any 32 bytes make a header, all zeros included.
  PDU z;
  ASSERT_TRUE(z.GobDecode(Bytes(32, 0)).ok());
  EXPECT_TRUE(z.Body.empty());
}

}  // namespace
}  // namespace kelv
