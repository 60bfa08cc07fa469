// The ratchet header and the PDU, the one message that the two parties
// exchange: a header (the sender's ratchet public key) and a ciphertext body.
// A PDU travels as a self-encoded value of the typed message stream.
#ifndef INTERNAL_KELV_PDU_H_
#define INTERNAL_KELV_PDU_H_

#include <optional>
#include <span>

#include "internal/kelv/crypto.h"
#include "internal/kelv/stream.h"

namespace kelv {

// Header carries the sender's current ratchet public key and nothing else.
struct Header {
  PublicKey PubDH;

  // Marshal returns the header's byte form: a copy of the 32 key bytes.
  mu::Bytes Marshal() const { return PubDH.Bytes(); }
};

// UnmarshalHeader makes a header from exactly 32 bytes; any other length is
// the invalid-public-key error.
mu::Result<Header> UnmarshalHeader(std::span<const uint8_t> data);

// PDU is a header and the ciphertext of one message. Its byte form is the
// header's 32 bytes followed by the body.
struct PDU {
  kelv::Header Header;
  mu::Bytes Body;

  // GobEncode returns the byte form; the error is always none.
  mu::Result<mu::Bytes> GobEncode() const;
  // GobDecode sets Header and Body from a byte form; on error the PDU is
  // left unchanged.
  mu::Error GobDecode(std::span<const uint8_t> data);
  // Send writes the PDU to out as one value of the stream, returning the
  // connection's write error unchanged.
  mu::Error Send(mu::ByteSink& out) const;
};

// ReceivePDU reads the next PDU from in, filling it as needed. It returns
// nullopt and no error when the peer closed cleanly before the PDU began;
// after any error, in is not read again.
mu::Result<std::optional<PDU>> ReceivePDU(RecvBuffer& in);

// TryReceivePDU is ReceivePDU without waiting: it reads only the bytes that
// r's receive buffer holds. kMore asks the caller to fill the buffer and to
// call again with the same reader, which keeps its place in the PDU; kDone
// sets out.
mu::Result<Progress> TryReceivePDU(StreamReader& r, PDU& out);

}  // namespace kelv

#endif  // INTERNAL_KELV_PDU_H_
