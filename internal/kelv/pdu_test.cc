#include "internal/kelv/pdu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/kelv/state.h"
#include "internal/mu/mu.h"
#include "internal/tcp/tcp.h"

namespace kelv {

using mu::Bytes;
using mu::Error;

namespace {

Bytes key(uint8_t fill) { return Bytes(PublicKeySize, fill); }

PDU makePDU(uint8_t fill, Bytes body) {
  PDU p;
  p.Header = UnmarshalHeader(key(fill)).value;
  p.Body = std::move(body);
  return p;
}

TEST(PDUTest, ByteFormRoundTrips) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{18}, size_t{65551}}) {
    SCOPED_TRACE(n);
    Bytes body(n);
    for (size_t i = 0; i < n; i++) {
      body[i] = static_cast<uint8_t>(i * 7);
    }
    PDU p = makePDU(0xab, body);
    auto [data, err] = p.GobEncode();
    ASSERT_TRUE(err.ok());
    ASSERT_EQ(data.size(), 32 + n);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), key(0xab));
    PDU q;
    ASSERT_TRUE(q.GobDecode(data).ok());
    EXPECT_EQ(q.Header.Marshal(), key(0xab));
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
    PDU p = makePDU(1, {9, 9});
    Error err = p.GobDecode(Bytes(c.len, 5));
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(p.Header.Marshal(), key(1));
    EXPECT_EQ(p.Body, (Bytes{9, 9}));
  }
  // Any 32 bytes make a header, all zeros included.
  PDU z;
  ASSERT_TRUE(z.GobDecode(Bytes(32, 0)).ok());
  EXPECT_TRUE(z.Body.empty());
}

// Loopback is a connected pair of TCP connections on 127.0.0.1.
struct Loopback {
  std::unique_ptr<tcp::Conn> server, client;
  Loopback() {
    auto [l, err] = tcp::Listen("127.0.0.1:0");
    EXPECT_TRUE(err.ok()) << err.text();
    std::thread dial([&] {
      auto d = tcp::Dial(l->Addr());
      EXPECT_TRUE(d.err.ok()) << d.err.text();
      client = std::move(d.value);
    });
    auto a = l->Accept();
    EXPECT_TRUE(a.err.ok()) << a.err.text();
    server = std::move(a.value);
    dial.join();
  }
};

TEST(PDUTest, BackToBackPDUsArriveWholeAndInOrder) {
  Loopback lo;
  PDU a = makePDU(1, Bytes(18, 0x11));
  PDU b = makePDU(2, {});
  ASSERT_TRUE(a.Send(*lo.client).ok());
  ASSERT_TRUE(b.Send(*lo.client).ok());
  lo.client->Close();
  RecvBuffer in(*lo.server);
  auto r1 = ReceivePDU(in);
  auto r2 = ReceivePDU(in);
  auto r3 = ReceivePDU(in);
  ASSERT_TRUE(r1.err.ok() && r1.value);
  ASSERT_TRUE(r2.err.ok() && r2.value);
  EXPECT_EQ(r1.value->Header.Marshal(), key(1));
  EXPECT_EQ(r1.value->Body, Bytes(18, 0x11));
  EXPECT_EQ(r2.value->Header.Marshal(), key(2));
  EXPECT_TRUE(r2.value->Body.empty());
  EXPECT_TRUE(r3.err.ok());
  EXPECT_FALSE(r3.value) << "a clean close between PDUs is the end of the stream";
}

// captureStderr runs f with standard error sent to a temporary file and
// returns what was written.
template <typename F>
std::string captureStderr(F f) {
  FILE* tmp = tmpfile();
  int saved = dup(STDERR_FILENO);
  dup2(fileno(tmp), STDERR_FILENO);
  f();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) {
    out.append(buf, n);
  }
  fclose(tmp);
  return out;
}

TEST(PDUTest, DebugLinesShowHeaderAndBodyInHex) {
  Loopback lo;
  RecvBuffer in(*lo.server);
  PDU p = makePDU(0xcd, Bytes(18, 0xef));
  mu::Debug = true;
  std::string trace = captureStderr([&] {
    ASSERT_TRUE(p.Send(*lo.client).ok());
    auto r = ReceivePDU(in);
    ASSERT_TRUE(r.err.ok() && r.value);
  });
  mu::Debug = false;
  std::string want_hex = "header: ";
  for (int i = 0; i < 32; i++) {
    want_hex += "cd";
  }
  want_hex += ", body: ";
  for (int i = 0; i < 18; i++) {
    want_hex += "ef";
  }
  EXPECT_NE(trace.find("sending pdu: " + want_hex + "\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("received pdu: " + want_hex + "\n"), std::string::npos) << trace;
}

TEST(PDUTest, SendToAClosedPeerReturnsAnError) {
  Loopback lo;
  lo.server->Close();
  PDU p = makePDU(3, Bytes(100, 1));
  Error err;
  for (int i = 0; i < 100 && err.ok(); i++) {
    err = p.Send(*lo.client);
    usleep(1000);
  }
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("write tcp 127.0.0.1:", 0), 0u) << err.text();
}

// A whole conversation through Send and ReceivePDU over loopback, each side
// with a fresh writer per PDU and one receive buffer for its connection.
TEST(PDUTest, ConversationOverLoopback) {
  Loopback lo;
  auto [secret_bytes, kp] = std::pair(Bytes(32, 0x42), GenerateDH());
  State alice = NewAlice(Secret(secret_bytes), kp.second);
  State bob = NewBob(Secret(secret_bytes), kp.first, kp.second);
  RecvBuffer alice_in(*lo.client), bob_in(*lo.server);

  auto pass = [](State& from, tcp::Conn& out, State& to, RecvBuffer& in, const std::string& text) {
    auto [header, ct] = from.RatchetEncrypt(Bytes(text.begin(), text.end()));
    PDU p{header, ct};
    ASSERT_TRUE(p.Send(out).ok());
    auto r = ReceivePDU(in);
    ASSERT_TRUE(r.err.ok() && r.value) << r.err.text();
    auto [pt, err] = to.RatchetDecrypt(r.value->Header, r.value->Body);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(std::string(pt.begin(), pt.end()), text);
  };
  std::vector<std::string> bob_keys;
  for (int turn = 0; turn < 60; turn++) {
    for (int i = 0; i <= turn % 4; i++) {
      pass(alice, *lo.client, bob, bob_in, "a" + std::to_string(turn) + "." + std::to_string(i));
    }
    for (int i = 0; i <= turn % 3; i++) {
      pass(bob, *lo.server, alice, alice_in, "b" + std::to_string(turn) + "." + std::to_string(i));
    }
    bob_keys.push_back(mu::Hex(bob.PubDHs.raw()));
  }
  // Bob took a DH ratchet step on every turn.
  std::sort(bob_keys.begin(), bob_keys.end());
  EXPECT_EQ(std::unique(bob_keys.begin(), bob_keys.end()), bob_keys.end());
}

}  // namespace
}  // namespace kelv
