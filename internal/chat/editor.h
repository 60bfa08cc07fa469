// The line editor of a terminal, without the terminal: it turns the bytes
// of the keys typed into edits of the line being typed and into the lines
// sent, and it turns each state of the line into the bytes that draw it.
// Received messages and log lines are drawn above the typed line, wrapped
// to the terminal's width with every continuation row indented, so that a
// row that starts at column 0 is always the start of a message or of a log
// line. The typed line, the lines sent, the recalled ones and every byte
// drawn live in wiped memory.
#ifndef INTERNAL_CHAT_EDITOR_H_
#define INTERNAL_CHAT_EDITOR_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "internal/mu/error.h"
#include "internal/mu/progress.h"
#include "internal/mu/wiped.h"

namespace chat {

// CellWidth is the number of terminal columns that code point cp takes: 0
// for combining marks and zero-width characters, 2 for wide (East Asian
// wide and fullwidth) characters and emoji, 1 for the rest.
int CellWidth(uint32_t cp);

// AppendWrapped appends text to out as rows of at most width columns: each
// line of text (up to a newline, which is copied) begins at column 0, and
// each row that continues a line begins with indent spaces. A tab becomes
// the spaces up to the next multiple of 8 columns. text is expected to be
// what AppendVisible made of a message (UTF-8 without controls but tab) or a
// log line; another byte takes one column.
void AppendWrapped(mu::WipedBytes& out, std::span<const uint8_t> text, int width, int indent);

// LineEditor is the typed line, its history and its drawing. Feed takes the
// bytes of typed keys; every change to the screen is appended to screen(),
// which the caller writes to the terminal and then clears. Before the first
// Show, the editor assumes nothing about the screen.
//
// The keys: printable text is inserted at the cursor; Left, Right, Home,
// End (and Ctrl-B, Ctrl-F, Ctrl-A, Ctrl-E; Ctrl-Left and Ctrl-Right by
// word); Backspace (and Ctrl-H), Delete, Ctrl-U (to the start), Ctrl-K (to
// the end), Ctrl-W (the word before the cursor); Up and Down (and Ctrl-P,
// Ctrl-N) recall the lines sent; Ctrl-L clears the screen and draws the line
// again; Enter (CR, LF, or CR LF as one) sends the line, which stays on the
// screen as typed. Ctrl-D deletes the character under the cursor, and on an
// empty line ends the input. Every other control is ignored.
class LineEditor {
 public:
  // The editor starts with the terminal's size; prefix is what begins a
  // received message's first row, whose width sets the indent of the
  // continuation rows (half the width at most).
  LineEditor(int width, int height, std::string_view prefix);
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Feed applies the keys. A sequence cut at the end of keys (an escape
  // sequence, a UTF-8 character) waits for the next call. After the end of
  // the input, or a line too long, keys are dropped.
  void Feed(std::span<const uint8_t> keys);

  // Above draws text above the typed line: the line's rows are cleared, the
  // text is written wrapped, and the line is drawn again with the cursor
  // where it was. text ends with a newline.
  void Above(std::span<const uint8_t> text);

  // Resize clears the line as it was drawn at the old size and draws it at
  // the new one; nothing changes when the size is the same.
  void Resize(int width, int height);
  // Show draws the line anew where the cursor is: the screen no longer
  // shows it (after a stop and continue), or never did.
  void Show();
  // Suspend stops drawing the line, which the screen no longer shows,
  // until Show.
  void Suspend();
  // Hide clears the line's rows and leaves the cursor at the start of the
  // first; the line is not drawn again before Show.
  void Hide();
  // Redraw hides and shows the line.
  void Redraw();

  // screen is what to write to the terminal next.
  mu::WipedBytes& screen() { return screen_; }
  // Leave appends to out what clears the line from the screen as it is
  // drawn now.
  void Leave(std::string& out) const;

  // The lines sent, in order, as a line reader gives them: TryNext gives
  // the next line, then the end once the input ended, or the error of a
  // line that reached 65,536 bytes ("token too long") after the lines
  // before it.
  mu::Result<mu::Progress> TryNext(mu::WipedBytes& line);
  // Buffered counts the lines sent and not taken yet, and the typed line
  // when it is not empty: every line that was typed and would not be sent
  // if the conversation ended now.
  size_t Buffered() const;
  // Queued counts the bytes of the lines sent and not taken yet.
  size_t Queued() const { return queued_; }
  // Ended tells whether the input ended (Ctrl-D on an empty line, or
  // EndInput) or failed; InputEnded whether it ended.
  bool Ended() const { return eof_ || too_long_; }
  bool InputEnded() const { return eof_; }
  // EndInput ends the input where it is, as a terminal that hung up does:
  // the typed line is not sent.
  void EndInput();
  // Discard wipes and frees every line, the typed one, the history and
  // what was not drawn yet; the input then counts as ended.
  void Discard();

 private:
  struct Layout;
  void key(uint8_t b);
  // escape handles the sequence at the front of in; it returns the bytes it
  // took, or 0 when in ends inside it.
  size_t escape(std::span<const uint8_t> in);
  void csi(std::span<const uint8_t> params, uint8_t final);
  void moveTo(size_t pos);
  void insert(std::span<const uint8_t> bytes);
  void enter();
  void recall(int step);
  void erase(size_t from, size_t to);
  size_t prevStop(size_t pos) const;
  size_t nextStop(size_t pos) const;
  size_t wordStart(size_t pos) const;
  size_t wordEnd(size_t pos) const;
  // draw appends the line's rows, with the cursor placed; the rows shown
  // are a window of the screen's height around the cursor.
  void draw();
  // hideRows clears the rows drawn, if any.
  void hideRows();
  Layout layout() const;

  int width_;
  int height_;
  int indent_prefix_;  // the width of a message's prefix
  int indent_;
  mu::WipedBytes line_;
  size_t cursor_ = 0;       // a byte offset into line_ at a character's start
  mu::WipedBytes pending_;  // the start of a sequence cut at the end of keys
  bool after_cr_ = false;   // the key before was CR: an LF now is the same Enter
  std::deque<mu::WipedBytes> history_;
  size_t history_bytes_ = 0;
  size_t recalled_ = 0;   // the history entry shown; history_.size() for the new line
  mu::WipedBytes draft_;  // the new line, kept while an old one is shown
  std::deque<mu::WipedBytes> sent_;
  size_t queued_ = 0;
  bool eof_ = false;
  bool too_long_ = false;
  bool dirty_ = false;  // the line changed since it was drawn
  // enabled_ says that the line is to be drawn (from Show to Hide);
  // on_screen_ that it is drawn now, with the cursor on cursor_row_,
  // counted from the first row drawn.
  bool enabled_ = false;
  bool on_screen_ = false;
  int cursor_row_ = 0;
  mu::WipedBytes screen_;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_EDITOR_H_
