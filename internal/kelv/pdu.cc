/*
 * Turns PDUs into values of the typed stream and back. Sending passes the key and the body to a
 * StreamWriter as two pieces. Receiving goes through PDUReader, where Fill brings bytes into the
 * buffer and TryNext takes a whole value from the stream and decodes it with GobDecode. The first
 * error from either is kept in failed_ and ends the reader's use, since later calls return it
 * without touching the stream.
 */
#include "internal/kelv/pdu.h"

#include <utility>

#include "internal/mu/log.h"
#include "internal/mu/text.h"

namespace kelv {

using mu::Bytes;
using mu::ByteSink;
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

Error PDU::GobDecode(std::span<const uint8_t> data) {
  Cursor c(data);
  // The key must be there in full, but the body may be empty: 31 bytes fail here, while 32 bytes
  // give a PDU with no body.
  auto [key, short_err] = c.GetBytes(PublicKeySize);
  if (!short_err.ok()) {
    return Error::New(mu::Sprintf("gob decode pdu: data len (%zu) < public key size (%zu)",
                                  data.size(), PublicKeySize));
  }
  auto [header, err] = UnmarshalHeader(key);
  if (!err.ok()) {
    return Error::New("bod decode pdu: failed to unmarshal header: " + err.text());
  }
  // The one copy of a received body: from where the stream left it into
  // the PDU, which owns it from then on.
  const std::span<const uint8_t> body = c.Rest();
  // Both fields are set only after every check has passed, which is what leaves the PDU unchanged
  // on error.
  Header = header;
  Body.assign(body.begin(), body.end());
  return {};
}

Error PDU::Send(ByteSink& out) const { return SendPDU(out, Header, Body); }

Error SendPDU(ByteSink& out, const kelv::Header& header, std::span<const uint8_t> body) {
  // Tested before the call because its arguments would otherwise turn the whole body into hex for
  // each PDU.
  if (mu::Debug) {
    mu::Dlogf("sending pdu: header: %s, body: %s", mu::Hex(header.PubDH.raw()).c_str(),
              mu::Hex(body).c_str());
  }
  // The byte form is the key followed by the body; they are joined only in
  // the message that carries them.
  StreamWriter w(out);
  return w.writeValue(header.PubDH.raw(), body);
}

PDUReader::PDUReader(mu::ByteSource& src) : in_(src), stream_(in_) {}

Result<mu::Progress> PDUReader::TryNext(PDU& out) {
  if (!failed_.ok()) {
    return {{}, failed_};
  }
  std::span<const uint8_t> value;
  auto [progress, err] = stream_.tryReadValue(value);
  if (!err.ok()) {
    failed_ = err;
    return {{}, err};
  }
  // Covers kMore and kEnd alike; out is not touched in either case.
  if (progress != mu::Progress::kDone) {
    return {progress, {}};
  }
  // The value, once whole, made into a PDU.
  PDU pdu;
  if (Error derr = pdu.GobDecode(value); !derr.ok()) {
    // A value that does not decode stops the reader for good, just as a read error does.
    failed_ = derr;
    return {{}, derr};
  }
  if (mu::Debug) {
    mu::Dlogf("received pdu: header: %s, body: %s", mu::Hex(pdu.Header.PubDH.raw()).c_str(),
              mu::Hex(pdu.Body).c_str());
  }
  out = std::move(pdu);
  return {mu::Progress::kDone, {}};
}

Error PDUReader::Fill() {
  if (!failed_.ok()) {
    return failed_;
  }
  if (Error err = in_.Fill(); !err.ok()) {
    failed_ = err;
    return err;
  }
  return {};
}

Result<std::optional<PDU>> PDUReader::Next() { return mu::NextOf<PDU>(*this); }

Result<std::optional<PDU>> ReceivePDU(PDUReader& conn) { return conn.Next(); }

}  // namespace kelv
