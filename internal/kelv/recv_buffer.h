// The receive buffer of a connection: it lives as long as the connection and
// is its only reader, so that bytes read ahead for one message are there for
// the next one.
#ifndef INTERNAL_KELV_RECV_BUFFER_H_
#define INTERNAL_KELV_RECV_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace kelv {

// RecvBuffer buffers the incoming bytes of one connection for its whole life.
// Its readers look at what is buffered, consume what they used, and ask for
// more with Fill, which reads once; so a reader that must not wait can fill
// the buffer only when the connection has bytes to give.
class RecvBuffer {
 public:
  explicit RecvBuffer(mu::ByteSource& src);
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  // Buffered returns the bytes read and not yet consumed. They stay valid
  // until the next Fill.
  std::span<const uint8_t> Buffered() const {
    return std::span<const uint8_t>(buf_.get() + pos_, end_ - pos_);
  }
  // Skip consumes n bytes. REQUIRES: n <= Buffered().size()
  void Skip(size_t n) { pos_ += n; }

  // Fill reads from the connection once, after the buffered bytes, moving
  // them to the front of the buffer when it is full. It returns the read
  // error; the end of the connection is no error, and sets AtEnd; a source
  // that has nothing yet leaves the buffer as it was. It reads nothing once
  // the connection has ended, nor while all kSize bytes of the buffer wait
  // to be consumed.
  mu::Error Fill();
  // AtEnd tells whether the connection has ended: no byte follows the
  // buffered ones.
  bool AtEnd() const { return eof_; }

  // kSize is the size of the buffer: the most read ahead in one read, and
  // the most that Buffered can hold.
  static constexpr size_t kSize = 64 * 1024;

 private:
  mu::ByteSource& src_;
  std::unique_ptr<uint8_t[]> buf_;  // kSize bytes, allocated at the first fill
  size_t pos_ = 0;                  // next unread byte
  size_t end_ = 0;                  // end of the bytes read
  bool eof_ = false;
};

}  // namespace kelv

#endif  // INTERNAL_KELV_RECV_BUFFER_H_
