// Whole conversations: Alice and Bob seal, send, receive and open every line
// through the real writer and reader, over an in-memory pipe or a loopback
// TCP connection, each side with one receive buffer for its connection.
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/kelv/state.h"
#include "internal/mu/bytes.h"
#include "internal/testutil/fakes.h"
#include "internal/testutil/hex.h"
#include "internal/testutil/kelv_keys.h"
#include "internal/testutil/keys.h"
#include "internal/testutil/loopback.h"

namespace kelv {

using mu::Bytes;
using testutil::Hex;

namespace {

enum class Transport { kMemory, kLoopback };

struct ConversationCase {
  const char* name;
  Transport transport;
  // runs holds the number of lines in each run; the runs alternate between
  // the speakers, Alice first.
  std::vector<int> runs;
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const ConversationCase& c, std::ostream* os) { *os << c.name; }

// shortTurns are a few turns of one to four lines.
std::vector<int> shortTurns() { return {3, 2, 1, 1, 4, 2}; }

// longRun repeats runs of one to seven lines, so that each length falls to
// both speakers, until 1200 lines have been said.
std::vector<int> longRun() {
  const int pattern[] = {1, 4, 2, 3, 7, 1, 5};
  std::vector<int> runs;
  for (int total = 0, i = 0; total < 1200; ++i) {
    runs.push_back(pattern[i % 7]);
    total += runs.back();
  }
  return runs;
}

// Ends are the two sides' connections: where each writes and reads.
struct Ends {
  mu::ByteSink* alice_out;
  mu::ByteSource* alice_in;
  mu::ByteSink* bob_out;
  mu::ByteSource* bob_in;
};

class ConversationTest : public testing::TestWithParam<ConversationCase> {
 protected:
  void SetUp() override {
    if (GetParam().transport == Transport::kMemory) {
      ends_ = {&to_bob_, &to_alice_, &to_alice_, &to_bob_};
      return;
    }
    loopback_ = std::make_unique<testutil::Loopback>();
    ASSERT_TRUE(loopback_->client && loopback_->server);
    tcp::Conn* alice = loopback_->client.get();
    tcp::Conn* bob = loopback_->server.get();
    ends_ = {alice, alice, bob, bob};
  }

  // endSending ends both directions cleanly; each side can still read.
  void endSending() {
    if (loopback_) {
      ASSERT_EQ(shutdown(loopback_->client->fd(), SHUT_WR), 0);
      ASSERT_EQ(shutdown(loopback_->server->fd(), SHUT_WR), 0);
    }
  }

  Ends ends_{};

 private:
  testutil::Pipe to_bob_, to_alice_;
  std::unique_ptr<testutil::Loopback> loopback_;
};

// Every line arrives as sent, and the receiver of the first line of each run
// takes a DH ratchet step to a key never used before in the conversation;
// the other lines of a run move only the chains.
TEST_P(ConversationTest, EveryLineArrivesAndEachRunStartsWithOneStep) {
  auto [bob_priv, bob_pub] = GenerateDH();
  const Bytes secret = testutil::FromHex(testutil::kSecret);
  State alice = NewAlice(Secret(secret), bob_pub);
  State bob = NewBob(Secret(secret), bob_priv, bob_pub);
  PDUReader alice_in(*ends_.alice_in), bob_in(*ends_.bob_in);

  std::vector<std::string> keys_seen = {Hex(bob_pub), Hex(alice.PubDHs)};
  const std::vector<int>& runs = GetParam().runs;
  int sent = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    const bool alice_speaks = r % 2 == 0;
    State& from = alice_speaks ? alice : bob;
    State& to = alice_speaks ? bob : alice;
    mu::ByteSink& out = alice_speaks ? *ends_.alice_out : *ends_.bob_out;
    PDUReader& in = alice_speaks ? bob_in : alice_in;
    for (int i = 0; i < runs[r]; ++i, ++sent) {
      SCOPED_TRACE("run " + std::to_string(r) + ", line " + std::to_string(sent));
      const std::string text = "line " + std::to_string(sent) + std::string(sent % 50, 'x');
      const std::string to_pub = Hex(to.PubDHs);

      auto [header, body] = from.RatchetEncrypt(Bytes(text.begin(), text.end()));
      ASSERT_TRUE(SendPDU(out, header, body).ok());
      auto [pdu, recv_err] = ReceivePDU(in);
      ASSERT_TRUE(recv_err.ok()) << recv_err.text();
      ASSERT_TRUE(pdu.has_value());
      EXPECT_TRUE(pdu->Header.PubDH.Equal(header.PubDH));
      auto [plaintext, err] = to.RatchetDecrypt(pdu->Header, pdu->Body);
      ASSERT_TRUE(err.ok()) << err.text();
      ASSERT_EQ(std::string(plaintext.begin(), plaintext.end()), text);
      ASSERT_TRUE(to.PubDHr.has_value());
      EXPECT_TRUE(to.PubDHr->Equal(header.PubDH));

      if (i == 0) {
        for (const std::string& k : keys_seen) {
          ASSERT_NE(Hex(to.PubDHs), k) << "no fresh key on the first line of a run";
        }
        keys_seen.push_back(Hex(to.PubDHs));
      } else {
        ASSERT_EQ(Hex(to.PubDHs), to_pub) << "a step inside a run";
      }
    }
  }
  EXPECT_EQ(keys_seen.size(), 2 + runs.size());

  // Nothing is left over: each side's next read finds the clean end.
  ASSERT_NO_FATAL_FAILURE(endSending());
  for (PDUReader* in : {&alice_in, &bob_in}) {
    auto [pdu, err] = ReceivePDU(*in);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_FALSE(pdu.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conversations, ConversationTest,
    testing::Values(ConversationCase{"ShortTurnsInMemory", Transport::kMemory, shortTurns()},
                    ConversationCase{"ShortTurnsOverLoopback", Transport::kLoopback, shortTurns()},
                    ConversationCase{"LongRunInMemory", Transport::kMemory, longRun()},
                    ConversationCase{"LongRunOverLoopback", Transport::kLoopback, longRun()}),
    [](const testing::TestParamInfo<ConversationCase>& p) { return p.param.name; });

}  // namespace
}  // namespace kelv
