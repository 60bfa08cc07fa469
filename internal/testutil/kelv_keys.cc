/*
 * Converts between hex and kelv's key types for tests, and installs a scripted source of private
 * keys. Hex input goes through FromHex, so a bad digit fails the test even before a key is made.
 */
#include "internal/testutil/kelv_keys.h"

#include <utility>

#include <gtest/gtest.h>

#include "internal/kelv/crypto_testing.h"
#include "internal/mu/text.h"
#include "internal/testutil/hex.h"

namespace testutil {

std::string Hex(const kelv::Secret& s) { return mu::Hex(s.reveal()); }

std::string Hex(const kelv::PublicKey& k) { return mu::Hex(k.raw()); }

kelv::PrivateKey PrivFromHex(std::string_view hex) {
  auto [k, err] = kelv::PrivateKey::FromBytes(FromHex(hex));
  EXPECT_TRUE(err.ok()) << err.text();
  return k;
}

kelv::PublicKey PubFromHex(std::string_view hex) {
  auto [k, err] = kelv::PublicKey::FromBytes(FromHex(hex));
  EXPECT_TRUE(err.ok()) << err.text();
  return k;
}

KeySource::KeySource(const std::vector<std::string>& hex_keys)
    : keys_(hex_keys.begin(), hex_keys.end()) {
  // The installed function holds this, so the object must outlive each use of it; the destructor
  // puts an empty function in its place.
  kelv::SetKeySourceForTesting([this] {
    if (keys_.empty()) {
      ADD_FAILURE() << "key source exhausted";
      // The caller still gets a key of full length after the failure is recorded.
      return mu::Bytes(kelv::PrivateKeySize, 1);
    }
    mu::Bytes k = FromHex(keys_.front());
    keys_.pop_front();
    return k;
  });
}

KeySource::~KeySource() { kelv::SetKeySourceForTesting({}); }

mu::Bytes FilledKey(uint8_t fill) { return mu::Bytes(kelv::PublicKeySize, fill); }

kelv::PDU MakePDU(uint8_t fill, mu::Bytes body) {
  kelv::PDU p;
  p.Header = kelv::UnmarshalHeader(FilledKey(fill)).value;
  p.Body.assign(body.begin(), body.end());
  return p;
}

}  // namespace testutil
