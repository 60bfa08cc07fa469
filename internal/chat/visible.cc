/*
 * Copies text byte by byte or sequence by sequence, turning control bytes and malformed UTF-8 into
 * \xHH. ASCII is decided on the byte alone; a higher byte goes through sequenceLength, whose
 * result says how far to advance. Output is only appended, so what out already holds stays.
 */
#include "internal/chat/visible.h"

#include <cstddef>

namespace chat {

namespace {

// Each half of b picks one digit: 0x1b gives 1 and 11, so \x1b.
void appendEscaped(mu::WipedBytes& out, uint8_t b) {
  constexpr char kHex[] = "0123456789abcdef";
  const uint8_t e[4] = {'\\', 'x', static_cast<uint8_t>(kHex[b >> 4]),
                        static_cast<uint8_t>(kHex[b & 15])};
  out.insert(out.end(), e, e + 4);
}

bool continuation(uint8_t b) { return (b & 0xc0) == 0x80; }

// sequenceLength returns the length of the well-formed UTF-8 sequence at
// the front of t (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0.
size_t sequenceLength(std::span<const uint8_t> t) {
  // t must not be empty.
  const uint8_t b = t[0];
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    // Narrower second bytes shut out overlong forms below U+0800 (e0 a0) and surrogates from
    // U+D800 (ed a0).
    lo = b == 0xe0 ? 0xa0 : 0x80;
    hi = b == 0xed ? 0x9f : 0xbf;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    lo = b == 0xf0 ? 0x90 : 0x80;
    hi = b == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  // The size is tested first, so no byte past the end is read.
  if (t.size() < n || t[1] < lo || t[1] > hi) {
    return 0;
  }
  for (size_t i = 2; i < n; i++) {
    if (!continuation(t[i])) {
      return 0;
    }
  }
  return n;
}

}  // namespace

void AppendVisible(mu::WipedBytes& out, std::span<const uint8_t> text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = text[i];
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t') || b == 0x7f) {
        appendEscaped(out, b);
      } else {
        out.push_back(b);
      }
      i++;
      continue;
    }
    const size_t n = sequenceLength(text.subspan(i));
    if (n == 0) {
      appendEscaped(out, b);
      // Only one byte is passed over, so an escape inside a cut sequence is still examined itself.
      i++;
    } else if (n == 2 && b == 0xc2 && text[i + 1] <= 0x9f) {
      appendEscaped(out, b);
      appendEscaped(out, text[i + 1]);
      i += 2;
    } else {
      out.insert(out.end(), text.begin() + static_cast<ptrdiff_t>(i),
                 text.begin() + static_cast<ptrdiff_t>(i + n));
      i += n;
    }
  }
}

}  // namespace chat
