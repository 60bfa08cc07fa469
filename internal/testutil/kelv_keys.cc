#include "internal/testutil/kelv_keys.h"

#include <gtest/gtest.h>

#include "internal/mu/mu.h"
#include "internal/testutil/hex.h"

namespace testutil {

std::string Hex(const kelv::Secret& s) { return mu::Hex(s.reveal()); }

std::string Hex(const kelv::PublicKey& k) { return mu::Hex(k.raw()); }

KeySource::KeySource(const std::vector<std::string>& hex_keys)
    : keys_(hex_keys.begin(), hex_keys.end()) {
  kelv::SetKeySourceForTesting([this] {
    if (keys_.empty()) {
      ADD_FAILURE() << "key source exhausted";
      return mu::Bytes(kelv::PrivateKeySize, 1);
    }
    mu::Bytes k = FromHex(keys_.front());
    keys_.pop_front();
    return k;
  });
}

KeySource::~KeySource() { kelv::SetKeySourceForTesting({}); }

}  // namespace testutil
