#include "internal/kelv/pdu.h"

#include <utility>

#include "internal/mu/mu.h"

namespace kelv {

Result<Header> UnmarshalHeader(std::span<const uint8_t> data) {
  auto [key, err] = PublicKey::FromBytes(data);
  if (!err.ok()) {
    return {{}, err};
  }
  return {Header{key}, {}};
}

Result<Bytes> PDU::GobEncode() const {
  Bytes out;
  out.reserve(PublicKeySize + Body.size());
  const auto key = Header.PubDH.raw();
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), Body.begin(), Body.end());
  return {std::move(out), {}};
}

Error PDU::GobDecode(std::span<const uint8_t> data) {
  if (data.size() < PublicKeySize) {
    return Error::New(mu::Sprintf("gob decode pdu: data len (%zu) < public key size (%zu)",
                                  data.size(), PublicKeySize));
  }
  auto [header, err] = UnmarshalHeader(data.first(PublicKeySize));
  if (!err.ok()) {
    return Error::New("bod decode pdu: failed to unmarshal header: " + err.text());
  }
  Header = header;
  Body.assign(data.begin() + PublicKeySize, data.end());
  return {};
}

Error PDU::Send(ByteSink& out) const {
  if (mu::Debug) {
    mu::Dlogf("sending pdu: header: %s, body: %s", mu::Hex(Header.PubDH.raw()).c_str(),
              mu::Hex(Body).c_str());
  }
  auto [value, err] = GobEncode();
  StreamWriter w(out);
  return w.writeValue(value);
}

Result<std::optional<PDU>> ReceivePDU(RecvBuffer& in) {
  StreamReader r(in);
  auto [value, err] = r.readValue();
  if (!err.ok()) {
    return {std::nullopt, err};
  }
  if (!value) {
    return {std::nullopt, {}};
  }
  PDU pdu;
  if (Error derr = pdu.GobDecode(*value); !derr.ok()) {
    return {std::nullopt, derr};
  }
  if (mu::Debug) {
    mu::Dlogf("received pdu: header: %s, body: %s", mu::Hex(pdu.Header.PubDH.raw()).c_str(),
              mu::Hex(pdu.Body).c_str());
  }
  return {std::move(pdu), {}};
}

}  // namespace kelv
