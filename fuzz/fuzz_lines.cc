// Fuzzes the standard-input line splitter. The first input byte sets the size
// of every read (0: as much as fits, else 1 to 255 bytes); the rest is the
// input. The lines must be exactly those of a plain split of the input: at
// each newline, one carriage return before it dropped, a last line without
// a newline kept, and an error at the first line of 65,536 bytes or more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/chat/lines.h"
#include "internal/kelv/stream.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace {

class ChunkSource : public mu::ByteSource {
 public:
  ChunkSource(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}

  mu::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) {
      abort();  // a read with no room could not tell the end from a short read
    }
    if (ended_) {
      abort();  // read again after the end
    }
    size_t n = std::min(buf.size(), data_.size());
    if (chunk_ != 0) {
      n = std::min(n, chunk_);
    }
    if (n == 0) {
      ended_ = true;
      return {0, {}};
    }
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return {n, {}};
  }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::span<const uint8_t> input(data + 1, size - 1);
  ChunkSource src(input, data[0]);
  chat::LineReader lines(src);

  std::span<const uint8_t> rest = input;
  for (;;) {
    auto [line, err] = lines.Next();

    // The expected next line, from a plain split of what remains.
    const auto nl = std::find(rest.begin(), rest.end(), uint8_t{'\n'});
    const size_t len = static_cast<size_t>(nl - rest.begin());
    const bool too_long = len >= chat::kMaxLine;
    if (!err.ok()) {
      if (!too_long || err.text() != "token too long") {
        abort();
      }
      return 0;
    }
    if (!line) {
      if (!rest.empty()) {
        abort();
      }
      return 0;
    }
    if (too_long || rest.empty()) {
      abort();
    }
    size_t want = len;
    if (want > 0 && rest[want - 1] == '\r') {
      want--;
    }
    if (line->size() != want || !std::equal(line->begin(), line->end(), rest.begin())) {
      abort();
    }
    rest = rest.subspan(nl == rest.end() ? len : len + 1);
  }
}
