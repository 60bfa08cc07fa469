// The typed message stream that carries PDUs on a connection. Every PDU is
// sent as three type definitions and one value message by a StreamWriter made
// for it, and read back by a StreamReader made for it; all readers of one
// connection draw from the connection's one RecvBuffer, so bytes read ahead
// are never lost. Used by pdu.cc, the connection code and tests only.
#ifndef INTERNAL_KELV_STREAM_H_
#define INTERNAL_KELV_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace kelv {

// RecvBuffer buffers the incoming bytes of one connection for its whole life.
// It reads ahead freely and keeps what it read for the next message or PDU.
class RecvBuffer {
 public:
  explicit RecvBuffer(mu::ByteSource& src);
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  // ReadByte returns the next byte, nullopt with no error at the end of the
  // connection, or the connection's read error.
  mu::Result<std::optional<uint8_t>> ReadByte();

  // ReadFull fills all of out. It returns the number of bytes filled (less
  // than out.size() only when the connection ended) or a read error.
  mu::Result<size_t> ReadFull(std::span<uint8_t> out);

 private:
  // The reader parses payloads that fit the buffer in place.
  friend class StreamReader;

  // fill reads once from the source into the free space after the buffered
  // bytes. It returns the number of bytes read, 0 at the end of the
  // connection, or the read error.
  mu::Result<size_t> fill();
  // peek returns the next n bytes without consuming them, reading as needed;
  // fewer than n only when the connection ended. REQUIRES: n <= buffer size.
  mu::Result<std::span<const uint8_t>> peek(size_t n);
  // skip consumes n bytes. REQUIRES: n <= the number of buffered bytes.
  void skip(size_t n) { pos_ += n; }

  mu::ByteSource& src_;
  mu::Bytes buf_;  // allocated at the first read
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of the bytes read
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
  // the connection ended cleanly where a PDU could begin; or an error.
  mu::Result<std::optional<mu::Bytes>> readValue();

 private:
  RecvBuffer& in_;
};

}  // namespace kelv

#endif  // INTERNAL_KELV_STREAM_H_
