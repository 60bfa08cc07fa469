// The typed message stream that carries PDUs on a connection. Every PDU is
// sent as three type definitions and one value message by a StreamWriter made
// for it, and read back by a StreamReader made for it; all readers of one
// connection draw from the connection's one RecvBuffer, so bytes read ahead
// are never lost. The stream carries the value bytes unchanged and knows
// nothing of what they mean.
#ifndef INTERNAL_KELV_STREAM_H_
#define INTERNAL_KELV_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "internal/kelv/recv_buffer.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace kelv {

// Cursor reads an encoded byte string front to back: a message payload, or
// a PDU's byte form. A Get either consumes what it returns or fails and
// leaves the cursor where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}

  bool empty() const { return in_.empty(); }
  size_t size() const { return in_.size(); }

  // GetUint reads an unsigned integer of the stream. It fails with
  // "unexpected EOF" when no byte is left, with the out-of-range error for a
  // length byte that announces more than eight bytes, and with cut_error
  // when the input ends inside the value bytes: what a cut means depends on
  // where it happens, so the caller names it.
  mu::Result<uint64_t> GetUint(const char* cut_error);
  // GetInt reads a signed integer, with the failures of GetUint.
  mu::Result<int64_t> GetInt(const char* cut_error);
  // GetBytes returns the next n bytes; nullopt, consuming nothing, when
  // fewer remain.
  std::optional<std::span<const uint8_t>> GetBytes(uint64_t n) {
    std::span<const uint8_t> out;
    if (!take(in_, n, out)) {
      return std::nullopt;
    }
    return out;
  }
  // Rest returns all bytes that remain and consumes them.
  std::span<const uint8_t> Rest() { return std::exchange(in_, {}); }

 private:
  // take is the only bounds check: it compares lengths, never end pointers.
  static bool take(std::span<const uint8_t>& in, uint64_t n, std::span<const uint8_t>& out) {
    if (in.size() < n) {
      return false;
    }
    out = in.first(static_cast<size_t>(n));
    in = in.subspan(static_cast<size_t>(n));
    return true;
  }
  std::span<const uint8_t> in_;
};

// StreamWriter writes the messages of one PDU.
class StreamWriter {
 public:
  explicit StreamWriter(mu::ByteSink& out) : out_(out) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // writeValue writes the three type definitions and the value message for
  // the value bytes, each message in one write. It stops at the first failed
  // write and returns that error unchanged.
  mu::Error writeValue(std::span<const uint8_t> value) { return writeValue(value, {}); }
  // This form takes the value bytes in two parts, head then tail, which
  // meet only in the message that is written.
  mu::Error writeValue(std::span<const uint8_t> head, std::span<const uint8_t> tail);

 private:
  mu::ByteSink& out_;
};

// StreamReader reads the messages of one PDU, with a definition table of its
// own that starts empty.
class StreamReader {
 public:
  explicit StreamReader(RecvBuffer& in) : in_(in) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // readValue returns the value bytes of one PDU; nullopt and no error when
  // the connection ended cleanly where a PDU could begin; or an error. The
  // value lies in the receive buffer or in the reader and stays valid until
  // the reader is destroyed or the receive buffer is read again.
  mu::Result<std::optional<std::span<const uint8_t>>> readValue();

 private:
  RecvBuffer& in_;
  mu::Bytes large_;  // a payload too large for the receive buffer
};

}  // namespace kelv

#endif  // INTERNAL_KELV_STREAM_H_
