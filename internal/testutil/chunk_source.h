// A byte source that plays back fixed bytes in reads of varying sizes, for
// the fuzzers as much as for tests: it needs neither GoogleTest nor anything
// beyond mu, and a fault of its reader stops the process.
#ifndef INTERNAL_TESTUTIL_CHUNK_SOURCE_H_
#define INTERNAL_TESTUTIL_CHUNK_SOURCE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace testutil {

// ChunkSource hands out data as a connection might: each read takes part of
// what remains, then the source ends cleanly, or fails with a read error
// after FailAtEnd. The read sizes follow a plan that seed picks: 0 reads as
// much as fits every time; any other seed starts a sequence that mixes reads
// of one byte, of up to 16, of up to 4096 and of as much as fits, so that one
// seed always reads the same way while a long input still takes few reads.
// A read into an empty buffer, or after the end or the error, aborts: either
// is a fault of the reader.
class ChunkSource : public mu::ByteSource {
 public:
  ChunkSource(std::span<const uint8_t> data, uint32_t seed)
      : data_(data), mixed_(seed != 0), seed_(seed) {}
  ChunkSource(const ChunkSource&) = delete;
  ChunkSource& operator=(const ChunkSource&) = delete;

  // FailAtEnd makes the read after the last byte fail with text instead of
  // ending. REQUIRES: text outlives the source
  void FailAtEnd(const char* text) { fail_text_ = text; }

  mu::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty() || ended_) {
      abort();
    }
    if (data_.empty()) {
      ended_ = true;
      if (fail_text_ != nullptr) {
        return {0, mu::Error::New(fail_text_)};
      }
      return {0, {}};
    }
    size_t n = std::min(buf.size(), data_.size());
    if (mixed_) {
      switch (next() % 4) {
        case 0:
          n = 1;
          break;
        case 1:
          n = std::min<size_t>(n, 1 + next() % 16);
          break;
        case 2:
          n = std::min<size_t>(n, 1 + next() % 4096);
          break;
        default:
          break;  // as much as fits
      }
    }
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return {n, {}};
  }

  // left is the number of bytes not yet read.
  size_t left() const { return data_.size(); }

 private:
  uint32_t next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 16;
  }

  std::span<const uint8_t> data_;
  bool mixed_;
  uint32_t seed_;
  const char* fail_text_ = nullptr;
  bool ended_ = false;
};

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_CHUNK_SOURCE_H_
