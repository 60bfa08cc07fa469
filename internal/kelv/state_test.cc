/*
 * Exercises two ratchet states that exchange messages in memory, checking their fields, the sealed
 * bytes, the debug trace and the failure texts. Most tests take a connected pair from NewPair,
 * seal with one party and open with the other; the initial sender has to go first, because the
 * receiver gains a sending chain only by opening a message. Tests that need known keys install a
 * KeySource before any state is made, since GenerateDH takes its private keys from it in call
 * order. The last test replays whole conversations against stored vectors.
 */
#include "internal/kelv/state.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/mu/text.h"
#include "internal/testutil/hex.h"
#include "internal/testutil/kelv_keys.h"
#include "internal/testutil/keys.h"
#include "internal/testutil/stderr_capture.h"
#include "internal/testutil/vectors.h"

namespace kelv {

using mu::Bytes;
using testutil::FromHex;
using testutil::Hex;
using testutil::kAlicePriv;
using testutil::kAlicePub;
using testutil::kBobPriv;
using testutil::kBobPub;
using testutil::KeySource;
using testutil::kSecret;
using testutil::kThirdPriv;

namespace {

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

constexpr char kAuthFailed[] = "cipher: message authentication failed";

// A message in transit, held by value so that a test can deliver it late, twice or altered.
struct Sealed {
  Header header;
  Bytes body;
};

// Each call advances the sending chain, so sealing a message and dropping the result still leaves
// a gap for the receiver.
Sealed Seal(State& from, std::string_view text) {
  auto [header, body] = from.RatchetEncrypt(B(text));
  return {header, std::move(body)};
}

// Open decrypts m and returns the plaintext as text, or the error text.
std::string Open(State& to, const Sealed& m) {
  // The const body selects the span overload, which decrypts a copy; m stays intact and can be
  // opened again.
  auto [pt, err] = to.RatchetDecrypt(m.header, m.body);
  return err.ok() ? std::string(pt.begin(), pt.end()) : err.text();
}

// bob_static is kept apart because Bob's first DH step overwrites bob.PubDHs.
struct Pair {
  State alice;
  State bob;
  PublicKey bob_static;
};

Pair NewPair() {
  auto [bob_priv, bob_pub] = GenerateDH();
  Bytes sk = FromHex(kSecret);
  // Both sides start from the same secret, but NewAlice has already run KDF_RK once. Bob's root
  // key catches up in the first half of his DHRatchet, when he sees Alice's public key.
  Pair p{NewAlice(Secret(sk), bob_pub), NewBob(Secret(sk), bob_priv, bob_pub), bob_pub};
  return p;
}

TEST(StateTest, NewBobDerivesNothing) {
  const PrivateKey priv = PrivateKey::FromBytes(FromHex(kBobPriv)).value;
  const PublicKey pub = PublicKey::FromBytes(FromHex(kBobPub)).value;
  State bob = NewBob(Secret(FromHex(kSecret)), priv, pub);
  EXPECT_EQ(Hex(bob.PubDHs), kBobPub);
  EXPECT_EQ(Hex(bob.PrivDHs.Bytes()), kBobPriv);
  EXPECT_FALSE(bob.PubDHr.has_value());
  // The root key is still the shared secret itself; only a DH step replaces it.
  EXPECT_EQ(Hex(bob.RK), kSecret);
  EXPECT_TRUE(bob.CKs.empty());
  EXPECT_TRUE(bob.CKr.empty());
  EXPECT_FALSE(bob.HasSendingChain());
}

TEST(StateTest, NewAliceHasSendingChainOnly) {
  // Must be in place before NewAlice, whose GenerateDH takes this key; that makes PubDHs
  // predictable.
  KeySource keys({kAlicePriv});
  const PublicKey bob_pub = PublicKey::FromBytes(FromHex(kBobPub)).value;
  State alice = NewAlice(Secret(FromHex(kSecret)), bob_pub);
  EXPECT_EQ(Hex(alice.PubDHs), kAlicePub);
  ASSERT_TRUE(alice.PubDHr.has_value());
  EXPECT_EQ(Hex(*alice.PubDHr), kBobPub);
  // The first chain comes from the secret and DH(Alice, Bob), RFC 7748 6.1.
  auto [rk, cks] =
      KDF_RK(FromHex(kSecret),
             FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(Hex(alice.RK), Hex(rk));
  EXPECT_EQ(Hex(alice.CKs), Hex(cks));
  // Alice gets a receiving chain only from a DH step, normally on Bob's first reply.
  EXPECT_TRUE(alice.CKr.empty());
}

TEST(StateTest, FirstDecryptTakesDHStep) {
  Pair p = NewPair();
  // The message key of m1, which must not reach the trace.
  const std::string mk1 = Hex(KDF_CK(p.alice.CKs.reveal()).second);
  const Sealed m1 = Seal(p.alice, "one");
  // Sealed before Bob answers, so m2 carries the same header key as m1 and can later test the path
  // without a step.
  const Sealed m2 = Seal(p.alice, "two");
  const std::string header_hex = Hex(m1.header.PubDH);

  std::vector<std::string> lines;
  std::string trace;
  {
    testutil::DebugOn on(true);
    testutil::StderrCapture cap;
    EXPECT_EQ(Open(p.bob, m1), "one");
    trace = cap.Finish();
  }
  lines = testutil::LogMessages(trace);
  // One line from the step and one from the decryption, in that order; making the pair and sealing
  // happened before the capture began.
  ASSERT_EQ(lines.size(), 2u) << trace;
  EXPECT_EQ(lines[0], "**DHRatchet");
  EXPECT_EQ(lines[1], "decrypting message with mk <redacted>, header: " + header_hex);
  ASSERT_TRUE(p.bob.PubDHr.has_value());
  EXPECT_TRUE(p.bob.PubDHr->Equal(m1.header.PubDH));
  EXPECT_FALSE(p.bob.PubDHs.Equal(p.bob_static));
  EXPECT_EQ(p.bob.CKs.size(), 32u);
  EXPECT_EQ(p.bob.CKr.size(), 32u);
  EXPECT_TRUE(p.bob.HasSendingChain());
  // These are the values after the step, the ones a careless trace inside DHRatchet would have
  // printed.
  for (const Secret* s : {&p.bob.RK, &p.bob.CKs, &p.bob.CKr}) {
    EXPECT_EQ(trace.find(Hex(*s)), std::string::npos);
  }
  EXPECT_EQ(trace.find(mk1), std::string::npos);
  EXPECT_EQ(trace.find(Hex(p.bob.PrivDHs.Bytes())), std::string::npos);

  // The same sender key again: no step, only the receiving chain moves.
  const std::string pub_before = Hex(p.bob.PubDHs);
  const std::string ckr_before = Hex(p.bob.CKr);
  {
    testutil::DebugOn on(true);
    testutil::StderrCapture cap;
    EXPECT_EQ(Open(p.bob, m2), "two");
    lines = testutil::LogMessages(cap.Finish());
  }
  // A second DH step would add its own line ahead of this one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "decrypting message with mk <redacted>, header: " + header_hex);
  EXPECT_EQ(Hex(p.bob.PubDHs), pub_before);
  EXPECT_NE(Hex(p.bob.CKr), ckr_before);
}

TEST(StateTest, EncryptTraceHidesMessageKey) {
  Pair p = NewPair();
  // Derived before sealing, because Seal replaces CKs and this message's key could not be computed
  // from the new chain key.
  const std::string mk = Hex(KDF_CK(p.alice.CKs.reveal()).second);
  std::vector<std::string> lines;
  std::string trace;
  {
    testutil::DebugOn on(true);
    testutil::StderrCapture cap;
    Seal(p.alice, "hello");
    trace = cap.Finish();
  }
  lines = testutil::LogMessages(trace);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "encrypting message with mk: <redacted>, header: " + Hex(p.alice.PubDHs));
  EXPECT_EQ(trace.find(mk), std::string::npos);
}

TEST(StateTest, NoTraceWhenDebugIsOff) {
  Pair p = NewPair();
  testutil::DebugOn off(false);
  testutil::StderrCapture cap;
  // Opening comes first for a second reason: it gives Bob the sending chain that the next Seal
  // requires.
  EXPECT_EQ(Open(p.bob, Seal(p.alice, "quiet")), "quiet");
  Seal(p.bob, "still quiet");
  EXPECT_EQ(cap.Finish(), "");
}

TEST(StateTest, TwoEncryptionsShareHeaderNotCiphertext) {
  Pair p = NewPair();
  const Sealed a = Seal(p.alice, "same");
  const Sealed b = Seal(p.alice, "same");
  EXPECT_TRUE(a.header.PubDH.Equal(b.header.PubDH));
  // The header key changes only with a DH step, while every encryption takes a fresh message key
  // from the chain, so equal plaintexts still differ.
  EXPECT_NE(a.body, b.body);
  // Four bytes of plaintext plus the 16 that encryption adds; the header is not part of the body.
  EXPECT_EQ(a.body.size(), 4u + 16u);
}

// Delivery faults: Alice seals three messages ("m0" to "m2") under one key
// and Bob gets them in the order given, each with its expected outcome.
TEST(StateTest, DeliveryFaultsFailAuthentication) {
  enum class Fault { kNone, kBody, kHeader };
  struct Delivery {
    int index;
    Fault fault;
    const char* want;
  };
  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;
  };
  constexpr Fault kNone = Fault::kNone;
  // No skipped keys are stored: each delivery takes the next key of the receiving chain, whatever
  // message it holds. In "Skipped", m2 is tried with the key of m1 and fails. In "FirstSkipped"
  // the DH step itself succeeds, but m1 is then tried with the key of m0.
  const Case cases[] = {
      {"FirstSkipped", {{1, kNone, kAuthFailed}}},
      {"Skipped", {{0, kNone, "m0"}, {2, kNone, kAuthFailed}}},
      // The failed delivery used up the key of m1, so m1 fails as well.
      {"Reordered", {{0, kNone, "m0"}, {2, kNone, kAuthFailed}, {1, kNone, kAuthFailed}}},
      {"Repeated", {{0, kNone, "m0"}, {1, kNone, "m1"}, {1, kNone, kAuthFailed}}},
      {"FirstRepeated", {{0, kNone, "m0"}, {0, kNone, kAuthFailed}}},
      {"AlteredBody", {{0, kNone, "m0"}, {1, Fault::kBody, kAuthFailed}}},
      {"AlteredFirstBody", {{0, Fault::kBody, kAuthFailed}}},
      {"AlteredHeader", {{0, kNone, "m0"}, {1, Fault::kHeader, kAuthFailed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = NewPair();
    std::vector<Sealed> sent;
    for (int i = 0; i < 3; ++i) {
      sent.push_back(Seal(p.alice, "m" + std::to_string(i)));
    }
    for (size_t d = 0; d < c.deliveries.size(); ++d) {
      const Delivery& del = c.deliveries[d];
      // A copy, so a fault put in here does not reach the sealed original.
      Sealed m = sent[del.index];
      if (del.fault == Fault::kBody) {
        // The body is 2 + 16 = 18 bytes long, so this flips one bit of byte 9.
        m.body[m.body.size() / 2] ^= 0x01;
      } else if (del.fault == Fault::kHeader) {
        // Any 32 bytes parse as a header, so the altered key is accepted and looks like a new peer
        // key. Bob takes a DH step with it and derives a chain that Alice does not share.
        Bytes k = m.header.Marshal();
        k[5] ^= 0x01;
        m.header = UnmarshalHeader(k).value;
      }
      EXPECT_EQ(Open(p.bob, m), del.want) << "delivery " << d;
    }
  }
}

// Only the latest peer key is remembered. After a full round trip the first header key no longer
// equals PubDHr, so replaying that message counts as a new key and brings a step from the current
// root key, which yields the wrong chain.
TEST(StateTest, OldPeerKeyStepsThenFails) {
  Pair p = NewPair();
  const Sealed old = Seal(p.alice, "first");
  ASSERT_EQ(Open(p.bob, old), "first");
  ASSERT_EQ(Open(p.alice, Seal(p.bob, "reply")), "reply");
  ASSERT_EQ(Open(p.bob, Seal(p.alice, "second")), "second");

  const std::string pub_before = Hex(p.bob.PubDHs);
  std::vector<std::string> lines;
  {
    testutil::DebugOn on(true);
    testutil::StderrCapture cap;
    EXPECT_EQ(Open(p.bob, old), kAuthFailed);
    lines = testutil::LogMessages(cap.Finish());
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "**DHRatchet");
  // The failure undoes nothing: Bob keeps the new key pair and the old peer key as PubDHr.
  EXPECT_NE(Hex(p.bob.PubDHs), pub_before);
  EXPECT_TRUE(p.bob.PubDHr->Equal(old.header.PubDH));
}

TEST(StateTest, InitialSenderWithoutReceivingChainSteps) {
  // Only possible if the peer echoed Bob's static key: the missing receiving
  // chain is made by a step rather than read while empty.
  Pair p = NewPair();
  const std::string pub_before = Hex(p.alice.PubDHs);
  // The header equals Alice's PubDHr, so the empty CKr is the only condition in NeedsDHRatchet
  // that can bring the step.
  EXPECT_EQ(Open(p.alice, Sealed{Header{p.bob_static}, Bytes(20, 0)}), kAuthFailed);
  EXPECT_NE(Hex(p.alice.PubDHs), pub_before);
  EXPECT_EQ(p.alice.CKr.size(), 32u);
}

TEST(StateDeathTest, EncryptWithoutSendingChainPanics) {
  Pair p = NewPair();
  // Bob has opened nothing yet, so CKs is empty. The statement runs in a child process, where
  // mu::Panicf ends with exit code 2.
  EXPECT_EXIT(p.bob.RatchetEncrypt(B("too early")), testing::ExitedWithCode(2),
              "RatchetEncrypt: no sending chain yet");
}

TEST(StateDeathTest, LowOrderHeaderKeyPanics) {
  Pair p = NewPair();
  const Sealed m{Header{PublicKey()}, Bytes(20, 0)};
  // The parentheses are escaped because the expected output is a regular expression.
  EXPECT_EXIT(Open(p.bob, m), testing::ExitedWithCode(2), "ECDH\\(\\) failed: ");
}

// The step itself reports a low-order key as an error: the peer caused it.
TEST(StateTest, LowOrderHeaderKeyFailsTheStep) {
  Pair p = NewPair();
  const Header low{PublicKey()};
  EXPECT_TRUE(p.bob.NeedsDHRatchet(low));
  // Calling the step directly returns the error that RatchetDecrypt would turn into a panic. The
  // state is spent afterwards, so the test ends here.
  EXPECT_EQ(p.bob.DHRatchet(low).text(), "x25519: remote input is a low-order point");
}

TEST(StateTest, String) {
  // The first key goes to NewAlice and the second to Bob's DH step when he opens "hi".
  KeySource keys({kThirdPriv, kAlicePriv});
  const PrivateKey bob_priv = PrivateKey::FromBytes(FromHex(kBobPriv)).value;
  const PublicKey bob_pub = PublicKey::FromBytes(FromHex(kBobPub)).value;
  State alice = NewAlice(Secret(FromHex(kSecret)), bob_pub);
  State bob = NewBob(Secret(FromHex(kSecret)), bob_priv, bob_pub);
  // A missing peer key or chain prints as nothing, while the private key and root key show the
  // marker regardless of content.
  EXPECT_EQ(bob.String(),
            "State{\n"
            "        PubDHs:  de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f,\n"
            "        PrivDHs: <redacted>,\n"
            "        PubDHr:  ,\n"
            "        RK:      <redacted>,\n"
            "        CKs:     ,\n"
            "        CKr:     ,\n"
            "    }");
  ASSERT_EQ(Open(bob, Seal(alice, "hi")), "hi");
  EXPECT_EQ(bob.String(),
            "State{\n"
            "        PubDHs:  8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a,\n"
            "        PrivDHs: <redacted>,\n"
            "        PubDHr:  1c9fd88f45606d932a80c71824ae151d15d73e77de38e8e000852e614fae7019,\n"
            "        RK:      <redacted>,\n"
            "        CKs:     <redacted>,\n"
            "        CKr:     <redacted>,\n"
            "    }");
  // Alice has only sent, so her CKr is still empty and her PubDHr is still Bob's initial key.
  EXPECT_EQ(alice.String(),
            "State{\n"
            "        PubDHs:  1c9fd88f45606d932a80c71824ae151d15d73e77de38e8e000852e614fae7019,\n"
            "        PrivDHs: <redacted>,\n"
            "        PubDHr:  de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f,\n"
            "        RK:      <redacted>,\n"
            "        CKs:     <redacted>,\n"
            "        CKr:     ,\n"
            "    }");
  EXPECT_EQ(keys.left(), 0u);
}

TEST(HeaderTest, Unmarshal) {
  struct Case {
    const char* name;
    Bytes data;
    const char* err;
  };
  // Length is the sole condition for parsing: 32 bytes pass whatever they hold, and an unusable
  // point is refused only at the key agreement.
  const Case cases[] = {
      {"Zeros", Bytes(32, 0), ""},
      {"Key", FromHex(kAlicePub), ""},
      {"Short", Bytes(31, 1), "x25519: invalid public key"},
      {"Long", Bytes(33, 1), "x25519: invalid public key"},
      {"Empty", Bytes{}, "x25519: invalid public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, err] = UnmarshalHeader(c.data);
    EXPECT_EQ(err.text(), c.err);
    if (err.ok()) {
      EXPECT_EQ(h.Marshal(), c.data);
    }
  }
}

// Conversations computed by an independent implementation: every PDU we
// produce must match byte for byte, and every PDU must decrypt.
TEST(VectorsTest, Conversations) {
  const auto vectors = testutil::ReadConversationVectors();
  // Without this an empty vector set would pass without checking anything.
  ASSERT_FALSE(vectors.empty());
  int events_seen = 0;
  for (const testutil::ConversationVector& v : vectors) {
    SCOPED_TRACE(v.name);
    // Key generation is used first by the sender's initial pair, then by each
    // receiver's DH step, in event order.
    std::vector<std::string> keys = {v.alice_initial_priv};
    for (const testutil::VectorEvent& e : v.events) {
      // Only a receiver's step generates a pair, so events without one must not add a key or all
      // later ones would shift.
      if (e.receiver_dh_step) {
        keys.push_back(e.receiver_generated_priv);
      }
    }
    KeySource source(keys);
    const Bytes secret = FromHex(v.secret);
    const PublicKey bob_pub = PublicKey::FromBytes(FromHex(v.bob_pub)).value;
    const PrivateKey bob_priv = PrivateKey::FromBytes(FromHex(v.bob_priv)).value;
    State alice = NewAlice(Secret(secret), bob_pub);
    State bob = NewBob(Secret(secret), bob_priv, bob_pub);

    int i = 0;
    for (const testutil::VectorEvent& e : v.events) {
      SCOPED_TRACE("event " + std::to_string(i++));
      const bool from_alice = e.sender == "alice";
      // Rejects unknown names, which the lines below would otherwise treat as Bob.
      ASSERT_TRUE(from_alice || e.sender == "bob");
      State& from = from_alice ? alice : bob;
      State& to = from_alice ? bob : alice;
      const Bytes plaintext = FromHex(e.plaintext);

      auto [header, body] = from.RatchetEncrypt(plaintext);
      EXPECT_EQ(mu::Hex(header.Marshal()) + mu::Hex(body), e.pdu);

      // The receiver reads the vector's bytes, so one mismatch above does
      // not hide the checks of later events.
      const Bytes want = FromHex(e.pdu);
      ASSERT_GE(want.size(), 32u);
      auto [got_header, err] = UnmarshalHeader(std::span(want).first(32));
      ASSERT_TRUE(err.ok()) << err.text();
      // Copied before decrypting, since a step replaces the receiver's PubDHs; the comparison
      // below then shows whether one was taken.
      const PublicKey to_pub = to.PubDHs;
      auto [got, derr] = to.RatchetDecrypt(got_header, std::span(want).subspan(32));
      ASSERT_TRUE(derr.ok()) << derr.text();
      EXPECT_EQ(mu::Hex(got), mu::Hex(plaintext));
      EXPECT_EQ(!to.PubDHs.Equal(to_pub), e.receiver_dh_step);
      ++events_seen;
    }
    // A leftover key would mean that fewer steps ran than the vector lists.
    EXPECT_EQ(source.left(), 0u);
  }
  EXPECT_GT(events_seen, 10);
}

}  // namespace
}  // namespace kelv
