#include "internal/chat/visible.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace chat {
namespace {

struct VisibleCase {
  std::string in;
  std::string want;
};

std::string visible(const std::string& in) {
  mu::WipedBytes out;
  AppendVisible(out, std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  return std::string(out.begin(), out.end());
}

// utf8 encodes c, a code point that is not a surrogate.
std::string utf8(char32_t c) {
  if (c < 0x80) {
    return std::string(1, static_cast<char>(c));
  }
  if (c < 0x800) {
    return {static_cast<char>(0xc0 | c >> 6), static_cast<char>(0x80 | (c & 0x3f))};
  }
  if (c < 0x10000) {
    return {static_cast<char>(0xe0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3f)),
            static_cast<char>(0x80 | (c & 0x3f))};
  }
  return {static_cast<char>(0xf0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3f)),
          static_cast<char>(0x80 | (c >> 6 & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
}

std::string escaped(char32_t c) {
  char buf[16];
  snprintf(buf, sizeof buf, c > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
  return buf;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    out += s;
  }
  return out;
}

TEST(VisibleTest, ControlsAreShownAndTextIsKept) {
  const VisibleCase cases[] = {
      {"plain text, tab\tand \\ backslash", "plain text, tab\tand \\ backslash"},
      {"\x1b]2;PWNED\x07", "\\x1b]2;PWNED\\x07"},
      {"\x1b[2J\r\n", "\\x1b[2J\\x0d\\x0a"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      // UTF-8 text stays; C1 controls written as UTF-8 are escaped, from
      // U+0080 to U+009F, and U+00A0 after them stays.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"\xc2\x80", "\\xc2\\x80"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"\xc2\x9f", "\\xc2\\x9f"},
      {"\xc2\xa0", "\xc2\xa0"},
      // Bytes that are not well-formed UTF-8, one by one: a lone C1 byte,
      // a cut sequence, an overlong form, a surrogate.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // Every byte after the first of a sequence is checked: an escape in
      // its place ends the sequence and is shown, as is what came before.
      {"\xc3\x1b[2J", "\\xc3\\x1b[2J"},
      {"\xe2\x1b\x82", "\\xe2\\x1b\\x82"},
      {"\xe2\x82\x1b[2J", "\\xe2\\x82\\x1b[2J"},
      {"\xf0\x1b\x99\x82", "\\xf0\\x1b\\x99\\x82"},
      {"\xf0\x9f\x1b\x82", "\\xf0\\x9f\\x1b\\x82"},
      {"\xf0\x9f\x99\x1b", "\\xf0\\x9f\\x99\\x1b"},
  };
  for (const VisibleCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(visible(c.in), c.want);
  }
}

TEST(VisibleTest, FormatCharactersAndSeparatorsAreShown) {
  const VisibleCase cases[] = {
      // A right-to-left override would make the rest read backwards.
      {"pay \xe2\x80\xae"
       "01$ now",
       "pay \\u202e01$ now"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"a\xe2\x80\x8b"
       "b\xef\xbb\xbf"
       "c\xc2\xad"
       "d",
       "a\\u200bb\\ufeffc\\u00add"},
      // Tag characters spell hidden text: "hi".
      {"ok\xf3\xa0\x81\xa8\xf3\xa0\x81\xa9", "ok\\U000e0068\\U000e0069"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9three", "one\\u2028two\\u2029three"},
      // A joiner is shown too, inside an emoji sequence as anywhere.
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "\xf0\x9f\x91\xa8\\u200d\xf0\x9f\x91\xa9"},
  };
  for (const VisibleCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(visible(c.in), c.want);
  }
}

TEST(VisibleTest, EveryFormatCharacterIsShownAndItsNeighboursAreNot) {
  // The format characters (general category Cf) of Unicode 15.1, with the
  // unassigned code points of U+2060 to U+206F and of the tag block.
  struct Span {
    char32_t first, last;
  };
  const Span format[] = {
      {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
      {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x206f},   {0xfeff, 0xfeff},
      {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
      {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe007f},
  };
  for (const Span& s : format) {
    for (char32_t c = s.first; c <= s.last; c++) {
      SCOPED_TRACE(escaped(c));
      EXPECT_EQ(visible("<" + utf8(c) + ">"), "<" + escaped(c) + ">");
    }
    for (char32_t c : {s.first - 1, s.last + 1}) {
      SCOPED_TRACE(escaped(c));
      const bool separator = c == 0x2028 || c == 0x2029;  // shown, as below U+202A
      EXPECT_EQ(visible("<" + utf8(c) + ">"), "<" + (separator ? escaped(c) : utf8(c)) + ">");
    }
  }
}

TEST(VisibleTest, LongRunsOfCombiningMarksAreCut) {
  const std::string acute = "\xcc\x81";  // U+0301
  const std::string tilde = "\xcc\x83";  // U+0303
  const VisibleCase cases[] = {
      {"e" + repeat(acute, 8) + "!", "e" + repeat(acute, 8) + "!"},
      {"e" + repeat(acute, 9) + "!", "e" + repeat(acute, 8) + "\\u0301!"},
      {"e" + repeat(acute, 8) + repeat(tilde, 3), "e" + repeat(acute, 8) + repeat("\\u0303", 3)},
      // The count starts again at each character that is not a mark, an
      // escaped one included.
      {repeat("a" + repeat(acute, 8), 3), repeat("a" + repeat(acute, 8), 3)},
      {repeat("\xc3\xa9" + repeat(acute, 8), 3), repeat("\xc3\xa9" + repeat(acute, 8), 3)},
      {"\x07" + repeat(acute, 9), "\\x07" + repeat(acute, 8) + "\\u0301"},
      {repeat(acute, 9), repeat(acute, 8) + "\\u0301"},
      // Marks of other scripts count alike: Hebrew points, Devanagari signs
      // (spacing ones too), an enclosing circle, a variation selector.
      {"\xd7\xa9" + repeat("\xd6\xbc", 9), "\xd7\xa9" + repeat("\xd6\xbc", 8) + "\\u05bc"},
      {"\xe0\xa4\x95" + repeat("\xe0\xa4\xbe", 9),
       "\xe0\xa4\x95" + repeat("\xe0\xa4\xbe", 8) + "\\u093e"},
      {"x" + repeat("\xe2\x83\x9d", 9), "x" + repeat("\xe2\x83\x9d", 8) + "\\u20dd"},
      {"x" + repeat("\xf3\xa0\x84\x80", 9), "x" + repeat("\xf3\xa0\x84\x80", 8) + "\\U000e0100"},
  };
  for (const VisibleCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(visible(c.in), c.want);
  }
}

TEST(VisibleTest, TextInAnyScriptIsKept) {
  const char* texts[] = {
      "Ελληνικά, русский, 中文, 日本語, 한국어",
      "العَرَبِيَّةُ فارسی",                                           // Arabic with its vowel marks
      "בְּרֵאשִׁ֖ית בָּרָ֣א",                                              // Hebrew points and accents
      "हिन्दी தமிழ் ภาษาไทย ລາວ",                                  // Devanagari, Tamil, Thai, Lao
      "བོད་སྐད་ ཧཱུྃ",                                                // Tibetan, a stack
      "Tie\u0302\u0301ng Vie\u0323\u0302t, re\u0301sume\u0301",  // decomposed accents
      "Zoë, naïve, Ångström, Łódź, İstanbul",
      "👍🏽 ❤️ 🇫🇷 1️⃣",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(visible(t), t);
  }
}

}  // namespace
}  // namespace chat
