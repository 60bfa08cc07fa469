// Key helpers for the tests of the ratchet: keys shown as hex, PDUs of a
// made-up key, and a replacement for the random source of GenerateDH.
#ifndef INTERNAL_TESTUTIL_KELV_KEYS_H_
#define INTERNAL_TESTUTIL_KELV_KEYS_H_

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/mu/bytes.h"

namespace testutil {

// Hex returns a secret's bytes in hex, so that tests can compare and search
// for keys. Only tests reveal secrets this way.
std::string Hex(const kelv::Secret& s);
// Hex returns a public key's bytes in hex.
std::string Hex(const kelv::PublicKey& k);

// PrivFromHex and PubFromHex make keys of 32 bytes written in hex; a key
// that cannot be made fails the calling test.
kelv::PrivateKey PrivFromHex(std::string_view hex);
kelv::PublicKey PubFromHex(std::string_view hex);

// FilledKey returns the 32 bytes of a public key whose every byte is fill.
mu::Bytes FilledKey(uint8_t fill);
// MakePDU returns a PDU whose header key is FilledKey(fill).
kelv::PDU MakePDU(uint8_t fill, mu::Bytes body);

// KeySource feeds GenerateDH the given private keys (hex) in order for as
// long as it lives; a key asked for when none is left fails the test.
class KeySource {
 public:
  explicit KeySource(const std::vector<std::string>& hex_keys);
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;
  ~KeySource();

  // left is the number of keys not yet taken.
  size_t left() const { return keys_.size(); }

 private:
  std::deque<std::string> keys_;
};

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_KELV_KEYS_H_
