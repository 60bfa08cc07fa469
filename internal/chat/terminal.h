// The typed lines of a terminal that is both the input and the output of a
// conversation: the terminal in raw mode while the conversation runs, the
// line editor fed from it, messages and log lines drawn above the line
// being typed, and the signals that stop, continue, resize or end the
// process handled so that the terminal is given back as it was found.
#ifndef INTERNAL_CHAT_TERMINAL_H_
#define INTERNAL_CHAT_TERMINAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/chat/editor.h"
#include "internal/chat/input.h"
#include "internal/chat/lines.h"
#include "internal/mu/error.h"
#include "internal/mu/wiped.h"

namespace chat {

// TerminalInput is a LineSource that edits what is typed on the terminal.
// At most one exists at a time: the signal handlers it installs are the
// process's.
class TerminalInput : public LineSource {
 public:
  // Open returns the editor of input when in_fd and out_fd are one
  // terminal, input reads it through a private description, and TERM is
  // set and is not "dumb" (the usual way to ask a program for no line
  // editor); otherwise it returns nullptr and changes nothing. Lines typed
  // before, which the terminal already showed, are taken as typed. Then it
  // switches the terminal to raw mode, handles the signals, and, when
  // standard error is the same terminal, draws the log above the typed
  // line. peer names the sender of received messages. It looks at
  // descriptors and opens a pipe: call it before the process is confined.
  static std::unique_ptr<TerminalInput> Open(Input& input, int in_fd, int out_fd,
                                             const std::string& peer);
  // The destructor gives the terminal back, as Discard does.
  ~TerminalInput() override;
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // fd is the terminal whose settings and size are read and set.
  int fd() const { return fd_; }
  // WakeFd is readable once a signal asked for the line to be drawn again
  // (a resize, a continue); Wake does it.
  int WakeFd() const { return wake_r_; }
  void Wake();
  // WantsKeys tells whether the terminal should be read: the input has not
  // ended, and the lines waiting to be sent are not too many.
  bool WantsKeys() const;
  // Above writes text, whole lines, to fd above the typed line. It returns
  // 0, or the error number of the failed write.
  int Above(std::span<const uint8_t> text, int fd);
  // NoteHeld tells the editor that held lines, read from it, wait for the
  // peer's first message. Once the input has ended with lines waiting, one
  // log line says so, and that what is typed from then on is not sent.
  void NoteHeld(size_t held);
  // ClearForStop clears the typed line from the screen and draws it no
  // more, so that what the process writes as it stops starts where the
  // line was. It allocates nothing, for a panic hook. The settings are
  // given back later, at the process's exit.
  void ClearForStop();

  // TryNext gives the lines sent with Enter, in order; Fill reads the keys
  // typed; Buffered counts the lines sent and not taken, and a line half
  // typed; Discard wipes them all, clears the typed line from the screen and
  // gives the terminal back.
  mu::Result<mu::Progress> TryNext(mu::WipedBytes& line) override;
  mu::Error Fill() override;
  size_t Buffered() const override;
  void Discard() override;
  // SourceEnded tells whether the input ended: Ctrl-D on an empty line, or
  // a terminal that hung up.
  bool SourceEnded() const override { return editor_.InputEnded(); }

 private:
  TerminalInput(Input& input, int fd, int out_fd, int wake_r, const std::string& peer, int width,
                int height);
  // flush writes what the editor drew to fd; it returns 0 or the error
  // number of the write.
  int flush(int fd);
  // checkSize draws the line again at the terminal's size when it changed.
  // The kernel signals a resize before the new size can be read, so the
  // size is read again before every drawing, not only on the signal.
  void checkSize();
  static void logAbove(std::string_view text);

  Input& input_;
  const int fd_;
  const int out_fd_;
  const int wake_r_;
  const std::string peer_;
  LineEditor editor_;
  mu::WipedBytes keys_;  // what one read of the terminal took
  mu::Error err_;        // the read error that stopped the input
  bool log_above_ = false;
  bool noted_ = false;
  bool discarded_ = false;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_TERMINAL_H_
