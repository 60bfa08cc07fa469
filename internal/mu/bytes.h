// Byte strings and the two ends of a byte stream. A connection is read
// through a ByteSource and written through a ByteSink, so that the code
// above it (the stream codec, the line reader) can be fed and observed in
// memory by tests.
#ifndef INTERNAL_MU_BYTES_H_
#define INTERNAL_MU_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/mu/error.h"

namespace mu {

// Bytes is an owned byte string.
using Bytes = std::vector<uint8_t>;

// ByteSource is the receiving side of a connection or file. Read fills the
// front of buf and returns the number of bytes read (at least 1), 0 at a
// clean end, or the read error. A source that never waits returns
// kNothingYet when no byte can be read at the moment.
// REQUIRES: !buf.empty()
class ByteSource {
 public:
  static constexpr size_t kNothingYet = SIZE_MAX;

  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// ByteSink is the sending side of a connection. Write hands msg over whole,
// in one write; more says that another message of the same unit follows at
// once, so the connection may hold it back and send both in one segment. It
// returns the write error unchanged.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(std::span<const uint8_t> msg, bool more) = 0;
};

}  // namespace mu

#endif  // INTERNAL_MU_BYTES_H_
