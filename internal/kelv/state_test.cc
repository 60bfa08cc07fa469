#include "internal/kelv/state.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/kelv/testutil.h"
#include "internal/mu/mu.h"

namespace kelv {

using mu::Bytes;

namespace {

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string Hex(const PublicKey& k) { return mu::Hex(k.raw()); }

// A third key pair, beside the two of testutil.h.
constexpr char kThirdPriv[] = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
constexpr char kThirdPub[] = "1c9fd88f45606d932a80c71824ae151d15d73e77de38e8e000852e614fae7019";
constexpr char kSecret[] = "a00f3ad98f4a29527cba5bf7e63a26c256db4448c1b1f983121b634ac15f273a";

constexpr char kAuthFailed[] = "cipher: message authentication failed";

// KeySource feeds GenerateDH the given private keys in order, for as long as
// it lives.
class KeySource {
 public:
  explicit KeySource(std::vector<std::string> hex_keys) : keys_(hex_keys.begin(), hex_keys.end()) {
    SetKeySourceForTesting([this] {
      if (keys_.empty()) {
        ADD_FAILURE() << "key source exhausted";
        return Bytes(32, 1);
      }
      Bytes k = FromHex(keys_.front());
      keys_.pop_front();
      return k;
    });
  }
  ~KeySource() { SetKeySourceForTesting({}); }
  size_t left() const { return keys_.size(); }

 private:
  std::deque<std::string> keys_;
};

// Trace switches the debug trace on and captures it; messages() returns the
// log lines without their timestamps.
class Trace {
 public:
  Trace() {
    mu::Debug = true;
    testing::internal::CaptureStderr();
  }
  ~Trace() {
    if (!done_) {
      messages();
    }
  }
  std::vector<std::string> messages() {
    done_ = true;
    mu::Debug = false;
    text_ = testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) {
      // "YYYY/MM/DD HH:MM:SS " precedes every message.
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }
  const std::string& text() const { return text_; }

 private:
  bool done_ = false;
  std::string text_;
};

struct Sealed {
  Header header;
  Bytes body;
};

Sealed Seal(State& from, std::string_view text) {
  auto [header, body] = from.RatchetEncrypt(B(text));
  return {header, std::move(body)};
}

// Open decrypts m and returns the plaintext as text, or the error text.
std::string Open(State& to, const Sealed& m) {
  auto [pt, err] = to.RatchetDecrypt(m.header, m.body);
  return err.ok() ? std::string(pt.begin(), pt.end()) : err.text();
}

struct Pair {
  State alice;
  State bob;
  PublicKey bob_static;
};

Pair NewPair() {
  auto [bob_priv, bob_pub] = GenerateDH();
  Bytes sk = FromHex(kSecret);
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
  EXPECT_EQ(Hex(bob.RK), kSecret);
  EXPECT_TRUE(bob.CKs.empty());
  EXPECT_TRUE(bob.CKr.empty());
  EXPECT_FALSE(bob.HasSendingChain());
}

TEST(StateTest, NewAliceHasSendingChainOnly) {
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
  EXPECT_TRUE(alice.CKr.empty());
}

TEST(StateTest, FirstDecryptTakesDHStep) {
  Pair p = NewPair();
  // The message key of m1, which must not reach the trace.
  const std::string mk1 = Hex(KDF_CK(p.alice.CKs.reveal()).second);
  const Sealed m1 = Seal(p.alice, "one");
  const Sealed m2 = Seal(p.alice, "two");
  const std::string header_hex = Hex(m1.header.PubDH);

  std::vector<std::string> lines;
  std::string trace;
  {
    Trace t;
    EXPECT_EQ(Open(p.bob, m1), "one");
    lines = t.messages();
    trace = t.text();
  }
  ASSERT_EQ(lines.size(), 2u) << trace;
  EXPECT_EQ(lines[0], "**DHRatchet");
  EXPECT_EQ(lines[1], "decrypting message with mk <redacted>, header: " + header_hex);
  ASSERT_TRUE(p.bob.PubDHr.has_value());
  EXPECT_TRUE(p.bob.PubDHr->Equal(m1.header.PubDH));
  EXPECT_FALSE(p.bob.PubDHs.Equal(p.bob_static));
  EXPECT_EQ(p.bob.CKs.size(), 32u);
  EXPECT_EQ(p.bob.CKr.size(), 32u);
  EXPECT_TRUE(p.bob.HasSendingChain());
  for (const Secret* s : {&p.bob.RK, &p.bob.CKs, &p.bob.CKr}) {
    EXPECT_EQ(trace.find(Hex(*s)), std::string::npos);
  }
  EXPECT_EQ(trace.find(mk1), std::string::npos);
  EXPECT_EQ(trace.find(Hex(p.bob.PrivDHs.Bytes())), std::string::npos);

  // The same sender key again: no step, only the receiving chain moves.
  const std::string pub_before = Hex(p.bob.PubDHs);
  const std::string ckr_before = Hex(p.bob.CKr);
  {
    Trace t;
    EXPECT_EQ(Open(p.bob, m2), "two");
    lines = t.messages();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "decrypting message with mk <redacted>, header: " + header_hex);
  EXPECT_EQ(Hex(p.bob.PubDHs), pub_before);
  EXPECT_NE(Hex(p.bob.CKr), ckr_before);
}

TEST(StateTest, EncryptTraceHidesMessageKey) {
  Pair p = NewPair();
  const std::string mk = Hex(KDF_CK(p.alice.CKs.reveal()).second);
  std::vector<std::string> lines;
  std::string trace;
  {
    Trace t;
    Seal(p.alice, "hello");
    lines = t.messages();
    trace = t.text();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "encrypting message with mk: <redacted>, header: " + Hex(p.alice.PubDHs));
  EXPECT_EQ(trace.find(mk), std::string::npos);
}

TEST(StateTest, NoTraceWhenDebugIsOff) {
  Pair p = NewPair();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(p.bob, Seal(p.alice, "quiet")), "quiet");
  Seal(p.bob, "still quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StateTest, TwoEncryptionsShareHeaderNotCiphertext) {
  Pair p = NewPair();
  const Sealed a = Seal(p.alice, "same");
  const Sealed b = Seal(p.alice, "same");
  EXPECT_TRUE(a.header.PubDH.Equal(b.header.PubDH));
  EXPECT_NE(a.body, b.body);
  EXPECT_EQ(a.body.size(), 4u + 16u);
}

TEST(StateTest, RoundTrips) {
  Pair p = NewPair();
  // Each reply answers a new peer key, so every turn brings a fresh key.
  std::vector<std::string> keys_seen = {Hex(p.bob_static), Hex(p.alice.PubDHs)};
  const int turns[] = {3, 2, 1, 1, 4, 2};
  bool alice_speaks = true;
  int n = 0;
  for (int count : turns) {
    State& from = alice_speaks ? p.alice : p.bob;
    State& to = alice_speaks ? p.bob : p.alice;
    for (int i = 0; i < count; ++i) {
      const std::string text = "message " + std::to_string(n++);
      const std::string to_pub = Hex(to.PubDHs);
      const Sealed m = Seal(from, text);
      ASSERT_EQ(Open(to, m), text);
      if (i == 0) {
        // The first message of a turn makes the receiver step to a new key.
        EXPECT_NE(Hex(to.PubDHs), to_pub);
        for (const auto& k : keys_seen) {
          EXPECT_NE(Hex(to.PubDHs), k);
        }
        keys_seen.push_back(Hex(to.PubDHs));
      } else {
        EXPECT_EQ(Hex(to.PubDHs), to_pub);
      }
    }
    alice_speaks = !alice_speaks;
  }
}

TEST(StateTest, LongConversation) {
  Pair p = NewPair();
  const int runs[] = {1, 4, 2, 3, 7, 1, 5};
  bool alice_speaks = true;
  int steps = 0, sent = 0;
  for (int r = 0; sent < 1200; ++r) {
    State& from = alice_speaks ? p.alice : p.bob;
    State& to = alice_speaks ? p.bob : p.alice;
    for (int i = 0; i < runs[r % 7]; ++i, ++sent) {
      const std::string text = "line " + std::to_string(sent) + std::string(sent % 50, 'x');
      const std::string to_pub = Hex(to.PubDHs);
      const std::string got = Open(to, Seal(from, text));
      ASSERT_EQ(got, text) << "message " << sent;
      steps += Hex(to.PubDHs) != to_pub;
    }
    alice_speaks = !alice_speaks;
  }
  EXPECT_GE(sent, 1000);
  EXPECT_GT(steps, 300);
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
      Sealed m = sent[del.index];
      if (del.fault == Fault::kBody) {
        m.body[m.body.size() / 2] ^= 0x01;
      } else if (del.fault == Fault::kHeader) {
        Bytes k = m.header.Marshal();
        k[5] ^= 0x01;
        m.header = UnmarshalHeader(k).value;
      }
      EXPECT_EQ(Open(p.bob, m), del.want) << "delivery " << d;
    }
  }
}

TEST(StateTest, OldPeerKeyStepsThenFails) {
  Pair p = NewPair();
  const Sealed old = Seal(p.alice, "first");
  ASSERT_EQ(Open(p.bob, old), "first");
  ASSERT_EQ(Open(p.alice, Seal(p.bob, "reply")), "reply");
  ASSERT_EQ(Open(p.bob, Seal(p.alice, "second")), "second");

  const std::string pub_before = Hex(p.bob.PubDHs);
  std::vector<std::string> lines;
  {
    Trace t;
    EXPECT_EQ(Open(p.bob, old), kAuthFailed);
    lines = t.messages();
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "**DHRatchet");
  EXPECT_NE(Hex(p.bob.PubDHs), pub_before);
  EXPECT_TRUE(p.bob.PubDHr->Equal(old.header.PubDH));
}

TEST(StateTest, InitialSenderWithoutReceivingChainSteps) {
  // Only possible if the peer echoed Bob's static key: the missing receiving
  // chain is made by a step rather than read while empty.
  Pair p = NewPair();
  const std::string pub_before = Hex(p.alice.PubDHs);
  EXPECT_EQ(Open(p.alice, Sealed{Header{p.bob_static}, Bytes(20, 0)}), kAuthFailed);
  EXPECT_NE(Hex(p.alice.PubDHs), pub_before);
  EXPECT_EQ(p.alice.CKr.size(), 32u);
}

TEST(StateDeathTest, EncryptWithoutSendingChainPanics) {
  Pair p = NewPair();
  EXPECT_EXIT(p.bob.RatchetEncrypt(B("too early")), testing::ExitedWithCode(2),
              "RatchetEncrypt: no sending chain yet");
}

TEST(StateDeathTest, LowOrderHeaderKeyPanics) {
  Pair p = NewPair();
  const Sealed m{Header{PublicKey()}, Bytes(20, 0)};
  EXPECT_EXIT(Open(p.bob, m), testing::ExitedWithCode(2), "ECDH\\(\\) failed: ");
}

TEST(StateTest, String) {
  KeySource keys({kThirdPriv, kAlicePriv});
  const PrivateKey bob_priv = PrivateKey::FromBytes(FromHex(kBobPriv)).value;
  const PublicKey bob_pub = PublicKey::FromBytes(FromHex(kBobPub)).value;
  State alice = NewAlice(Secret(FromHex(kSecret)), bob_pub);
  State bob = NewBob(Secret(FromHex(kSecret)), bob_priv, bob_pub);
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

// A minimal JSON reader for the known-answer file: objects, arrays, strings,
// booleans, null and numbers (kept as text).
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> fields;

  const Json& operator[](std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) {
        return v;
      }
    }
    ADD_FAILURE() << "missing field " << key;
    static const Json null;
    return null;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view in) : in_(in) {}

  // Read returns the document's value; ok() tells whether it parsed.
  Json Read() {
    Json v = value();
    space();
    if (pos_ != in_.size()) {
      ok_ = false;
    }
    return v;
  }
  bool ok() const { return ok_; }

 private:
  void space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool eat(char c) {
    space();
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (in_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }
  std::string string() {
    std::string s;
    if (!eat('"')) {
      ok_ = false;
      return s;
    }
    while (pos_ < in_.size() && in_[pos_] != '"') {
      char c = in_[pos_++];
      if (c == '\\' && pos_ < in_.size()) {
        char e = in_[pos_++];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'u':
            pos_ += 4;  // not needed for the data here
            c = '?';
            break;
          default:
            c = e;
        }
      }
      s.push_back(c);
    }
    ok_ = ok_ && eat('"');
    return s;
  }
  Json value() {
    Json v;
    space();
    if (!ok_ || pos_ >= in_.size()) {
      ok_ = false;
      return v;
    }
    const char c = in_[pos_];
    if (c == '{') {
      v.kind = Json::Kind::kObject;
      ++pos_;
      if (eat('}')) {
        return v;
      }
      do {
        std::string key = string();
        if (!eat(':')) {
          ok_ = false;
          return v;
        }
        v.fields.emplace_back(std::move(key), value());
      } while (ok_ && eat(','));
      ok_ = ok_ && eat('}');
    } else if (c == '[') {
      v.kind = Json::Kind::kArray;
      ++pos_;
      if (eat(']')) {
        return v;
      }
      do {
        v.items.push_back(value());
      } while (ok_ && eat(','));
      ok_ = ok_ && eat(']');
    } else if (c == '"') {
      v.kind = Json::Kind::kString;
      v.text = string();
    } else if (word("true") || word("false")) {
      v.kind = Json::Kind::kBool;
      v.boolean = in_[pos_ - 1] == 'e' && in_[pos_ - 2] == 'u';
    } else if (word("null")) {
      v.kind = Json::Kind::kNull;
    } else {
      v.kind = Json::Kind::kNumber;
      while (pos_ < in_.size() &&
             std::string_view("+-.0123456789eE").find(in_[pos_]) != std::string_view::npos) {
        v.text.push_back(in_[pos_++]);
      }
      ok_ = ok_ && !v.text.empty();
    }
    return v;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

TEST(JsonReaderTest, ReadsWhatTheVectorsUse) {
  JsonReader r(R"( {"a": [true, false, null, -1.5e3], "b": {"c": "x\"y"}, "d": []} )");
  const Json v = r.Read();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(v["a"].items.size(), 4u);
  EXPECT_TRUE(v["a"].items[0].boolean);
  EXPECT_FALSE(v["a"].items[1].boolean);
  EXPECT_EQ(v["a"].items[2].kind, Json::Kind::kNull);
  EXPECT_EQ(v["a"].items[3].text, "-1.5e3");
  EXPECT_EQ(v["b"]["c"].text, "x\"y");
  EXPECT_TRUE(v["d"].items.empty());
  JsonReader bad(R"({"a": [1, 2})");
  bad.Read();
  EXPECT_FALSE(bad.ok());
}

// Conversations computed by an independent implementation: every PDU we
// produce must match byte for byte, and every PDU must decrypt.
TEST(VectorsTest, Conversations) {
  std::ifstream f(VECTORS_DIR "/conversations.json");
  ASSERT_TRUE(f) << "cannot open " << VECTORS_DIR "/conversations.json";
  std::stringstream buf;
  buf << f.rdbuf();
  const std::string text = buf.str();
  JsonReader reader(text);
  const Json root = reader.Read();
  ASSERT_TRUE(reader.ok());
  const Json& vectors = root["vectors"];
  ASSERT_FALSE(vectors.items.empty());
  int events_seen = 0;
  for (const Json& v : vectors.items) {
    SCOPED_TRACE(v["name"].text);
    // Key generation is used first by the sender's initial pair, then by each
    // receiver's DH step, in event order.
    std::vector<std::string> keys = {v["alice_initial_priv"].text};
    for (const Json& e : v["events"].items) {
      if (e["receiver_dh_step"].boolean) {
        keys.push_back(e["receiver_generated_priv"].text);
      }
    }
    KeySource source(keys);
    const Bytes secret = FromHex(v["secret"].text);
    const PublicKey bob_pub = PublicKey::FromBytes(FromHex(v["bob_pub"].text)).value;
    const PrivateKey bob_priv = PrivateKey::FromBytes(FromHex(v["bob_priv"].text)).value;
    State alice = NewAlice(Secret(secret), bob_pub);
    State bob = NewBob(Secret(secret), bob_priv, bob_pub);

    int i = 0;
    for (const Json& e : v["events"].items) {
      SCOPED_TRACE("event " + std::to_string(i++));
      const bool from_alice = e["sender"].text == "alice";
      ASSERT_TRUE(from_alice || e["sender"].text == "bob");
      State& from = from_alice ? alice : bob;
      State& to = from_alice ? bob : alice;
      const Bytes plaintext = FromHex(e["plaintext"].text);

      auto [header, body] = from.RatchetEncrypt(plaintext);
      Bytes pdu = header.Marshal();
      pdu.insert(pdu.end(), body.begin(), body.end());
      EXPECT_EQ(mu::Hex(pdu), e["pdu"].text);

      // The receiver reads the vector's bytes, so one mismatch above does
      // not hide the checks of later events.
      const Bytes want = FromHex(e["pdu"].text);
      ASSERT_GE(want.size(), 32u);
      auto [got_header, err] = UnmarshalHeader(std::span(want).first(32));
      ASSERT_TRUE(err.ok()) << err.text();
      const PublicKey to_pub = to.PubDHs;
      auto [got, derr] = to.RatchetDecrypt(got_header, std::span(want).subspan(32));
      ASSERT_TRUE(derr.ok()) << derr.text();
      EXPECT_EQ(got, plaintext);
      EXPECT_EQ(!to.PubDHs.Equal(to_pub), e["receiver_dh_step"].boolean);
      ++events_seen;
    }
    EXPECT_EQ(source.left(), 0u);
  }
  EXPECT_GT(events_seen, 10);
}

}  // namespace
}  // namespace kelv
