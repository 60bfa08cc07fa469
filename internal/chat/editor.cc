/*
 * Edits one line of text at a terminal and keeps it drawn below the text printed by Above. Raw key
 * bytes enter through Feed, which sorts them into text, control keys and escape sequences; these
 * change line_ and cursor_ and set dirty_, so that Feed redraws once when it is done. Enter moves
 * the line to sent_, from which TryNext hands lines out in order. Terminal output is gathered in
 * screen_, while on_screen_ and cursor_row_ record which rows must be cleared before anything else
 * is written. The typed line is drawn only while enabled_ is set.
 */
#include "internal/chat/editor.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "internal/chat/lines.h"
#include "internal/chat/visible.h"
#include "internal/mu/utf8.h"

namespace chat {

namespace {

// The history keeps the most recent lines sent, up to both bounds.
constexpr size_t kHistoryLines = 1000;
constexpr size_t kHistoryBytes = 1 << 20;

// An escape sequence longer than this is no key: it is dropped.
constexpr size_t kMaxEscape = 64;

// Narrower terminals are drawn as if they had this many columns.
constexpr int kMinWidth = 8;

constexpr uint8_t kEsc = 0x1b;

// Combining marks, zero-width spaces and joiners, bidirectional marks,
// variation selectors and tags: drawn on the character before them.
constexpr mu::RuneRange kZeroWidth[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd},   {0x05bf, 0x05bf},   {0x05c1, 0x05c2},
    {0x05c4, 0x05c5}, {0x05c7, 0x05c7}, {0x0610, 0x061a},   {0x064b, 0x065f},   {0x0670, 0x0670},
    {0x06d6, 0x06dc}, {0x06df, 0x06e4}, {0x06e7, 0x06e8},   {0x06ea, 0x06ed},   {0x0711, 0x0711},
    {0x0730, 0x074a}, {0x07a6, 0x07b0}, {0x0900, 0x0902},   {0x093a, 0x093a},   {0x093c, 0x093c},
    {0x0941, 0x0948}, {0x094d, 0x094d}, {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0e31, 0x0e31},
    {0x0e34, 0x0e3a}, {0x0e47, 0x0e4e}, {0x1160, 0x11ff},   {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},
    {0x200b, 0x200f}, {0x202a, 0x202e}, {0x2060, 0x2064},   {0x20d0, 0x20ff},   {0xfe00, 0xfe0f},
    {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0x1d167, 0x1d169}, {0xe0000, 0xe0fff},
};

// East Asian wide and fullwidth characters, and the emoji that terminals
// draw two columns wide.
constexpr mu::RuneRange kWide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},
    {0x23f0, 0x23f0},   {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267f, 0x267f},   {0x2693, 0x2693},   {0x26a1, 0x26a1},
    {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},   {0x26ce, 0x26ce},
    {0x26d4, 0x26d4},   {0x26ea, 0x26ea},   {0x26f2, 0x26f3},   {0x26f5, 0x26f5},
    {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
    {0x2728, 0x2728},   {0x274c, 0x274c},   {0x274e, 0x274e},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27b0, 0x27b0},   {0x27bf, 0x27bf},
    {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},   {0x2e80, 0x303e},
    {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
    {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},
    {0xfe30, 0xfe6f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4},
    {0x17000, 0x18aff}, {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf},
    {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251}, {0x1f300, 0x1f64f},
    {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff},
    {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

static_assert(mu::SortedApart(kZeroWidth) && mu::SortedApart(kWide));

// cutShort tells whether t is the start of a UTF-8 character that the next
// bytes may complete.
bool cutShort(std::span<const uint8_t> t) {
  // t must not be empty. The bytes E4 B8 at the end of the input are the start of a three-byte
  // character, so they count as cut short; E4 41 does not, because 41 can never continue it.
  if (t.size() >= mu::RuneLength(t[0])) {
    return false;
  }
  for (size_t i = 1; i < t.size(); i++) {
    if ((t[i] & 0xc0) != 0x80) {
      return false;
    }
  }
  return true;
}

void appendText(mu::WipedBytes& out, const char* s) { out.insert(out.end(), s, s + strlen(s)); }

// appendMove appends the control sequence ESC [ n CODE, when n is not 0.
void appendMove(mu::WipedBytes& out, int n, char code) {
  // Terminals take a count of 0 as 1, so writing ESC [ 0 A would still move the cursor by one row.
  if (n > 0) {
    char seq[16];
    const int len = snprintf(seq, sizeof seq, "\x1b[%d%c", n, code);
    out.insert(out.end(), seq, seq + len);
  }
}

bool space(uint8_t b) { return b == ' ' || b == '\t'; }

// Glyph is one character of the typed line as it is drawn: a tab, a
// character shown as it is, or one shown escaped (\xHH).
struct Glyph {
  size_t start, len;
  int width;  // columns; for a tab, filled in by the layout
  bool tab;
  bool escaped;  // drawn as AppendVisible shows it
};

// glyphs splits line into its characters.
std::vector<Glyph> glyphs(std::span<const uint8_t> line) {
  std::vector<Glyph> out;
  mu::WipedBytes shown;
  size_t i = 0;
  while (i < line.size()) {
    const mu::Rune r = mu::DecodeRune(line.subspan(i));
    // A byte that does not decode has size 0 and becomes a glyph of its own, so the loop always
    // advances.
    Glyph g = {i, r.size == 0 ? 1 : r.size, 0, line[i] == '\t', false};
    if (!g.tab) {
      shown.clear();
      AppendVisible(shown, line.subspan(i, g.len));
      // Whether a character is escaped is found by comparing what AppendVisible writes with the
      // original bytes, so layout and drawing follow the same rule.
      if (shown.size() == g.len && memcmp(shown.data(), line.data() + i, g.len) == 0) {
        g.width = CellWidth(r.code);
      } else {
        g.escaped = true;
        g.width = static_cast<int>(shown.size());
      }
    }
    out.push_back(g);
    i += g.len;
  }
  return out;
}

}  // namespace

// A code point in neither table takes one column. The Hangul pair U+1100 U+1161 takes 2 + 0
// columns, the width of the one syllable it forms.
int CellWidth(uint32_t cp) {
  if (mu::InRanges(kZeroWidth, cp)) {
    return 0;
  }
  return mu::InRanges(kWide, cp) ? 2 : 1;
}

void AppendWrapped(mu::WipedBytes& out, std::span<const uint8_t> text, int width, int indent) {
  width = std::max(width, kMinWidth);
  // With at least 8 columns and at most half of them indented, a fresh row has room for 4 columns,
  // so even a wide character fits.
  indent = std::clamp(indent, 0, width / 2);
  int col = 0;
  auto newRow = [&] {
    appendText(out, "\r\n");
    out.insert(out.end(), static_cast<size_t>(indent), ' ');
    col = indent;
  };
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = text[i];
    if (b == '\n') {
      out.push_back('\n');
      col = 0;
      i++;
      continue;
    }
    if (b == '\t') {
      if (col >= width) {
        newRow();
      }
      // Tab stops are 8 columns apart, but a tab never passes the right edge: at column 10 of 80
      // it takes 6 columns, at column 76 of 78 only 2.
      const int w = std::min(8 - col % 8, width - col);
      out.insert(out.end(), static_cast<size_t>(w), ' ');
      col += w;
      i++;
      continue;
    }
    const mu::Rune r = mu::DecodeRune(text.subspan(i));
    size_t n = r.size;
    int w = 1;
    if (n == 0) {
      n = 1;
    } else if (r.code < 0x20 || r.code == 0x7f) {
      w = 0;
    } else {
      w = CellWidth(r.code);
    }
    // A wide character at column 79 of 80 would need column 81, so it starts a new row. Zero-width
    // characters never wrap, which keeps a mark on the row of the character it belongs to.
    if (w > 0 && col + w > width && col > indent) {
      newRow();
    }
    out.insert(out.end(), text.begin() + static_cast<ptrdiff_t>(i),
               text.begin() + static_cast<ptrdiff_t>(i + n));
    col += w;
    i += n;
  }
}

// Layout is where each character of the typed line lands: rows of the
// terminal's width, counted from the line's first row.
struct LineEditor::Layout {
  std::vector<Glyph> glyphs;
  std::vector<int> row, col;  // of each glyph
  int cursor_row = 0, cursor_col = 0;
  int rows = 1;
};

LineEditor::Layout LineEditor::layout() const {
  Layout l;
  l.glyphs = glyphs(line_);
  l.row.resize(l.glyphs.size());
  l.col.resize(l.glyphs.size());
  int r = 0, c = 0;
  for (size_t k = 0; k < l.glyphs.size(); k++) {
    Glyph& g = l.glyphs[k];
    if (g.tab) {
      if (c >= width_) {
        r++;
        c = 0;
      }
      // Only here is a tab's width known, since it depends on the column. Outside a Layout, a tab
      // from glyphs() still has width 0.
      g.width = std::min(8 - c % 8, width_ - c);
    } else if (g.width > 0 && c + g.width > width_ && c > 0) {
      r++;
      c = 0;
    }
    // Tested after wrapping, so that a cursor on a character that moved to the next row moves with
    // it.
    if (g.start == cursor_) {
      l.cursor_row = r;
      l.cursor_col = c;
    }
    l.row[k] = r;
    l.col[k] = c;
    c += g.width;
  }
  // A full last row leaves no cell for a cursor at the end of the line: 80 characters in 80
  // columns give two rows, the second one empty.
  if (c >= width_) {
    r++;
    c = 0;
  }
  if (cursor_ == line_.size()) {
    l.cursor_row = r;
    l.cursor_col = c;
  }
  l.rows = r + 1;
  return l;
}

// indent_ is computed from width_ and indent_prefix_, so both must be declared before it in the
// class. indent_prefix_ keeps the uncapped size, from which Resize works out the indent again.
LineEditor::LineEditor(int width, int height, std::string_view prefix)
    : width_(std::max(width, kMinWidth)),
      height_(std::max(height, 2)),
      indent_prefix_(static_cast<int>(prefix.size())),
      indent_(std::min(indent_prefix_, width_ / 2)) {}

// Bytes left over from the previous call go in front of the new ones, so a key or character split
// between two reads is parsed as a whole. Once the editor has ended, the rest of the input is
// dropped.
void LineEditor::Feed(std::span<const uint8_t> keys) {
  if (Ended()) {
    return;
  }
  mu::WipedBytes in;
  in.reserve(pending_.size() + keys.size());
  in.insert(in.end(), pending_.begin(), pending_.end());
  in.insert(in.end(), keys.begin(), keys.end());
  mu::WipeAndClear(pending_);
  const std::span<const uint8_t> all(in);
  size_t i = 0;
  while (i < all.size() && !Ended()) {
    const uint8_t b = all[i];
    if (b == kEsc) {
      const size_t n = escape(all.subspan(i));
      if (n == 0) {
        break;
      }
      after_cr_ = false;
      i += n;
      continue;
    }
    if (b < 0x20 && b != '\t') {
      key(b);
      i++;
      continue;
    }
    if (b == 0x7f) {
      key(b);
      i++;
      continue;
    }
    // A run of text: inserted at once, so that a paste costs one insert.
    size_t j = i;
    while (j < all.size() && (all[j] >= 0x20 || all[j] == '\t') && all[j] != 0x7f) {
      // Only whole characters enter line_. With "ab" and E4 B8 at the end of the input, "ab" is
      // inserted and the two bytes wait in pending_ for the third.
      if (all[j] >= 0x80 && cutShort(all.subspan(j))) {
        break;
      }
      j++;
    }
    if (j == i) {
      break;  // a character cut short
    }
    after_cr_ = false;
    insert(all.subspan(i, j - i));
    i = j;
  }
  if (!Ended() && i < all.size()) {
    pending_.assign(all.begin() + static_cast<ptrdiff_t>(i), all.end());
  }
  if (dirty_) {
    dirty_ = false;
    if (enabled_ && !Ended()) {
      hideRows();
      draw();
    }
  }
}

// Returns how many bytes to consume, or 0 when the sequence may still be completed by later input.
// ESC [ 1 ; 5 C consumes 6 bytes and calls csi with "1;5" and 'C'.
size_t LineEditor::escape(std::span<const uint8_t> in) {
  if (in.size() < 2) {
    return 0;
  }
  if (in[1] == 'O') {
    if (in.size() < 3) {
      return 0;
    }
    csi({}, in[2]);
    return 3;
  }
  if (in[1] != '[') {
    return 1;  // Escape alone, or with Alt: only the escape is dropped
  }
  size_t j = 2;
  while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x3f) {
    // Without this bound, a sequence that never ends would keep returning 0, and pending_ would
    // grow with every Feed.
    if (j > kMaxEscape) {
      return j;
    }
    j++;
  }
  if (j == in.size()) {
    return 0;
  }
  if (in[j] >= 0x40 && in[j] <= 0x7e) {
    csi(in.subspan(2, j - 2), in[j]);
    return j + 1;
  }
  // The byte that broke the sequence is not consumed, so Feed reads it afresh: in ESC [ 1 CR, the
  // carriage return still acts as Enter.
  return j;  // not a sequence: dropped up to the byte that broke it
}

void LineEditor::csi(std::span<const uint8_t> params, uint8_t final) {
  int p[2] = {0, 0};
  size_t k = 0;
  for (uint8_t b : params) {
    if (b == ';') {
      // Only two parameters are kept; stopping here also keeps k within p.
      if (++k == 2) {
        break;
      }
    } else if (b >= '0' && b <= '9') {
      // The cap keeps a long run of digits from overflowing the int.
      p[k] = std::min(p[k] * 10 + (b - '0'), 10000);
    }
  }
  // A modifier of 3 (Alt) or 5 (Ctrl) moves by word.
  const bool word = p[1] == 3 || p[1] == 5;
  switch (final) {
    case 'A':
      recall(-1);
      return;
    case 'B':
      recall(+1);
      return;
    case 'C':
      moveTo(word ? wordEnd(cursor_) : nextStop(cursor_));
      return;
    case 'D':
      moveTo(word ? wordStart(cursor_) : prevStop(cursor_));
      return;
    case 'H':
      moveTo(0);
      return;
    case 'F':
      moveTo(line_.size());
      return;
    case '~':
      switch (p[0]) {
        case 1:
        case 7:
          moveTo(0);
          return;
        case 4:
        case 8:
          moveTo(line_.size());
          return;
        case 3:
          erase(cursor_, nextStop(cursor_));
          return;
        default:
          return;
      }
    default:
      return;
  }
}

void LineEditor::key(uint8_t b) {
  // CR LF counts as one Enter, even when the LF arrives in a later Feed, because after_cr_
  // outlives the call.
  if (b == '\n' && after_cr_) {
    after_cr_ = false;
    return;
  }
  after_cr_ = b == '\r';
  switch (b) {
    case 0x01:  // Ctrl-A
      moveTo(0);
      return;
    case 0x02:  // Ctrl-B
      moveTo(prevStop(cursor_));
      return;
    case 0x04:  // Ctrl-D
      if (line_.empty()) {
        eof_ = true;
        Hide();
        return;
      }
      erase(cursor_, nextStop(cursor_));
      return;
    case 0x05:  // Ctrl-E
      moveTo(line_.size());
      return;
    case 0x06:  // Ctrl-F
      moveTo(nextStop(cursor_));
      return;
    case 0x08:  // Ctrl-H
    case 0x7f:  // Backspace
      erase(prevStop(cursor_), cursor_);
      return;
    case '\r':
    case '\n':
      enter();
      return;
    case 0x0b:  // Ctrl-K
      erase(cursor_, line_.size());
      return;
    case 0x0c:  // Ctrl-L
      appendText(screen_, "\x1b[H\x1b[2J");
      // The clear has already removed the rows and moved the cursor home, so hideRows must not
      // climb from there. dirty_ makes Feed draw the line again.
      on_screen_ = false;
      dirty_ = true;
      return;
    case 0x0e:  // Ctrl-N
      recall(+1);
      return;
    case 0x10:  // Ctrl-P
      recall(-1);
      return;
    case 0x15:  // Ctrl-U
      erase(0, cursor_);
      return;
    case 0x17:  // Ctrl-W
      erase(wordStart(cursor_), cursor_);
      return;
    default:
      return;
  }
}

void LineEditor::moveTo(size_t pos) {
  if (pos != cursor_) {
    cursor_ = pos;
    dirty_ = true;
  }
}

void LineEditor::insert(std::span<const uint8_t> bytes) {
  line_.insert(line_.begin() + static_cast<ptrdiff_t>(cursor_), bytes.begin(), bytes.end());
  cursor_ += bytes.size();
  dirty_ = true;
  // The same limit as a line read from a pipe: the line fails with its
  // newline still to come.
  if (line_.size() >= kMaxLine) {
    too_long_ = true;
    Hide();
  }
}

void LineEditor::erase(size_t from, size_t to) {
  // Covers Backspace at the start of the line and Delete at its end, where both positions are
  // equal.
  if (from >= to) {
    return;
  }
  line_.erase(line_.begin() + static_cast<ptrdiff_t>(from),
              line_.begin() + static_cast<ptrdiff_t>(to));
  cursor_ = from;
  dirty_ = true;
}

void LineEditor::enter() {
  if (enabled_) {
    // The line stays on the screen whole, as typed, even where only a
    // window of it was drawn.
    hideRows();
    mu::WipedBytes shown;
    AppendVisible(shown, line_);
    AppendWrapped(screen_, shown, width_, 0);
    appendText(screen_, "\r\n");
  }
  mu::WipedBytes line;
  line.swap(line_);
  cursor_ = 0;
  // An empty line is sent but not remembered.
  if (!line.empty()) {
    history_.push_back(line);
    history_bytes_ += line.size();
    // history_bytes_ must change with every push and pop, or the byte bound would drift. A single
    // line above the bound removes itself too, leaving the history empty.
    while (history_.size() > kHistoryLines || history_bytes_ > kHistoryBytes) {
      history_bytes_ -= history_.front().size();
      history_.pop_front();
    }
  }
  // An index equal to the history's size stands for the draft, not for an old line.
  recalled_ = history_.size();
  mu::WipedBytes().swap(draft_);
  queued_ += line.size();
  sent_.push_back(std::move(line));
  dirty_ = true;
}

// With three old lines recalled_ starts at 3. Up saves line_ as the draft and shows entry 2; Down
// returns to 3 and restores the draft. Changes to a recalled line are made on a copy and are lost
// when another is recalled.
void LineEditor::recall(int step) {
  if ((step < 0 && recalled_ == 0) || (step > 0 && recalled_ >= history_.size())) {
    return;
  }
  if (recalled_ == history_.size()) {
    draft_ = line_;
  }
  recalled_ = step < 0 ? recalled_ - 1 : recalled_ + 1;
  line_ = recalled_ == history_.size() ? draft_ : history_[recalled_];
  cursor_ = line_.size();
  dirty_ = true;
}

size_t LineEditor::prevStop(size_t pos) const {
  size_t best = 0;
  for (const Glyph& g : glyphs(line_)) {
    if (g.start >= pos) {
      break;
    }
    // Zero-width characters are no stops, so moving or erasing treats them as one with the
    // character before. A tab needs its own test because its width is still 0 here.
    if (g.width != 0 || g.tab) {
      best = g.start;
    }
  }
  return best;
}

size_t LineEditor::nextStop(size_t pos) const {
  for (const Glyph& g : glyphs(line_)) {
    if (g.start > pos && (g.width != 0 || g.tab)) {
      return g.start;
    }
  }
  return line_.size();
}

// Skips blanks, then the word before them: from the end of "foo bar  " it goes from 9 to 7 and
// then to 4. Comparing bytes is enough, as no byte of a multi-byte UTF-8 character equals a space
// or tab.
size_t LineEditor::wordStart(size_t pos) const {
  while (pos > 0 && space(line_[pos - 1])) {
    pos--;
  }
  while (pos > 0 && !space(line_[pos - 1])) {
    pos--;
  }
  return pos;
}

size_t LineEditor::wordEnd(size_t pos) const {
  while (pos < line_.size() && space(line_[pos])) {
    pos++;
  }
  while (pos < line_.size() && !space(line_[pos])) {
    pos++;
  }
  return pos;
}

// Expects the terminal cursor on the row where the line is to start, since it clears from there
// down; hideRows leaves it there.
void LineEditor::draw() {
  const Layout l = layout();
  // A line longer than the screen shows the rows around the cursor.
  const int window = std::max(1, height_ - 1);
  // With a height of 24 the window is 23 rows. For a line of 40 rows with the cursor on row 30,
  // rows 8 to 30 are drawn.
  const int first = std::clamp(l.cursor_row - window + 1, 0, std::max(0, l.rows - window));
  const int last = std::min(l.rows, first + window) - 1;
  appendText(screen_, "\r\x1b[J");
  int row = first;
  for (size_t k = 0; k < l.glyphs.size(); k++) {
    if (l.row[k] < first) {
      continue;
    }
    if (l.row[k] > last) {
      break;
    }
    for (; row < l.row[k]; row++) {
      appendText(screen_, "\r\n");
    }
    const Glyph& g = l.glyphs[k];
    const std::span<const uint8_t> bytes = std::span(line_).subspan(g.start, g.len);
    if (g.tab) {
      screen_.insert(screen_.end(), static_cast<size_t>(g.width), ' ');
    } else if (g.escaped) {
      AppendVisible(screen_, bytes);
    } else {
      screen_.insert(screen_.end(), bytes.begin(), bytes.end());
    }
  }
  // The last row may hold no glyph, when the text exactly fills the one above; it must still be
  // opened for the cursor to stand on.
  for (; row < last; row++) {
    appendText(screen_, "\r\n");
  }
  appendMove(screen_, last - l.cursor_row, 'A');
  appendText(screen_, "\r");
  appendMove(screen_, l.cursor_col, 'C');
  // Counted from the first row drawn, not from the line's first row, as this is how far hideRows
  // and Leave must climb.
  cursor_row_ = l.cursor_row - first;
  on_screen_ = true;
}

void LineEditor::hideRows() {
  if (!on_screen_) {
    return;
  }
  appendText(screen_, "\r");
  appendMove(screen_, cursor_row_, 'A');
  appendText(screen_, "\x1b[J");
  on_screen_ = false;
}

// Writes the same clearing sequence as hideRows, but to out, and leaves the editor's state as it
// was.
void LineEditor::Leave(std::string& out) const {
  if (!on_screen_) {
    return;
  }
  out += "\r";
  if (cursor_row_ > 0) {
    out += "\x1b[" + std::to_string(cursor_row_) + "A";
  }
  out += "\x1b[J";
}

// The text has to end with a newline: draw begins by clearing the row the cursor is on, which
// would take an unfinished last row with it.
void LineEditor::Above(std::span<const uint8_t> text) {
  hideRows();
  AppendWrapped(screen_, text, width_, indent_);
  if (enabled_ && !Ended()) {
    draw();
  }
}

void LineEditor::Resize(int width, int height) {
  width = std::max(width, kMinWidth);
  height = std::max(height, 2);
  if (width == width_ && height == height_) {
    return;
  }
  // Must come before the new size is stored and drawn, while cursor_row_ still describes the rows
  // on the screen.
  hideRows();
  width_ = width;
  height_ = height;
  indent_ = std::min(indent_prefix_, width_ / 2);
  if (enabled_ && !Ended()) {
    draw();
  }
}

void LineEditor::Show() {
  enabled_ = true;
  on_screen_ = false;
  if (!Ended()) {
    draw();
  }
}

// Writes nothing to the terminal, unlike Hide. Leave has to be called first if it is to clear the
// rows, because it does nothing once on_screen_ is false.
void LineEditor::Suspend() { on_screen_ = enabled_ = false; }

void LineEditor::EndInput() {
  Hide();
  eof_ = true;
}

void LineEditor::Hide() {
  hideRows();
  enabled_ = false;
}

void LineEditor::Redraw() {
  hideRows();
  if (enabled_ && !Ended()) {
    draw();
  }
}

// Finished lines come before the error or the end, so what was sent ahead of Ctrl-D or an overlong
// line is still delivered.
mu::Result<mu::Progress> LineEditor::TryNext(mu::WipedBytes& line) {
  if (!sent_.empty()) {
    line = std::move(sent_.front());
    sent_.pop_front();
    queued_ -= line.size();
    return {mu::Progress::kDone, {}};
  }
  if (too_long_) {
    return {{}, mu::Error::New(kErrTooLong)};
  }
  if (eof_) {
    return {mu::Progress::kEnd, {}};
  }
  return {mu::Progress::kMore, {}};
}

// Counts lines, not bytes: two sent lines and a half-typed one make 3. The unfinished line no
// longer counts once the editor has ended.
size_t LineEditor::Buffered() const { return sent_.size() + (line_.empty() || Ended() ? 0 : 1); }

void LineEditor::Discard() {
  // Swapping with an empty temporary frees the old buffer at the end of the statement, where
  // clear() would keep the allocation.
  mu::WipedBytes().swap(line_);
  mu::WipedBytes().swap(pending_);
  mu::WipedBytes().swap(draft_);
  mu::WipedBytes().swap(screen_);
  std::deque<mu::WipedBytes>().swap(history_);
  std::deque<mu::WipedBytes>().swap(sent_);
  history_bytes_ = queued_ = 0;
  recalled_ = 0;
  cursor_ = 0;
  eof_ = true;
  on_screen_ = enabled_ = false;
}

}  // namespace chat
