// Send and ReceivePDU over a real TCP connection on 127.0.0.1.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kelv/pdu.h"
#include "internal/mu/text.h"
#include "internal/testutil/kelv_keys.h"
#include "internal/testutil/loopback.h"
#include "internal/testutil/stderr_capture.h"

namespace kelv {

using mu::Bytes;
using mu::Error;

namespace {

// Sends a PDU with a body and one without, then closes. The empty body checks that a PDU of 32
// bytes, the key alone, survives the trip.
TEST(PDUTest, BackToBackPDUsArriveWholeAndInOrder) {
  testutil::Loopback lo;
  ASSERT_TRUE(lo.client && lo.server);
  PDU a = testutil::MakePDU(1, Bytes(18, 0x11));
  PDU b = testutil::MakePDU(2, {});
  ASSERT_TRUE(a.Send(*lo.client).ok());
  ASSERT_TRUE(b.Send(*lo.client).ok());
  // Closing before anything is read loses nothing: TCP delivers the bytes already sent, then the
  // end of input.
  lo.client->Close();
  // One reader serves all three calls, because a single read may bring in bytes of both PDUs and a
  // second reader would miss those buffered by the first.
  PDUReader in(*lo.server);
  auto r1 = ReceivePDU(in);
  auto r2 = ReceivePDU(in);
  auto r3 = ReceivePDU(in);
  ASSERT_TRUE(r1.err.ok() && r1.value);
  ASSERT_TRUE(r2.err.ok() && r2.value);
  EXPECT_EQ(r1.value->Header.Marshal(), testutil::FilledKey(1));
  EXPECT_EQ(mu::Hex(r1.value->Body), mu::Hex(Bytes(18, 0x11)));
  EXPECT_EQ(r2.value->Header.Marshal(), testutil::FilledKey(2));
  EXPECT_TRUE(r2.value->Body.empty());
  EXPECT_TRUE(r3.err.ok());
  EXPECT_FALSE(r3.value) << "a clean close between PDUs is the end of the stream";
}

TEST(PDUTest, DebugLinesShowHeaderAndBodyInHex) {
  testutil::Loopback lo;
  ASSERT_TRUE(lo.client && lo.server);
  PDUReader in(*lo.server);
  PDU p = testutil::MakePDU(0xcd, Bytes(18, 0xef));
  std::string trace;
  {
    // Debug output is on, and stderr captured, only within this block, so the checks below run
    // with both restored.
    testutil::DebugOn on(true);
    testutil::StderrCapture cap;
    ASSERT_TRUE(p.Send(*lo.client).ok());
    auto r = ReceivePDU(in);
    ASSERT_TRUE(r.err.ok() && r.value);
    trace = cap.Finish();
  }
  const std::string want_hex =
      "header: " + mu::Hex(Bytes(32, 0xcd)) + ", body: " + mu::Hex(Bytes(18, 0xef));
  EXPECT_EQ(testutil::LogMessages(trace),
            (std::vector<std::string>{"sending pdu: " + want_hex, "received pdu: " + want_hex}))
      << trace;
}

TEST(PDUTest, SendToAClosedPeerReturnsAnError) {
  testutil::Loopback lo;
  ASSERT_TRUE(lo.client && lo.server);
  lo.server->Close();
  PDU p = testutil::MakePDU(3, Bytes(100, 1));
  Error err;
  // The first sends may succeed, since the kernel accepts the bytes before the peer's reset
  // arrives. The loop retries up to 100 times, a millisecond apart, until a write fails.
  for (int i = 0; i < 100 && err.ok(); i++) {
    err = p.Send(*lo.client);
    usleep(1000);
  }
  ASSERT_FALSE(err.ok());
  // Only the start of the text is compared, because the port after the address differs from run to
  // run.
  EXPECT_EQ(err.text().rfind("write tcp 127.0.0.1:", 0), 0u) << err.text();
}

}  // namespace
}  // namespace kelv
