#include "internal/chat/visible.h"

#include <string>

#include <gtest/gtest.h>

namespace chat {
namespace {

struct VisibleCase {
  std::string in;
  std::string want;
};

TEST(VisibleTest, ControlsAreShownAndTextIsKept) {
  const VisibleCase cases[] = {
      {"plain text, tab\tand \\ backslash", "plain text, tab\tand \\ backslash"},
      {"\x1b]2;PWNED\x07", "\\x1b]2;PWNED\\x07"},
      {"\x1b[2J\r\n", "\\x1b[2J\\x0d\\x0a"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      // UTF-8 text stays; C1 controls written as UTF-8 are escaped.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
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
  };
  for (const VisibleCase& c : cases) {
    SCOPED_TRACE(c.want);
    mu::WipedBytes out;
    AppendVisible(out, std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
  }
}

}  // namespace
}  // namespace chat
