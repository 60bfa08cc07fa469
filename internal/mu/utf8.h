// UTF-8 decoding, one character at a time, for the code that shows text: the
// quoting of messages, the terminal's escaping and its line editor. Each
// shows a byte that begins no well-formed character as \xHH
// (AppendHexEscape, in text.h), and goes on with the next byte.
#ifndef INTERNAL_MU_UTF8_H_
#define INTERNAL_MU_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace mu {

// Rune is one character decoded from UTF-8: its code point and the number of
// bytes that encode it. A size of 0 means the bytes are malformed.
struct Rune {
  char32_t code = 0;
  size_t size = 0;
};

// RuneLength returns the number of bytes of the character that lead begins
// (1 to 4), or 0 when no well-formed character begins with lead: a
// continuation byte, or C0, C1 and F5 to FF, which begin only overlong forms
// or code points above U+10FFFF.
size_t RuneLength(uint8_t lead);

// DecodeRune decodes the character at the front of s. It returns a Rune of
// size 0 when s does not begin with well-formed UTF-8 (RFC 3629): when s is
// empty, or its front is an overlong form, a surrogate, a code point above
// U+10FFFF, a sequence cut short or one with a bad continuation byte.
Rune DecodeRune(std::span<const uint8_t> s);

// RuneRange is the code points first to last, both included: a row of the
// tables of character classes, which hold rows in order and apart.
struct RuneRange {
  char32_t first, last;
};

// SortedApart tells whether every row of table is in order and none touches
// the next, as InRanges needs: for a static_assert beside each table.
constexpr bool SortedApart(std::span<const RuneRange> table) {
  for (size_t i = 0; i < table.size(); i++) {
    if (table[i].first > table[i].last || (i > 0 && table[i - 1].last >= table[i].first)) {
      return false;
    }
  }
  return true;
}

// InRanges tells whether c is in a row of table, by binary search.
bool InRanges(std::span<const RuneRange> table, char32_t c);

}  // namespace mu

#endif  // INTERNAL_MU_UTF8_H_
