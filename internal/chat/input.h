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
#include "internal/mu/scoped_fd.h"

namespace chat {

// Input is a ByteSource over a descriptor that the caller reads once poll
// says that fd() is readable. Another reader of the same pipe or terminal
// may take the bytes first; Read then returns kNothingYet instead of
// waiting. Errors read "read NAME: reason".
//
// The constructor looks at the descriptor (and may open it again), so it
// runs before the process is confined; Read only reads. What holds for
// each kind of input:
//  - a descriptor not open for reading is never opened again: the read
//    fails with the system's error, and fd() is ready at once so that the
//    caller comes to that read;
//  - a terminal or a FIFO (named or not) is opened again through
//    /proc/self/fd with O_NONBLOCK: a private open file description whose
//    flags belong to this process alone, so a read that another reader beat
//    answers "nothing yet". Where it cannot be opened again (no /proc, or a
//    terminal of another user), a FIFO is read with RWF_NOWAIT (or, on a
//    kernel that refuses that for a named FIFO, plainly), and a
//    terminal for no more than FIONREAD says it holds; a terminal that holds
//    nothing while poll calls it readable has then reached an end of input
//    (Ctrl-D), unless another reader took the line first, and the read waits
//    for the next line;
//  - the master side of a pseudo-terminal is never opened again, which
//    would make a new pseudo-terminal: it is read as a terminal that cannot
//    be opened again is;
//  - a socket is read with RWF_NOWAIT;
//  - a regular file or another device never waits, and is read plainly.
class Input : public mu::ByteSource {
 public:
  Input(int fd, std::string name);

  // fd is the descriptor to poll: the private one when there is one, and
  // one that is ready at once when the input is not open for reading.
  int fd() const { return poll_fd_; }
  // reopened tells whether Read uses a private open file description.
  bool reopened() const { return own_.ok(); }
  // ownTerminal tells whether the input is a terminal that Read reads
  // through a private description, and so never waits.
  bool ownTerminal() const { return own_.ok() && terminal_; }
  mu::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  enum class Kind {
    kPlain,     // read as it is
    kPrivate,   // a private description with O_NONBLOCK
    kNoWait,    // preadv2 with RWF_NOWAIT
    kTerminal,  // read no more than FIONREAD says
  };
  mu::Result<size_t> fail(int errnum) const;
  mu::Result<size_t> readPlain(std::span<uint8_t> buf);

  int fd_;             // the descriptor read: own_ when there is one
  int poll_fd_;        // the descriptor polled: fd_, or wake_
  mu::ScopedFD own_;   // the private description
  mu::ScopedFD wake_;  // ready at once, for a descriptor not open for reading
  bool terminal_ = false;
  std::string name_;
  Kind kind_ = Kind::kPlain;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_INPUT_H_
