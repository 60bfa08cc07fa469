// The receive buffer of a connection: it lives as long as the connection and
// is its only reader, so that bytes read ahead for one message are there for
// the next one.
#ifndef INTERNAL_KELV_RECV_BUFFER_H_
#define INTERNAL_KELV_RECV_BUFFER_H_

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

  // Peek returns the next n bytes without consuming them, reading as
  // needed; fewer than n only when the connection ended. The bytes stay
  // valid until the next call that reads. REQUIRES: n <= kSize
  mu::Result<std::span<const uint8_t>> Peek(size_t n);
  // Skip consumes n bytes. REQUIRES: n <= the number of bytes Peek returned
  void Skip(size_t n) { pos_ += n; }

  // kSize is the size of the buffer: the most read ahead in one read, and
  // the most that Peek can return.
  static constexpr size_t kSize = 64 * 1024;

 private:
  // fill reads once from the source into the free space after the buffered
  // bytes. It returns the number of bytes read, 0 at the end of the
  // connection, or the read error.
  mu::Result<size_t> fill();
  mu::ByteSource& src_;
  mu::Bytes buf_;   // allocated at the first read
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of the bytes read
};

}  // namespace kelv

#endif  // INTERNAL_KELV_RECV_BUFFER_H_
