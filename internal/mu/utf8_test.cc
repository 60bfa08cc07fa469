/*
 * Checks the UTF-8 decoder at the edges of its ranges, and the escape that shows a malformed byte.
 * Tables of byte strings pass through bytes into DecodeRune, and lead bytes alone into RuneLength.
 * Hex labels a failing string by its bytes, since malformed ones do not print legibly.
 */
#include "internal/mu/utf8.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mu/text.h"
#include "internal/mu/wiped.h"

namespace mu {
namespace {

// The iterator pair keeps embedded NULs, and a negative char converts modulo 256, so '\xff'
// becomes 0xff.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(DecodeRuneTest, WellFormed) {
  struct Case {
    std::string in;
    char32_t code;
    size_t size;
  };
  // The NUL case is built by count because a "\0" literal would convert to an empty string.
  const Case kCases[] = {
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},  // below the surrogates
      {"\xee\x80\x80", 0xe000, 3},  // above them
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc3\xa9\xc3\xa9", 0xe9, 2},  // only the first character
      {"a\xff", 'a', 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Hex(bytes(c.in)));
    const Rune r = DecodeRune(bytes(c.in));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.size, c.size);
    // For well-formed input the lead byte alone gives the size that the full decode reports.
    EXPECT_EQ(RuneLength(static_cast<uint8_t>(c.in[0])), c.size);
  }
}

TEST(DecodeRuneTest, Malformed) {
  // E0 9F BF, for instance, would carry 0x7ff, which DF BF already encodes in two bytes.
  const std::string kCases[] = {
      "",
      // A continuation byte where a character must begin.
      "\x80",
      "\xbf\x80",
      // Overlong forms: the shortest encoding is the only one.
      "\xc0\x80",
      "\xc1\xbf",
      "\xe0\x80\x80",
      "\xe0\x9f\xbf",
      "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf",
      // Surrogates.
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      // Above U+10FFFF.
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xf7\xbf\xbf\xbf",
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      // Cut short.
      "\xc3",
      "\xe2",
      "\xe2\x9c",
      "\xf0",
      "\xf0\x9f",
      "\xf0\x9f\x99",
      // A bad continuation byte, in each place.
      "\xc3\x28",
      "\xc3\xc3\xa9",
      "\xe2\x28\x93",
      "\xe2\x9c\x28",
      "\xf0\x28\x99\x82",
      "\xf0\x9f\x28\x82",
      "\xf0\x9f\x99\x28",
  };
  for (const std::string& in : kCases) {
    SCOPED_TRACE(Hex(bytes(in)));
    EXPECT_EQ(DecodeRune(bytes(in)).size, 0u);
  }
}

TEST(RuneLengthTest, LeadBytes) {
  struct Case {
    uint8_t lead;
    size_t want;
  };
  // Neighbouring values straddle each change of length, such as C1 and C2 or F4 and F5.
  const Case kCases[] = {
      {0x00, 1}, {0x7f, 1}, {0x80, 0}, {0xbf, 0}, {0xc0, 0}, {0xc1, 0}, {0xc2, 2},
      {0xdf, 2}, {0xe0, 3}, {0xef, 3}, {0xf0, 4}, {0xf4, 4}, {0xf5, 0}, {0xff, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lead);
    EXPECT_EQ(RuneLength(c.lead), c.want);
  }
}

TEST(AppendHexEscapeTest, TextAndBytes) {
  std::string text = "a";
  WipedBytes out = {'a'};
  for (uint8_t b : {0x00, 0x1b, 0x7f, 0xa0, 0xff}) {
    AppendHexEscape(text, b);
    AppendHexEscape(out, b);
  }
  // In the raw string each byte stands as four literal characters: 0x1b gives \, x, 1, b.
  EXPECT_EQ(text, R"(a\x00\x1b\x7f\xa0\xff)");
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

}  // namespace
}  // namespace mu
