// Where the conversation takes typed lines from: LineSource, the calls the
// loop makes, and LineReader, which splits a byte source into lines. Lines
// are plaintext: they and the buffers that hold them live in wiped memory.
#ifndef INTERNAL_CHAT_LINES_H_
#define INTERNAL_CHAT_LINES_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"
#include "internal/mu/progress.h"
#include "internal/mu/wiped.h"

namespace chat {

// kMaxLine is the most bytes of one line the reader holds, newline included.
inline constexpr size_t kMaxLine = 65536;

// LineSource is where the conversation takes typed lines from: a
// LineReader over the input (a pipe, a file, a terminal without the
// editor), or TerminalInput, the line editor of a terminal.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // TryNext answers from what was read so far, and never reads: kDone sets
  // line to the next line; kEnd at the end of the input; kMore: call Fill
  // once the input is readable, then TryNext again. An error (a read
  // error, a line that is too long) comes after the lines before it, and
  // stops the source.
  virtual mu::Result<mu::Progress> TryNext(mu::WipedBytes& line) = 0;
  // Fill reads what the input holds now, once. It returns the read error.
  virtual mu::Error Fill() = 0;
  // Buffered counts the lines read and not yet taken by TryNext, which
  // would go unsent if the conversation ended now.
  virtual size_t Buffered() const = 0;
  // Discard wipes and frees what the source holds, once nothing more will
  // be read; the input then counts as ended.
  virtual void Discard() = 0;
  // SourceEnded tells whether the input itself ended, whatever lines are
  // still buffered.
  virtual bool SourceEnded() const = 0;
};

// kErrTooLong is the error of a line longer than a line source takes.
inline constexpr char kErrTooLong[] = "token too long";

// LineReader splits a byte source into lines: a line ends at a newline, which
// is dropped together with one carriage return before it; a last line without
// a newline still counts. A line may hold at most 65,535 bytes before its
// newline; a longer one stops the reader with the error "token too long".
class LineReader : public LineSource {
 public:
  explicit LineReader(mu::ByteSource& src);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // TryNext answers from the bytes read so far and never reads: kDone sets
  // line to the next line, as a byte string of its own; kEnd at the end of
  // the input; kMore: call Fill (once the source is readable) and then
  // TryNext again; an error (the source's read error, or a line that is too
  // long) stops the reader. After the end or an error, every call answers
  // the same.
  mu::Result<mu::Progress> TryNext(mu::WipedBytes& line) override;
  // Next waits: TryNext and Fill until a line, the end (nullopt) or an error.
  // REQUIRES: a source whose reads wait for bytes
  mu::Result<std::optional<mu::WipedBytes>> Next();
  // Fill reads from the source once; a source that has nothing yet leaves
  // the reader as it was. It returns the source's read error, which is then
  // what TryNext returns.
  mu::Error Fill() override;
  // Buffered counts the lines that the bytes read so far hold and TryNext
  // or Next has not returned: whole lines, and a last one when the input
  // ended.
  size_t Buffered() const override;
  // SourceEnded tells whether the source has ended, whatever lines are
  // still buffered.
  bool SourceEnded() const override { return eof_; }
  // Discard wipes and frees what the reader holds, once nothing more will
  // be read; Next then answers as at the end of the input.
  void Discard() override;

 private:
  // ready tells whether the bytes read so far decide what TryNext returns
  // (a line, the end, or a line too long).
  bool ready();
  void consume(size_t n);
  // take returns the line, end or error that ready found.
  mu::Result<std::optional<mu::WipedBytes>> take();

  mu::ByteSource& src_;
  mu::WipedBytes buf_;  // grows to kBufSize bytes at most
  size_t start_ = 0;    // first unconsumed byte
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes after start_ known to hold no newline
  // found_ says that a newline lies within the limit; line_end_ is then the
  // end of the next line after start_, its newline included.
  bool found_ = false;
  size_t line_end_ = 0;
  bool eof_ = false;
  mu::Error err_;  // the read error that stopped Fill
};

}  // namespace chat

#endif  // INTERNAL_CHAT_LINES_H_
