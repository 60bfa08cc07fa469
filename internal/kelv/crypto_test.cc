/*
 * Checks the ratchet's cryptography from the bottom up: key agreement, then key derivation, then
 * message encryption. Fixed published answers come first where they exist; helpers ending in
 * ForTesting reach the parameters that the public calls fix, such as the nonce or the HKDF output
 * length. HKDF, once checked that way, becomes the reference for KDF_RK, KDF_CK and
 * NextMessageKey. Some state outlives a single call: the replaceable key source, which a test must
 * put back, and the kept cipher and HMAC contexts with their wipe count, which is read as a
 * difference and not as an absolute number.
 */
#include "internal/kelv/crypto.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kelv/crypto_testing.h"
#include "internal/mu/text.h"
#include "internal/testutil/hex.h"
#include "internal/testutil/kelv_keys.h"
#include "internal/testutil/keys.h"

namespace kelv {

using mu::Bytes;
using testutil::ByteRange;
using testutil::FromHex;
using testutil::Hex;
using testutil::kAlicePriv;
using testutil::kAlicePub;
using testutil::kBobPriv;
using testutil::kBobPub;
using testutil::kShared;
using testutil::PrivFromHex;
using testutil::PubFromHex;

namespace {

// The u-coordinate 9 as 32 little-endian bytes, which is why 09 comes first. Agreement with it
// gives the scalar's public key, so DH can serve as a second route to a public key.
constexpr char kBasePoint[] = "0900000000000000000000000000000000000000000000000000000000000000";

// The inputs and the expected output are hex text, and out is compared as text. The scalar is
// written before clamping: in the first case its first byte a5 counts as a0 and its last byte c4
// as 44.
struct X25519Case {
  const char* name;
  const char* scalar;
  const char* u;
  const char* out;
};

// In the second case the last byte of u, 93, counts as 13 once its top bit is ignored. The last
// two rows run the same agreement from both ends and must meet at the same secret.
TEST(X25519Test, KnownAnswers) {
  const X25519Case cases[] = {
      // RFC 7748, section 5.2.
      {"Iteration1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of u is set and must be ignored.
      {"Iteration2TopBitOfU", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // RFC 7748, section 6.1.
      {"AlicePublic", kAlicePriv, kBasePoint, kAlicePub},
      {"BobPublic", kBobPriv, kBasePoint, kBobPub},
      {"AliceShared", kAlicePriv, kBobPub, kShared},
      {"BobShared", kBobPriv, kAlicePub, kShared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(DH(PrivFromHex(c.scalar), PubFromHex(c.u))), c.out);
  }
}

// Public() must give the same keys that DH with the base point gives in the known answers, so the
// two routes cannot drift apart unnoticed.
TEST(X25519Test, PublicOfPrivateKey) {
  EXPECT_EQ(mu::Hex(PrivFromHex(kAlicePriv).Public().raw()), kAlicePub);
  EXPECT_EQ(mu::Hex(PrivFromHex(kBobPriv).Public().raw()), kBobPub);
}

// All bits set makes clamping visible at both ends: a key clamped on reading would come back with
// f8 as its first byte and 7f as its last.
TEST(X25519Test, PrivateKeyKeepsUnclampedBytes) {
  const std::string raw = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  EXPECT_EQ(Hex(PrivFromHex(raw).Bytes()), raw);
}

// Clamping forces exactly these five bits, so two keys that differ only there stand for one scalar
// and must agree with a peer on the same secret.
TEST(X25519Test, ClampedBitsDoNotMatter) {
  Bytes a = FromHex(kAlicePriv);
  Bytes b = a;
  b[0] ^= 0x07;   // the three low bits, cleared by clamping
  b[31] ^= 0x80;  // the top bit, cleared by clamping
  b[31] ^= 0x40;  // the second bit, set by clamping
  ASSERT_NE(a, b);
  const PrivateKey ka = PrivateKey::FromBytes(a).value;
  const PrivateKey kb = PrivateKey::FromBytes(b).value;
  for (const char* peer : {kBobPub, kAlicePub, kBasePoint}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(Hex(DH(ka, PubFromHex(peer))), Hex(DH(kb, PubFromHex(peer))));
  }
}

// A clamped scalar is a multiple of 8 and the order of each of these points divides 8, so the
// product is the neutral element, which X25519 writes as 32 zero bytes. DH must stop on that
// result instead of returning it as a key.
TEST(X25519DeathTest, LowOrderPeerKeyPanics) {
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      // p, a non-canonical form of zero
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  const PrivateKey priv = PrivFromHex(kAlicePriv);
  for (const char* peer : low_order) {
    SCOPED_TRACE(peer);
    const PublicKey pub = PubFromHex(peer);
    // The statement runs in a child process, so the exit with code 2 does not end the test
    // program. The text is a regular expression matched against the child's stderr, hence the
    // escaped parentheses.
    EXPECT_EXIT(DH(priv, pub), testing::ExitedWithCode(2),
                "ECDH\\(\\) failed: x25519: remote input is a low-order point");
  }
}

TEST(X25519Test, GeneratedPairs) {
  auto [a, pub_a] = GenerateDH();
  auto [b, pub_b] = GenerateDH();
  EXPECT_NE(Hex(a.Bytes()), Hex(b.Bytes()));
  EXPECT_FALSE(pub_a.Equal(pub_b));
  // Each public key must belong to the private key it came with; the last check below then shows
  // that both sides of a generated exchange reach the same secret.
  EXPECT_EQ(mu::Hex(pub_a.raw()), Hex(DH(a, PubFromHex(kBasePoint))));
  EXPECT_EQ(mu::Hex(pub_b.raw()), Hex(DH(b, PubFromHex(kBasePoint))));
  EXPECT_EQ(Hex(DH(a, pub_b)), Hex(DH(b, pub_a)));
}

TEST(GenerateSecretTest, FreshSecretsOfRootKeySize) {
  const Secret a = GenerateSecret();
  const Secret b = GenerateSecret();
  EXPECT_EQ(a.size(), RootKeySize);
  EXPECT_EQ(b.size(), RootKeySize);
  EXPECT_NE(Hex(a), Hex(b));
  // The 32 bytes print as 64 hex digits. A working random source gives all zeros with a chance of
  // 2^-256, so a match here means that the buffer was never filled.
  EXPECT_NE(Hex(a), std::string(64, '0'));
}

TEST(X25519Test, KeySourceForTesting) {
  std::vector<std::string> keys = {kAlicePriv, kBobPriv};
  size_t next = 0;
  // The source hands out one private key per GenerateDH call, and at() throws if it is asked for a
  // third. It refers to keys and next by reference, so it must not stay installed beyond this
  // test.
  SetKeySourceForTesting([&] { return FromHex(keys.at(next++)); });
  auto [a, pub_a] = GenerateDH();
  auto [b, pub_b] = GenerateDH();
  // An empty source brings back random keys. Without this line the GenerateDH call below would run
  // past the two listed keys, and later tests would call into locals that are gone.
  SetKeySourceForTesting({});
  EXPECT_EQ(Hex(a.Bytes()), kAlicePriv);
  EXPECT_EQ(mu::Hex(pub_a.raw()), kAlicePub);
  EXPECT_EQ(Hex(b.Bytes()), kBobPriv);
  EXPECT_EQ(mu::Hex(pub_b.raw()), kBobPub);
  auto [c, pub_c] = GenerateDH();
  EXPECT_NE(mu::Hex(pub_c.raw()), kBobPub);
}

// The near misses differ from the key by one bit in the last or the first byte, so a comparison
// that stops short at either end would be caught.
TEST(PublicKeyTest, Equal) {
  const PublicKey a = PubFromHex(kAlicePub);
  Bytes last = FromHex(kAlicePub);
  last[31] ^= 1;
  Bytes first = FromHex(kAlicePub);
  first[0] ^= 0x80;
  EXPECT_TRUE(a.Equal(PubFromHex(kAlicePub)));
  EXPECT_FALSE(a.Equal(PublicKey::FromBytes(last).value));
  EXPECT_FALSE(a.Equal(PublicKey::FromBytes(first).value));
  EXPECT_FALSE(a.Equal(PubFromHex(kBobPub)));
}

// Bytes gives back exactly the 32 bytes the key was made from, the top bit
// of the last one included (X25519 ignores it, the key keeps it), as a copy
// of its own.
TEST(PublicKeyTest, BytesIsACopy) {
  Bytes top_bit = FromHex(kAlicePub);
  top_bit[31] |= 0x80;
  for (const std::string& hex :
       {std::string(kAlicePub), mu::Hex(top_bit), std::string(64, 'f'), std::string(64, '0')}) {
    SCOPED_TRACE(hex);
    const PublicKey k = PubFromHex(hex);
    Bytes b = k.Bytes();
    EXPECT_EQ(mu::Hex(b), hex);
    EXPECT_EQ(mu::Hex(k.raw()), hex);
    // Changing the copy leaves the key and the next copy as they were.
    b[0] ^= 1;
    b[31] ^= 0x80;
    EXPECT_EQ(mu::Hex(k.Bytes()), hex);
    EXPECT_EQ(mu::Hex(k.raw()), hex);
  }
}

// HKDF, RFC 5869 appendix A, test cases 1 to 3.

struct HKDFCase {
  const char* name;
  Bytes salt;
  Bytes ikm;
  Bytes info;
  // Counted in bytes, while okm holds two hex digits for each: 42 bytes are 84 digits.
  size_t len;
  const char* okm;
};

// SHA-256 yields 32 bytes a block, so 42 bytes take two blocks and 82 take three, the last cut to
// 18. That covers both the chaining of blocks and the cut. With no salt, HKDF uses 32 zero bytes
// in its place.
TEST(HKDFTest, KnownAnswers) {
  const HKDFCase cases[] = {
      {"Basic", ByteRange(0, 13), Bytes(22, 0x0b), ByteRange(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"LongInputs", ByteRange(0x60, 0xb0), ByteRange(0, 0x50), ByteRange(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb"
       "41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"NoSaltNoInfo", Bytes{}, Bytes(22, 0x0b), Bytes{}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mu::Hex(HKDFForTesting(c.salt, c.ikm, c.info, c.len)), c.okm);
  }
}

// Two 32-byte inputs that the tests below share in several roles: this one as root key, chain key
// or message key, the next as DH output or associated data.
constexpr char kRK[] = "4f583bf5009affcb53c41a34fd6a6686dbe12adeac9d2c924284a5bef8e6a8a4";
constexpr char kDHOut[] = "a69f651c2d55d71d69ae955918a140e3d7cbc7b0c95a7131c084d397dfbbcf42";

TEST(KDFTest, RootKeyIsKeyingMaterialAndDHOutputIsInfo) {
  const Bytes rk = FromHex(kRK), dh_out = FromHex(kDHOut);
  // One 64-byte output is the reference for both keys: its first 64 hex digits are the new root
  // key, the other 64 the chain key.
  const std::string okm = mu::Hex(HKDFForTesting({}, rk, dh_out, 64));
  auto [new_rk, ck] = KDF_RK(rk, dh_out);
  EXPECT_EQ(Hex(new_rk), okm.substr(0, 64));
  EXPECT_EQ(Hex(ck), okm.substr(64));

  // The other arrangements give other keys.
  const std::string swapped = mu::Hex(HKDFForTesting({}, dh_out, rk, 64));
  const std::string rk_as_salt = mu::Hex(HKDFForTesting(rk, dh_out, {}, 64));
  EXPECT_NE(Hex(new_rk), swapped.substr(0, 64));
  EXPECT_NE(Hex(new_rk), rk_as_salt.substr(0, 64));
  // Both parameters are spans of one type, so the compiler accepts them in either order; the order
  // changes the keys.
  EXPECT_NE(Hex(KDF_RK(dh_out, rk).first), Hex(new_rk));
}

TEST(KDFTest, ChainKeyFirstMessageKeySecond) {
  const Bytes ck = FromHex(kRK);
  const std::string okm = mu::Hex(HKDFForTesting({}, ck, {}, 64));
  auto [next_ck, mk] = KDF_CK(ck);
  EXPECT_EQ(Hex(next_ck), okm.substr(0, 64));
  EXPECT_EQ(Hex(mk), okm.substr(64));

  // The in-place form gives the same keys, and the chain key stays in its
  // memory.
  Secret chain(ck);
  // Taken before the step, to show afterwards that the next chain key was written over the old one
  // and not into a new buffer, which would leave two places to wipe.
  const uint8_t* where = chain.reveal().data();
  // MessageKey can be neither copied nor moved; this compiles because the returned object is built
  // directly in in_place.
  const MessageKey in_place = NextMessageKey(chain);
  EXPECT_EQ(Hex(chain), okm.substr(0, 64));
  EXPECT_EQ(mu::Hex(in_place.reveal()), okm.substr(64));
  EXPECT_EQ(chain.reveal().data(), where);
}

TEST(KDFTest, DeterministicAndDistinct) {
  const Bytes rk = FromHex(kRK), dh_out = FromHex(kDHOut);
  auto [rk1, ck1] = KDF_RK(rk, dh_out);
  auto [rk2, ck2] = KDF_RK(rk, dh_out);
  EXPECT_EQ(Hex(rk1), Hex(rk2));
  EXPECT_EQ(Hex(ck1), Hex(ck2));
  EXPECT_NE(Hex(rk1), Hex(ck1));
  EXPECT_EQ(rk1.size(), 32u);
  EXPECT_EQ(ck1.size(), 32u);

  // Walking a chain gives a new message key at every step.
  std::vector<std::string> seen;
  Secret ck = std::move(ck1);
  for (int i = 0; i < 100; ++i) {
    auto [next, mk] = KDF_CK(ck.reveal());
    EXPECT_NE(Hex(next), Hex(mk));
    // Each message key is compared with all earlier ones, 4950 pairs over the 100 steps, and the
    // first repeat ends the test.
    for (const auto& s : seen) {
      ASSERT_NE(s, Hex(mk)) << "step " << i;
    }
    seen.push_back(Hex(mk));
    // The chain key is replaced only now because KDF_CK reads it through a view into ck. A Secret
    // has no copy, so it is moved.
    ck = std::move(next);
  }
}

// AES-256-GCM.

TEST(AESGCMTest, KnownAnswersWithZeroNonce) {
  // GCM test cases 13 and 14: zero key, zero nonce, no associated data.
  const Bytes key(32, 0);
  struct Case {
    const char* name;
    Bytes plaintext;
    // Ciphertext followed by tag. An empty plaintext leaves just the tag, 32 hex digits; 16 bytes
    // of plaintext give 32 digits of ciphertext and then the tag.
    const char* sealed;
  };
  const Case cases[] = {
      {"Case13", Bytes{}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {"Case14", Bytes(16, 0), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sealed = Encrypt(key, c.plaintext, {});
    EXPECT_EQ(mu::Hex(sealed), c.sealed);
    auto [pt, err] = Decrypt(key, sealed, {});
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(mu::Hex(pt), mu::Hex(c.plaintext));
  }
}

// Encrypt fixes the nonce at zero, so a vector with another nonce has to go through
// SealForTesting. The 60-byte plaintext ends in a partial block of 12 bytes, and the last 32 hex
// digits expected are the tag.
TEST(AESGCMTest, KnownAnswerWithNonceAndAssociatedData) {
  // GCM test case 16: AES-256 with associated data.
  const Bytes key = FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = FromHex("cafebabefacedbaddecaf888");
  const Bytes plaintext = FromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
      "a6b525b16aedf5aa0de657ba637b39");
  const Bytes aad = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  EXPECT_EQ(mu::Hex(SealForTesting(
                key, std::span<const uint8_t, NonceSize>(nonce.data(), NonceSize), plaintext, aad)),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
            "1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
}

TEST(AESGCMTest, RoundTripAndLength) {
  const Bytes mk = FromHex(kRK), aad = FromHex(kDHOut);
  // The lengths sit on both sides of the 16-byte AES block. GCM adds no padding, so 17 bytes seal
  // to 33: the message and its tag.
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(n);
    const Bytes pt = ByteRange(0, static_cast<int>(n));
    const Bytes ct = Encrypt(mk, pt, aad);
    EXPECT_EQ(ct.size(), n + 16);
    EXPECT_EQ(ct, Encrypt(mk, pt, aad));  // the nonce is fixed
    auto [back, err] = Decrypt(mk, ct, aad);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(mu::Hex(back), mu::Hex(pt));
  }
}

TEST(AESGCMTest, TamperingFailsAuthentication) {
  const Bytes mk = FromHex(kRK), aad = FromHex(kDHOut);
  // 20 bytes of ciphertext and 16 of tag, 36 in all; the cases below cut and flip at offsets that
  // rely on this layout.
  const Bytes ct = Encrypt(mk, ByteRange(0, 20), aad);
  struct Case {
    const char* name;
    Bytes key;
    Bytes ct;
    Bytes aad;
  };
  // Takes its bytes by value, so the shared key, ciphertext and associated data stay intact for
  // the other cases. The index must lie within b.
  auto flip = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"Empty", mk, Bytes{}, aad},
      {"FifteenBytes", mk, Bytes(ct.begin(), ct.begin() + 15), aad},
      {"TagOnly", mk, Bytes(ct.end() - 16, ct.end()), aad},
      {"CiphertextByte", mk, flip(ct, 0), aad},
      {"TagByte", mk, flip(ct, ct.size() - 1), aad},
      {"AssociatedDataByte", mk, ct, flip(aad, 31)},
      {"NoAssociatedData", mk, ct, Bytes{}},
      {"WrongKey", flip(mk, 0), ct, aad},
      {"Truncated", mk, Bytes(ct.begin(), ct.end() - 1), aad},
      {"Extended", mk,
       [&] {
         Bytes b = ct;
         // The tag is read from the last 16 bytes, so an added byte moves the boundary: 21 bytes
         // now count as ciphertext and the tag is out of step. Cutting one byte off shifts it the
         // other way.
         b.push_back(0);
         return b;
       }(),
       aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pt, err] = Decrypt(c.key, c.ct, c.aad);
    // One text for every cause, input shorter than a tag included, so the caller cannot tell from
    // the error what was wrong.
    EXPECT_EQ(err.text(), "cipher: message authentication failed");
    EXPECT_TRUE(pt.empty());
  }
  // Fifteen bytes of an empty message's sealing fail too.
  const Bytes empty_sealed = Encrypt(mk, {}, aad);
  auto [pt, err] = Decrypt(mk, std::span(empty_sealed).first(15), aad);
  EXPECT_EQ(err.text(), "cipher: message authentication failed");
}

// The cipher and HMAC contexts are kept from one message to the next: after
// a failed opening, after a wipe and with the other direction in between,
// every result is still right.
TEST(AESGCMTest, KeptContextsOutliveFailuresAndWipes) {
  const Bytes mk = FromHex(kRK), aad = FromHex(kDHOut);
  const Bytes pt = ByteRange(0, 40);
  const Bytes ct = Encrypt(mk, pt, aad);
  // Gives the plaintext in hex or the error text, so a failed comparison shows the reason.
  auto open = [&] {
    auto [back, err] = Decrypt(mk, ct, aad);
    return err.ok() ? mu::Hex(back) : err.text();
  };
  Bytes forged = ct;
  forged[0] ^= 0x01;
  // Leaves the opening context behind a failed tag check; the genuine message right after it must
  // still open.
  EXPECT_FALSE(Decrypt(mk, forged, aad).err.ok());
  EXPECT_EQ(open(), mu::Hex(pt));

  // Other tests in the same process may have wiped already, so only the difference from this
  // reading counts. Sealing and opening have both used keys by now, yet one ForgetUsedKeys adds
  // one, not one per context.
  const uint64_t wipes = KeyWipesForTesting();
  ForgetUsedKeys();
  EXPECT_EQ(KeyWipesForTesting(), wipes + 1);
  ForgetUsedKeys();  // nothing used since
  EXPECT_EQ(KeyWipesForTesting(), wipes + 1);
  EXPECT_EQ(Encrypt(mk, pt, aad), ct);
  EXPECT_EQ(open(), mu::Hex(pt));

  const std::string okm = mu::Hex(HKDFForTesting({}, mk, {}, 64));
  EXPECT_EQ(Hex(KDF_CK(mk).first), okm.substr(0, 64));
  // Wipes between two derivations from the same key, so the second half of the output is checked
  // on contexts that had to be set up again.
  ForgetUsedKeys();
  EXPECT_EQ(Hex(KDF_CK(mk).second), okm.substr(64));
}

// What ForgetUsedKeys leaves of a message's key in each direction: before
// it, the key of the last message still seals and opens through the kept
// contexts alone; after it, neither context holds a key.
TEST(AESGCMTest, ForgetUsedKeysLeavesNoKeyInEitherDirection) {
  const Bytes mk = FromHex(kRK), aad = FromHex(kDHOut);
  const Bytes pt = ByteRange(0, 40);
  const Bytes ct = Encrypt(mk, pt, aad);
  // Sealing and opening must each have run once before the kept keys are tried, as each direction
  // is checked for a key of its own. The first argument of UseKeptKeyForTesting picks sealing when
  // true and opening when false.
  ASSERT_TRUE(Decrypt(mk, ct, aad).err.ok());
  auto [sealed, serr] = UseKeptKeyForTesting(true, pt, aad);
  ASSERT_TRUE(serr.ok()) << serr.text();
  EXPECT_EQ(sealed, ct);
  auto [opened, oerr] = UseKeptKeyForTesting(false, ct, aad);
  ASSERT_TRUE(oerr.ok()) << oerr.text();
  EXPECT_EQ(opened, pt);

  ForgetUsedKeys();
  // The exact text matters: a wrong key left in the context would also make the opening fail, but
  // as an authentication failure.
  EXPECT_EQ(UseKeptKeyForTesting(true, pt, aad).err.text(), "the context holds no key");
  EXPECT_EQ(UseKeptKeyForTesting(false, ct, aad).err.text(), "the context holds no key");
}

}  // namespace
}  // namespace kelv
