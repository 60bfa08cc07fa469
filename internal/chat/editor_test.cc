/*
 * Drives the line editor with raw key bytes and checks both of its outputs: the lines it sends and
 * the bytes it draws. The tests of lines feed keys and take the results through drain. The tests
 * of drawing replay the editor's bytes on Screen, a small model of a terminal, and compare its
 * rows and cursor with what a user would see. There the fixture's start comes first, and each step
 * then flushes the editor's output to the model. Two table tests at the end check character widths
 * and wrapping without an editor.
 */
#include "internal/chat/editor.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace chat {
namespace {

// The span points into the string's own storage and copies nothing. A temporary passed in as an
// argument lives until the full expression ends, so Feed(bytes(...)) is fine, but a span kept from
// a temporary would dangle.
std::span<const uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string str(const mu::WipedBytes& b) { return std::string(b.begin(), b.end()); }

// drain takes every line the editor sent, and tells how the lines ended:
// "more", "end" or the error's text.
std::vector<std::string> drain(LineEditor& ed, std::string* how) {
  // Lines taken here are gone from the editor, so a second drain on the same editor gives only
  // what was sent since the first.
  std::vector<std::string> lines;
  for (;;) {
    mu::WipedBytes line;
    auto [progress, err] = ed.TryNext(line);
    if (!err.ok()) {
      *how = err.text();
      return lines;
    }
    // Only kDone carries a line. Any other progress stops the loop, or it would go on asking an
    // editor that has nothing to give.
    if (progress != mu::Progress::kDone) {
      *how = progress == mu::Progress::kEnd ? "end" : "more";
      return lines;
    }
    lines.push_back(str(line));
  }
}

// how defaults to "more", the state of an input that is still open, so only a case that ends the
// input has to name another value.
struct KeysCase {
  const char* name;
  std::string keys;
  std::vector<std::string> lines;
  std::string how = "more";
};

// Each case is fed whole, then again one byte per call: a sequence cut
// between two reads of the terminal must mean the same.
TEST(LineEditorTest, KeysMakeTheLinesSent) {
  // Some literals are split because a hex escape takes every hex digit after it: "\x01b" would be
  // one character, not Ctrl-A and b. The case with a zero byte gives its length, 6 (a, 07, 00, 1a,
  // b, CR), since a plain C string would stop at the zero.
  const KeysCase cases[] = {
      {"Enter as CR", "hello\r", {"hello"}},
      {"Enter as LF", "hello\n", {"hello"}},
      {"CR LF is one Enter", "a\r\nb\r\n\r", {"a", "b", ""}},
      {"empty line", "\r", {""}},
      {"Left then insert", "helo\x1b[Dl\r", {"hello"}},
      {"application-mode Left", "ab\x1bOD\x1bODX\r", {"Xab"}},
      {"Home and End", "world\x1b[Hhello \x1b[F!\r", {"hello world!"}},
      {"Home and End as ESC [ 1 ~ and ESC [ 4 ~", "b\x1b[1~a\x1b[4~c\r", {"abc"}},
      {"Ctrl-A and Ctrl-E",
       "b\x01"
       "a\x05"
       "c\r",
       {"abc"}},
      {"Ctrl-B and Ctrl-F",
       "ac\x02"
       "b\x06"
       "d\r",
       {"abcd"}},
      {"Right stops at the end", "ab\x1b[C\x1b[Cc\r", {"abc"}},
      {"Backspace",
       "abd\x7f"
       "c\r",
       {"abc"}},
      {"Ctrl-H",
       "abd\x08"
       "c\r",
       {"abc"}},
      {"Backspace at the start",
       "\x7f"
       "abc\x01\x7f\r",
       {"abc"}},
      {"Delete", "abxc\x1b[D\x1b[D\x1b[3~\r", {"abc"}},
      {"Ctrl-D deletes under the cursor", "abxc\x02\x02\x04\r", {"abc"}},
      {"Ctrl-U deletes to the start", "xyabc\x1b[D\x1b[D\x1b[D\x15\r", {"abc"}},
      {"Ctrl-K deletes to the end", "abcjunk\x1b[D\x1b[D\x1b[D\x1b[D\x0b\r", {"abc"}},
      {"Ctrl-W deletes the word before", "hello cruel \x17world\r", {"hello world"}},
      {"Ctrl-Left and Ctrl-Right by word",
       "b c\x1b[1;5D\x1b[1;5Da \x1b[1;5C\x1b[1;5C d\r",
       {"a b c d"}},
      {"Left over a two-byte character", "caf\xc3\xa9\x1b[D\x1b[D!\r", {"ca!f\xc3\xa9"}},
      {"Backspace over a wide character", "\xe4\xbd\xa0\xe5\xa5\xbd\x7f\r", {"\xe4\xbd\xa0"}},
      {"a combining mark goes with its letter", "ae\xcc\x81\x7f\r", {"a"}},
      {"Up recalls", "one\rtwo\r\x1b[A\x1b[A\r", {"one", "two", "one"}},
      {"Down comes back to the line being typed", "one\rdraft\x1b[A\x1b[B!\r", {"one", "draft!"}},
      {"Ctrl-P and Ctrl-N", "one\rtwo\r\x10\x10\x0e\r", {"one", "two", "two"}},
      {"a recalled line is edited as a copy",
       "one\r\x1b[A!\r\x1b[A\x1b[A\r",
       {"one", "one!", "one"}},
      {"Up with no history", "\x1b[Aa\r", {"a"}},
      {"other controls are ignored",
       std::string("a\x07\x00\x1a"
                   "b\r",
                   6),
       {"ab"}},
      {"unknown sequences are ignored", "a\x1b[5~b\x1b[200~c\x1b[201~\x1b[99Xd\r", {"abcd"}},
      {"Alt and a key: the key",
       "a\x1b"
       "bc\r",
       {"abc"}},
      {"tab is text", "a\tb\r", {"a\tb"}},
      {"a byte that is not UTF-8 is text",
       "a\xff"
       "b\r",
       {"a\xff"
        "b"}},
      {"a paste of many lines", "one\ntwo\n\nfour\n", {"one", "two", "", "four"}},
      {"Ctrl-D on an empty line ends the input", "one\r\x04two\r", {"one"}, "end"},
      {"Ctrl-D on a line does not", "xy\x01\x04", {}, "more"},
      {"a line not ended is not sent", "half", {}, "more"},
  };
  for (const KeysCase& c : cases) {
    for (bool one_by_one : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_by_one ? ", one byte per call" : ""));
      // Each run gets an editor of its own, so no history, cut sequence or unsent line passes from
      // one run to the next.
      LineEditor ed(80, 24, "alice: ");
      ed.Show();
      if (one_by_one) {
        for (char ch : c.keys) {
          ed.Feed(bytes(std::string(1, ch)));
        }
      } else {
        ed.Feed(bytes(c.keys));
      }
      std::string how;
      // drain fills how, so this check has to come before the one that reads it.
      EXPECT_EQ(drain(ed, &how), c.lines);
      EXPECT_EQ(how, c.how);
    }
  }
}

// The longest line a pipe takes is 65,535 bytes; one more byte fails the
// input with the same text, after the lines typed before it.
TEST(LineEditorTest, LinesAreLimitedAsFromAPipe) {
  LineEditor ed(80, 24, "alice: ");
  ed.Show();
  // The CR is not part of the line's length: 65,535 letters and the Enter are still within the
  // limit.
  ed.Feed(bytes("before\r" + std::string(65535, 'a') + "\r"));
  std::string how;
  std::vector<std::string> got = drain(ed, &how);
  // This has to be an ASSERT, because got[1] below would be out of range if a line were absent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::string(65535, 'a'));
  EXPECT_EQ(how, "more");

  // The same editor goes on, already drained. "first" is sent before the failure and can still be
  // taken; the 65,536th b fails the input, and "after" is dropped with the rest of the keys.
  ed.Feed(bytes("first\r" + std::string(65536, 'b') + "\rafter\r"));
  EXPECT_TRUE(ed.Ended());
  EXPECT_EQ(drain(ed, &how), std::vector<std::string>{"first"});
  EXPECT_EQ(how, "token too long");
}

TEST(LineEditorTest, BufferedCountsLinesNotTakenAndTheTypedOne) {
  LineEditor ed(80, 24, "alice: ");
  // Show was not called: keys are applied and lines are counted even when nothing is drawn.
  ed.Feed(bytes("one\rtwo\r"));
  EXPECT_EQ(ed.Buffered(), 2u);
  // Queued counts the text without its Enter: 3 bytes of "one" and 3 of "two" make 6.
  EXPECT_EQ(ed.Queued(), 6u);
  ed.Feed(bytes("half"));
  // The two lines sent and the unfinished "half" make 3.
  EXPECT_EQ(ed.Buffered(), 3u);
  ed.Discard();
  EXPECT_EQ(ed.Buffered(), 0u);
  mu::WipedBytes line;
  EXPECT_EQ(ed.TryNext(line).value, mu::Progress::kEnd);
}

// Screen is the little of a terminal that the editor uses: text, CR, LF
// (which output processing makes CR LF), cursor up and right, clear to the
// end of the screen, and clear all. It records a row that the terminal
// itself would have had to wrap.
class Screen {
 public:
  explicit Screen(int width) : width_(width) {}

  void Write(const mu::WipedBytes& out) { Write(str(out)); }
  void Write(const std::string& s) {
    // Parsing keeps no state between calls, so each Write must hold whole characters and whole
    // escape sequences. The loop has no step of its own: every branch moves i past what it used.
    for (size_t i = 0; i < s.size();) {
      const uint8_t b = static_cast<uint8_t>(s[i]);
      if (b == '\r') {
        c_ = 0;
        i++;
      } else if (b == '\n') {
        r_++;
        c_ = 0;
        i++;
      } else if (b == 0x1b) {
        // Skips ESC and the byte after it, then reads at most one decimal parameter, so "12"
        // becomes 1 * 10 + 2.
        size_t j = i + 2;
        int n = 0;
        bool has = false;
        while (s[j] >= '0' && s[j] <= '9') {
          n = n * 10 + (s[j++] - '0');
          has = true;
        }
        const char f = s[j];
        if (!has) {
          // A sequence without a number counts as 1. For J this selects the clear from the cursor
          // on, since only an explicit 2 clears everything.
          n = 1;
        }
        if (f == 'A') {
          r_ = std::max(0, r_ - n);
        } else if (f == 'C') {
          c_ = std::min(width_, c_ + n);
        } else if (f == 'J' && n == 2) {
          // Clearing everything leaves the cursor where it is; H is what moves it home.
          rows_.clear();
        } else if (f == 'J') {
          // row() first makes sure that the cursor's row exists. The row is then cut at the
          // cursor's column, never lengthened, and the rows below it are dropped.
          row().resize(std::min(row().size(), static_cast<size_t>(c_)));
          rows_.resize(static_cast<size_t>(r_) + 1);
        } else if (f == 'H') {
          r_ = c_ = 0;
        } else {
          ADD_FAILURE() << "unexpected sequence " << s.substr(i, j + 1 - i);
        }
        i = j + 1;
      } else {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so n becomes the character's
        // length in bytes.
        size_t n = 1;
        while (i + n < s.size() && (static_cast<uint8_t>(s[i + n]) & 0xc0) == 0x80) {
          n++;
        }
        uint32_t cp = b;
        if (n > 1) {
          // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
          // 0x07 for four. For e4 bd a0, 4 becomes 0x13d and then 0x4f60.
          cp = b & (0xff >> (n + 1));
          for (size_t k = 1; k < n; k++) {
            cp = cp << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3f);
          }
        }
        // The width comes from the function that the editor's header declares, not from a table of
        // the model's own; CellWidthTest checks its values separately.
        const int w = CellWidth(cp);
        if (w == 0 && c_ > 0) {
          // A zero-width character joins the cell before it and does not move the cursor.
          row()[static_cast<size_t>(c_ - 1)] += s.substr(i, n);
        } else {
          // c_ may equal width_ after a full row; only the next character wraps. At width 10 and
          // column 9, a narrow character fits (10), while a wide one does not (11) and is
          // recorded.
          if (c_ + w > width_) {
            wrapped_ = true;
            r_++;
            c_ = 0;
          }
          put(s.substr(i, n));
          for (int k = 1; k < w; k++) {
            // The second column of a wide character holds an empty cell. Cell indexes thus stay
            // equal to columns, and text() adds nothing for it.
            put("");
          }
        }
        i += n;
      }
    }
  }

  // text is the screen's rows, each without its trailing blanks.
  std::vector<std::string> text() const {
    std::vector<std::string> out;
    for (const auto& cells : rows_) {
      std::string line;
      for (const auto& cell : cells) {
        line += cell.empty() ? "" : cell;
      }
      while (!line.empty() && line.back() == ' ') {
        line.pop_back();
      }
      out.push_back(line);
    }
    // Empty rows at the bottom are dropped too, so a cursor waiting on a blank row shows only in
    // row_at(). Blank rows between others are kept.
    while (!out.empty() && out.back().empty()) {
      out.pop_back();
    }
    return out;
  }
  int row_at() const { return r_; }
  int col_at() const { return c_; }
  bool wrapped() const { return wrapped_; }

 private:
  std::vector<std::string>& row() {
    if (rows_.size() <= static_cast<size_t>(r_)) {
      rows_.resize(static_cast<size_t>(r_) + 1);
    }
    return rows_[static_cast<size_t>(r_)];
  }
  void put(const std::string& cell) {
    std::vector<std::string>& cells = row();
    if (cells.size() <= static_cast<size_t>(c_)) {
      // Columns that the cursor jumped over are filled with spaces, because empty cells would
      // vanish from text() and shift the rest to the left.
      cells.resize(static_cast<size_t>(c_) + 1, " ");
    }
    cells[static_cast<size_t>(c_++)] = cell;
  }

  int width_;
  std::vector<std::vector<std::string>> rows_;
  int r_ = 0, c_ = 0;
  // Once set, it stays set, so one check at the end of a test covers everything written before.
  bool wrapped_ = false;
};

// EditorScreenTest runs an editor on a Screen.
class EditorScreenTest : public testing::Test {
 protected:
  // The editor and the model get the same width, so a row that the editor fails to break shows up
  // as wrapped().
  void start(int width, int height) {
    ed_ = std::make_unique<LineEditor>(width, height, "alice: ");
    screen_ = std::make_unique<Screen>(width);
    ed_->Show();
    flush();
  }
  void type(const std::string& keys) {
    ed_->Feed(bytes(keys));
    flush();
  }
  void above(const std::string& text) {
    ed_->Above(bytes(text));
    flush();
  }
  void flush() {
    screen_->Write(ed_->screen());
    // Without the clear, the next flush would replay the old bytes on the model.
    ed_->screen().clear();
  }

  // Both are null until start builds them at the size that the test wants.
  std::unique_ptr<LineEditor> ed_;
  std::unique_ptr<Screen> screen_;
};

TEST_F(EditorScreenTest, AMessageLandsAboveTheTypedLine) {
  start(80, 24);
  type("hello wor");
  above("alice: interrupt\n");
  EXPECT_EQ(screen_->text(), (std::vector<std::string>{"alice: interrupt", "hello wor"}));
  EXPECT_EQ(screen_->row_at(), 1);
  EXPECT_EQ(screen_->col_at(), 9);
  // The cursor stays where it was in the line.
  type("\x1b[D\x1b[D\x1b[D");
  above("alice: again\n");
  // Three Lefts from column 9 give column 6, and the redraw after the message must put the cursor
  // back there.
  EXPECT_EQ(screen_->col_at(), 6);
  type("\x05ld\r");
  EXPECT_EQ(screen_->text(),
            (std::vector<std::string>{"alice: interrupt", "alice: again", "hello world"}));
  // Two messages and the sent line fill rows 0 to 2, so the cursor waits on row 3.
  EXPECT_EQ(screen_->row_at(), 3);
  EXPECT_FALSE(screen_->wrapped());
}

// A message padded to the width, to start the next row with a line of its
// own choosing, shows that row indented.
TEST_F(EditorScreenTest, ContinuationRowsAreIndented) {
  start(30, 24);
  type("typed");
  // "alice: " takes 7 columns and the 23 spaces fill the row to 30, so "bob:" falls at the start
  // of the next row. The 43 characters left take two rows of 23 columns after the indent of 7,
  // which with the first and the typed row makes 4.
  const std::string forged = std::string(23, ' ') + "bob: yes, send the money to the new account";
  above("alice: " + forged + "\n");
  const std::vector<std::string> rows = screen_->text();
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], "alice:");
  for (size_t i = 1; i + 1 < rows.size(); i++) {
    EXPECT_EQ(rows[i].substr(0, 7), "       ") << rows[i];
  }
  EXPECT_EQ(rows.back(), "typed");
  EXPECT_FALSE(screen_->wrapped());
}

TEST_F(EditorScreenTest, AWideCharacterMovesTheCursorByItsWidth) {
  start(80, 24);
  type("a\xe4\xbd\xa0\xe5\xa5\xbd");
  // One column for a and two for each wide character make 5; Left then goes back over a whole
  // character, to 3.
  EXPECT_EQ(screen_->col_at(), 5);
  type("\x1b[D");
  EXPECT_EQ(screen_->col_at(), 3);
  type("e\xcc\x81");  // e and a combining acute: one column
  EXPECT_EQ(screen_->col_at(), 4);
  EXPECT_EQ(screen_->text(), std::vector<std::string>{"a\xe4\xbd\xa0"
                                                      "e\xcc\x81\xe5\xa5\xbd"});
}

TEST_F(EditorScreenTest, ALongLineWrapsAndTheCursorFollows) {
  start(10, 24);
  type("0123456789abcdefghijKLM");
  EXPECT_EQ(screen_->text(), (std::vector<std::string>{"0123456789", "abcdefghij", "KLM"}));
  EXPECT_EQ(screen_->row_at(), 2);
  EXPECT_EQ(screen_->col_at(), 3);
  type("\x01");
  EXPECT_EQ(screen_->row_at(), 0);
  EXPECT_EQ(screen_->col_at(), 0);
  // A wide character that does not fit at the end of a row starts the next.
  type(
      "\x05\x15"
      "012345678\xe4\xbd\xa0");
  // Ctrl-E comes before Ctrl-U because the cursor was at the start, where Ctrl-U has nothing to
  // delete. The nine digits leave one column, too few for the wide character.
  EXPECT_EQ(screen_->text(), (std::vector<std::string>{"012345678", "\xe4\xbd\xa0"}));
  above("alice: hi\n");
  EXPECT_EQ(screen_->text(), (std::vector<std::string>{"alice: hi", "012345678", "\xe4\xbd\xa0"}));
  EXPECT_FALSE(screen_->wrapped());
}

// A line that fills a row exactly puts the cursor at the start of the next.
TEST_F(EditorScreenTest, ARowFilledExactly) {
  start(10, 24);
  type("0123456789");
  EXPECT_EQ(screen_->row_at(), 1);
  EXPECT_EQ(screen_->col_at(), 0);
  above("alice: x\n");
  EXPECT_EQ(screen_->text(), (std::vector<std::string>{"alice: x", "0123456789"}));
  EXPECT_EQ(screen_->row_at(), 2);
  EXPECT_FALSE(screen_->wrapped());
}

// The line sent stays on the screen whole, even when only a window of it
// was drawn while it was typed.
TEST_F(EditorScreenTest, EnterLeavesTheWholeLine) {
  start(10, 3);
  type(std::string(35, 'x'));
  // 35 characters need four rows of 10, but at height 3 only two are drawn while typing. Enter
  // must then draw all four.
  EXPECT_EQ(screen_->text().size(), 2u);  // the window: the screen's height less one
  type("\rnext");
  EXPECT_EQ(screen_->text(), (std::vector<std::string>{std::string(10, 'x'), std::string(10, 'x'),
                                                       std::string(10, 'x'), "xxxxx", "next"}));
}

TEST_F(EditorScreenTest, ResizeDrawsAtTheNewWidth) {
  start(20, 24);
  type("0123456789abcde");
  ed_->Resize(10, 24);
  flush();
  // The model keeps its width of 20 and does not reflow, so the break after 9 comes from the
  // editor alone.
  EXPECT_EQ(screen_->text(), (std::vector<std::string>{"0123456789", "abcde"}));
}

TEST_F(EditorScreenTest, LeaveClearsTheLine) {
  start(10, 24);
  above("alice: hi\n");
  // Home and one Right leave the cursor on the first of the line's two rows, so Leave has to clear
  // the row below the cursor as well.
  type("0123456789abc\x01\x06");
  std::string leave;
  ed_->Leave(leave);
  screen_->Write(leave);
  EXPECT_EQ(screen_->text(), std::vector<std::string>{"alice: hi"});
  EXPECT_EQ(screen_->row_at(), 1);
  EXPECT_EQ(screen_->col_at(), 0);
}

TEST_F(EditorScreenTest, CtrlDEndsAndTheLineIsNoLongerDrawn) {
  start(80, 24);
  type("\x04");
  // The end of the input stops the typed line only: a message that comes later is still drawn.
  above("alice: late\n");
  type("ignored");
  EXPECT_EQ(screen_->text(), std::vector<std::string>{"alice: late"});
}

TEST_F(EditorScreenTest, ControlsInTheLineAreShownEscaped) {
  start(80, 24);
  type("a\xff\tb");
  // The byte ff is drawn as four characters, which with a makes 5 columns. The tab fills up to
  // column 8 with three spaces, and b leaves the cursor at 9.
  EXPECT_EQ(screen_->text(), std::vector<std::string>{"a\\xff   b"});
  EXPECT_EQ(screen_->col_at(), 9);
}

TEST(CellWidthTest, Table) {
  const struct {
    uint32_t cp;
    int width;
  } cases[] = {
      {'a', 1},     {0xe9, 1},   {0x0301, 0}, {0x200b, 0}, {0x4f60, 2}, {0xac00, 2},  {0xff01, 2},
      {0x1f600, 2}, {0x1160, 0}, {0x2028, 1}, {0xfeff, 0}, {0x3000, 2}, {0x20000, 2}, {0x10ffff, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CellWidth(c.cp), c.width) << std::hex << c.cp;
  }
}

TEST(AppendWrappedTest, RowsAndIndent) {
  // In the results, CR LF marks a break made by wrapping, while a plain LF is copied from the
  // text. With width 10 and indent 4, a continuation row holds 6 characters, so 22 split into 10,
  // 6 and 6. An indent of 9 is cut to 5, half the width.
  const struct {
    const char* name;
    std::string text;
    int width, indent;
    std::string want;
  } cases[] = {
      {"fits", "alice: hi\n", 10, 4, "alice: hi\n"},
      {"exactly the width", "alice: hi!\n", 10, 4, "alice: hi!\n"},
      {"one more", "alice: hi!!\n", 10, 4, "alice: hi!\r\n    !\n"},
      {"every continuation row", "0123456789abcdefghijkl\n", 10, 4,
       "0123456789\r\n    abcdef\r\n    ghijkl\n"},
      {"each line on its own", "0123456789ab\nxy\n", 10, 2, "0123456789\r\n  ab\nxy\n"},
      {"a wide character moves to the next row", "012345678\xe4\xbd\xa0\n", 10, 2,
       "012345678\r\n  \xe4\xbd\xa0\n"},
      {"tabs become spaces", "a\tb\n", 20, 2, "a       b\n"},
      {"a tab at the end of a row", "0123456\tb\n", 8, 2, "0123456 \r\n  b\n"},
      {"the indent is at most half the width", "0123456789abc\n", 10, 9,
       "0123456789\r\n     abc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mu::WipedBytes out;
    AppendWrapped(out, bytes(c.text), c.width, c.indent);
    EXPECT_EQ(str(out), c.want);
  }
}

}  // namespace
}  // namespace chat
