// The ratchet header and the PDU, the one message that the two parties
// exchange: a header (the sender's ratchet public key) and a ciphertext body.
// A PDU travels as a self-encoded value of the typed message stream.
#ifndef INTERNAL_KELV_PDU_H_
#define INTERNAL_KELV_PDU_H_

#include <optional>
#include <span>

#include "internal/kelv/crypto.h"
#include "internal/kelv/recv_buffer.h"
#include "internal/kelv/stream.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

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
  // Body is the ciphertext. It is decrypted in place, so it lives in
  // wiped memory, like the plaintext it becomes.
  mu::WipedBytes Body;

  // GobEncode returns the byte form; the error is always none.
  mu::Result<mu::Bytes> GobEncode() const;
  // GobDecode sets Header and Body from a byte form; on error the PDU is
  // left unchanged.
  mu::Error GobDecode(std::span<const uint8_t> data);
  // Send writes the PDU to out as one value of the stream, returning the
  // connection's write error unchanged.
  mu::Error Send(mu::ByteSink& out) const;
};

// SendPDU writes the PDU of header and body to out, as PDU::Send does,
// without gathering them in a PDU first.
mu::Error SendPDU(mu::ByteSink& out, const Header& header, std::span<const uint8_t> body);

// PDUReader reads the PDUs of one connection, one after the other. It owns
// the connection's receive buffer and stream reader for the connection's
// whole life, so bytes read ahead for one PDU are there for the next. After
// an error it reads no more, and every call returns that error again.
class PDUReader {
 public:
  explicit PDUReader(mu::ByteSource& src);
  PDUReader(const PDUReader&) = delete;
  PDUReader& operator=(const PDUReader&) = delete;

  // TryNext reads only buffered bytes: kDone sets out; kEnd at a clean end
  // where a PDU could begin; kMore: call Fill (once the source is readable)
  // and then TryNext again, which goes on where this call stopped.
  mu::Result<mu::Progress> TryNext(PDU& out);
  // Fill reads from the source once; the read error is returned (end of
  // input is no error: the next TryNext reports kEnd or the cut error). A
  // source that has nothing yet leaves the reader as it was.
  mu::Error Fill();
  // Next waits: TryNext and Fill until a PDU, the end (nullopt) or an error.
  // REQUIRES: a source whose reads wait for bytes
  mu::Result<std::optional<PDU>> Next();

 private:
  RecvBuffer in_;
  StreamReader stream_;
  mu::Error failed_;
};

// ReceivePDU reads the next PDU from conn, waiting as needed: conn.Next().
// It returns nullopt and no error when the peer closed cleanly before the
// PDU began.
mu::Result<std::optional<PDU>> ReceivePDU(PDUReader& conn);

}  // namespace kelv

#endif  // INTERNAL_KELV_PDU_H_
