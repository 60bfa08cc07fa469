#include "internal/mu/utf8.h"

#include <algorithm>
#include <iterator>

namespace mu {

size_t RuneLength(uint8_t lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    return 4;
  }
  return 0;
}

Rune DecodeRune(std::span<const uint8_t> s) {
  if (s.empty()) {
    return {};
  }
  const uint8_t lead = s[0];
  const size_t n = RuneLength(lead);
  if (n == 0 || s.size() < n) {
    return {};
  }
  if (n == 1) {
    return {lead, 1};
  }
  // The second byte's range leaves out the overlong forms (after E0 and F0),
  // the surrogates (after ED) and what lies above U+10FFFF (after F4).
  const uint8_t lo = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const uint8_t hi = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (s[1] < lo || s[1] > hi) {
    return {};
  }
  char32_t code = lead & (0x7f >> n);  // the lead's bits below its length prefix
  for (size_t i = 1; i < n; i++) {
    if ((s[i] & 0xc0) != 0x80) {
      return {};
    }
    code = code << 6 | (s[i] & 0x3f);
  }
  return {code, n};
}

bool InRanges(std::span<const RuneRange> table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](char32_t v, const RuneRange& r) { return v < r.first; });
  return it != table.begin() && c <= std::prev(it)->last;
}

}  // namespace mu
