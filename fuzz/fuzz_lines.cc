// Fuzzes the standard-input line splitter. The first input byte seeds the
// sizes of the reads (0: as much as fits every time; see ChunkSource); the
// rest is the input. The lines must be exactly those of a plain split of the
// input: at each newline, one carriage return before it dropped, a last line
// without a newline kept, and an error at the first line of 65,536 bytes or
// more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/chat/lines.h"
#include "internal/mu/error.h"
#include "internal/testutil/chunk_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::span<const uint8_t> input(data + 1, size - 1);
  testutil::ChunkSource src(input, data[0]);
  chat::LineReader lines(src);

  std::span<const uint8_t> rest = input;
  for (;;) {
    auto [line, err] = lines.Next();

    // The expected next line, from a plain split of what remains.
    const void* nl = rest.empty() ? nullptr : memchr(rest.data(), '\n', rest.size());
    const size_t len = nl == nullptr
                           ? rest.size()
                           : static_cast<size_t>(static_cast<const uint8_t*>(nl) - rest.data());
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
    if (line->size() != want || (want > 0 && memcmp(line->data(), rest.data(), want) != 0)) {
      abort();
    }
    rest = rest.subspan(nl == nullptr ? len : len + 1);
  }
}
