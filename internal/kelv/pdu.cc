#include "internal/kelv/pdu.h"

#include <utility>

#include "internal/mu/mu.h"

namespace kelv {

using mu::ByteSink;
using mu::Bytes;
using mu::Error;

using mu::Result;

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

namespace {

// decodeHeader makes the header of a PDU's byte form.
Result<Header> decodeHeader(std::span<const uint8_t> data) {
  if (data.size() < PublicKeySize) {
    return {{}, Error::New(mu::Sprintf("gob decode pdu: data len (%zu) < public key size (%zu)",
                                       data.size(), PublicKeySize))};
  }
  auto [header, err] = UnmarshalHeader(data.first(PublicKeySize));
  if (!err.ok()) {
    return {{}, Error::New("bod decode pdu: failed to unmarshal header: " + err.text())};
  }
  return {header, {}};
}

}  // namespace

Error PDU::GobDecode(std::span<const uint8_t> data) {
  auto [header, err] = decodeHeader(data);
  if (!err.ok()) {
    return err;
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
  // The byte form is the key followed by the body; they are joined only in
  // the message that carries them.
  StreamWriter w(out);
  return w.writeValue(Header.PubDH.raw(), Body);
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
  // Decoded as GobDecode does, but the body keeps the value's buffer, with
  // the key bytes moved out of its front, instead of a copy of it.
  auto [header, derr] = decodeHeader(*value);
  if (!derr.ok()) {
    return {std::nullopt, derr};
  }
  PDU pdu;
  pdu.Header = header;
  pdu.Body = std::move(*value);
  pdu.Body.erase(pdu.Body.begin(), pdu.Body.begin() + PublicKeySize);
  if (mu::Debug) {
    mu::Dlogf("received pdu: header: %s, body: %s", mu::Hex(pdu.Header.PubDH.raw()).c_str(),
              mu::Hex(pdu.Body).c_str());
  }
  return {std::move(pdu), {}};
}

}  // namespace kelv
