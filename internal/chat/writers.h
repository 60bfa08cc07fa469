// The two writers of a conversation: ConnWriter sends PDUs to the
// connection, Output shows received messages on the output. Each gathers
// whole units while more are ready and writes them with one call that never
// waits; what the descriptor does not take at once is kept, in order and in
// wiped memory, and written by Flush once the descriptor is writable.
#ifndef INTERNAL_CHAT_WRITERS_H_
#define INTERNAL_CHAT_WRITERS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/chat/terminal.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"
#include "internal/mu/scoped_fd.h"
#include "internal/mu/wiped.h"
#include "internal/tcp/tcp.h"

namespace chat {

// BatchWriter is what one writer gathered and its descriptor has not taken
// yet: whole units (a PDU, a shown message) in order, how much of them was
// written, and where each unit ends, so that the units never written whole
// can be counted. Its memory is wiped before it is reused or freed. A
// writer adds the units and the one call that writes them (tryWrite).
class BatchWriter {
 public:
  virtual ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Pending says that gathered bytes wait to be written.
  bool Pending() const { return done_ < buf_.size(); }
  // Blocked says that the descriptor did not take everything: write again
  // once it is writable.
  bool Blocked() const { return blocked_; }
  // Full says that no more units should be gathered before a write: the
  // batch is big enough, or the descriptor did not take the last one whole.
  bool Full() const;
  // Unwritten counts the units that were not written whole.
  size_t Unwritten() const;

  // Flush writes what is gathered, as far as the descriptor takes it now.
  // It returns the writer's error, and then leaves the batch as it was.
  mu::Error Flush();

 protected:
  BatchWriter() = default;

  void Append(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  mu::WipedBytes& buf() { return buf_; }
  // EndUnit marks the end of a unit at the end of what is gathered.
  void EndUnit() { ends_.push_back(buf_.size()); }
  // Rest is what is gathered and not written yet.
  std::span<const uint8_t> Rest() const { return std::span(buf_).subspan(done_); }

  // tryWrite writes what of rest the descriptor takes now, without waiting,
  // and returns how much that was: fewer bytes, even none, when it is full.
  virtual mu::Result<size_t> tryWrite(std::span<const uint8_t> rest) = 0;

 private:
  // took records that the descriptor took n bytes of Rest(); a batch that
  // was written whole is emptied.
  void took(size_t n);
  // clear wipes the bytes and keeps the memory for the next ones, unless
  // one long unit made it large.
  void clear();

  mu::WipedBytes buf_;
  std::vector<size_t> ends_;  // where each unit ends in buf_
  size_t done_ = 0;           // bytes of buf_ written so far
  bool blocked_ = false;
};

// ConnWriter gathers the messages of the PDUs that are ready and sends them
// to the connection. Its bytes are ciphertext and stream framing only; its
// errors are the connection's.
class ConnWriter : public BatchWriter, public mu::ByteSink {
 public:
  explicit ConnWriter(tcp::Conn& conn) : conn_(conn) {}

  // Write gathers msg; nothing is sent before Flush.
  mu::Error Write(std::span<const uint8_t> msg, bool more) override;
  // EndPDU marks the end of one PDU's messages.
  void EndPDU() { EndUnit(); }

 private:
  mu::Result<size_t> tryWrite(std::span<const uint8_t> rest) override;

  tcp::Conn& conn_;
};

// Output gathers the received messages that are ready, each as the prefix,
// the text and a newline. A pipe, FIFO or terminal is written through a
// private open file description that does not wait (see ReopenPrivate), a
// socket with MSG_DONTWAIT. With a terminal's line editor, the messages are
// written through it instead, above the typed line, wrapped, and whole.
// Errors read "write NAME: reason".
class Output : public BatchWriter {
 public:
  // Output looks at fd, and reopens a FIFO or terminal: construct it before
  // the process is confined. editor is the terminal's line editor, or null.
  Output(int fd, std::string prefix, TerminalInput* editor);

  // fd is the descriptor to poll: the private one when there is one.
  int fd() const { return fd_; }

  // Add gathers one message; on a terminal, its control characters are
  // escaped.
  void Add(std::span<const uint8_t> text);

  // WriteOutBeforeStop writes what is gathered, waiting as long as the
  // descriptor needs, with nothing but write and poll: it runs while the
  // process stops after an internal failure, and allocates nothing. It
  // gives up at the first failure.
  void WriteOutBeforeStop();

 private:
  mu::Result<size_t> tryWrite(std::span<const uint8_t> rest) override;
  // writeSome writes what of b the descriptor takes now and returns how
  // much that was; *err is 0 when it took all of it, EAGAIN when it was
  // full, or the error of the failed write.
  size_t writeSome(std::span<const uint8_t> b, int* err) const;

  int fd_;  // the descriptor written: own_ when there is one
  mu::ScopedFD own_;
  bool socket_ = false;
  std::string name_;
  std::string prefix_;
  bool visible_;           // a terminal: control characters are escaped
  TerminalInput* editor_;  // the terminal's line editor, or null
};

}  // namespace chat

#endif  // INTERNAL_CHAT_WRITERS_H_
