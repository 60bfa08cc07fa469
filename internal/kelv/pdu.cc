#include "internal/kelv/pdu.h"

namespace kelv {

Result<Header> UnmarshalHeader(std::span<const uint8_t> data) {
  auto [key, err] = PublicKey::FromBytes(data);
  if (!err.ok()) {
    return {{}, err};
  }
  return {Header{key}, {}};
}

}  // namespace kelv
