// Input reads a descriptor that other programs may share, such as standard
// input, without ever waiting and without changing its file status flags,
// which belong to every process that holds the same open file.
#ifndef INTERNAL_CHAT_INPUT_H_
#define INTERNAL_CHAT_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace chat {

// Input is a ByteSource over a descriptor that the caller reads once poll
// says it is readable. Another reader of the same pipe or terminal may take
// the bytes first; Read then returns kNothingYet instead of waiting.
// Errors read "read NAME: reason".
//
// How it avoids waiting depends on what the descriptor is: a regular file
// never waits; a pipe, FIFO or socket is read with RWF_NOWAIT; a terminal
// is read for no more than FIONREAD says it holds. A terminal that holds
// nothing while poll calls it readable has reached an end of input (Ctrl-D),
// which a plain read then returns at once.
class Input : public mu::ByteSource {
 public:
  Input(int fd, std::string name);
  mu::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  enum class Kind { kPlain, kNoWait, kTerminal };
  mu::Result<size_t> fail(int errnum) const;
  mu::Result<size_t> readPlain(std::span<uint8_t> buf);

  int fd_;
  std::string name_;
  Kind kind_;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_INPUT_H_
