#include "internal/chat/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/terminal.h"

namespace chat {

namespace {

// kKeyBytes is the most bytes one read of the terminal takes: what the
// terminal's own input buffer holds.
constexpr size_t kKeyBytes = 4096;

// Keys are no longer read while the lines waiting to be sent hold this
// much: the terminal holds what is typed after them, as a pipe would.
constexpr size_t kMaxQueued = 2 * kMaxLine;

// What the signal handlers use, set before they are installed.
volatile sig_atomic_t wake_w = -1;
volatile sig_atomic_t tty = -1;
pid_t own_group = 0;
volatile sig_atomic_t resized = 0;
volatile sig_atomic_t continued = 0;
// lost says that the terminal was given back at a stop: the screen no
// longer shows the typed line.
volatile sig_atomic_t lost = 0;

TerminalInput* current = nullptr;  // whose log lines are drawn above the typed line

void poke() {
  const char b = 0;
  (void)!write(wake_w, &b, 1);
}

void onResize(int) {
  const int saved = errno;
  resized = 1;
  poke();
  errno = saved;
}

// takeBack takes the terminal again when this process is in the
// foreground: continued in the background (bg), it leaves the terminal to
// the shell. The line is then drawn again.
void takeBack() {
  pid_t fg = 0;
  if (ioctl(tty, TIOCGPGRP, &fg) == 0 && fg == own_group) {
    mu::RawTerminal();
  }
  continued = 1;
  poke();
}

void onContinue(int) {
  const int saved = errno;
  takeBack();
  errno = saved;
}

// onStop gives the terminal back, then stops the process as SIGTSTP's own
// action would; once continued, it takes SIGTSTP again. A process group
// that no shell controls (an orphaned one) is not stopped: the terminal is
// then taken again at once.
void onStop(int sig) {
  const int saved = errno;
  mu::RestoreTerminal();
  lost = 1;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  struct sigaction again = {};
  again.sa_handler = onStop;
  again.sa_flags = SA_RESTART;
  sigemptyset(&again.sa_mask);
  sigaction(sig, &again, nullptr);
  if (!mu::TerminalIsRaw()) {
    takeBack();
  }
  errno = saved;
}

// onEnd gives the terminal back, then lets the signal end the process as
// it would have: the handler was reset to the default as it ran.
void onEnd(int sig) {
  mu::RestoreTerminal();
  raise(sig);
}

// handle installs handler for sig, unless the process was started with sig
// ignored (nohup, a shell without job control), which stays so.
void handle(int sig, void (*handler)(int), int flags) {
  struct sigaction old = {};
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

bool sameTerminal(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

void windowSize(int fd, int* width, int* height) {
  struct winsize ws = {};
  *width = 80;
  *height = 24;
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) {
      *width = ws.ws_col;
    }
    if (ws.ws_row > 0) {
      *height = ws.ws_row;
    }
  }
}

// writeAll writes all of b to fd, waiting while a descriptor that does not
// wait is full. It returns 0 or the error number.
int writeAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    int err = 0;
    b = b.subspan(mu::WriteSome(fd, b, &err));
    if (err == EAGAIN) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) {
        return errno;
      }
    } else if (err != 0) {
      return err;
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<TerminalInput> TerminalInput::Open(Input& input, int in_fd, int out_fd,
                                                   const std::string& peer) {
  const char* term = getenv("TERM");
  if (term == nullptr || *term == '\0' || strcmp(term, "dumb") == 0 || !input.ownTerminal() ||
      isatty(in_fd) == 0 || !sameTerminal(in_fd, out_fd) || current != nullptr) {
    return nullptr;
  }
  if (!mu::SaveTerminal(in_fd, out_fd)) {
    return nullptr;
  }
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    mu::ForgetTerminal();
    return nullptr;
  }
  int width = 0, height = 0;
  windowSize(in_fd, &width, &height);
  std::unique_ptr<TerminalInput> t(
      new TerminalInput(input, in_fd, out_fd, wake[0], peer, width, height));
  // Lines typed while the program did not read them yet are on the screen
  // already, shown by the terminal itself: they are taken as sent, and an
  // end of input typed after them (Ctrl-D) as the end.
  for (;;) {
    auto [n, err] = input.Read(t->keys_);
    if (!err.ok() || n == Input::kNothingYet) {
      break;
    }
    if (n == 0) {
      t->editor_.EndInput();
      break;
    }
    t->editor_.Feed(std::span(t->keys_).first(n));
    mu::Wipe(std::span(t->keys_).first(n));
  }
  wake_w = wake[1];
  tty = in_fd;
  own_group = getpgrp();
  if (!mu::RawTerminal()) {
    t->discarded_ = true;
    mu::ForgetTerminal();
    close(wake[1]);
    wake_w = -1;
    return nullptr;
  }
  handle(SIGWINCH, onResize, SA_RESTART);
  handle(SIGCONT, onContinue, SA_RESTART);
  handle(SIGTSTP, onStop, SA_RESTART);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    handle(sig, onEnd, SA_RESETHAND);
  }
  current = t.get();
  if (sameTerminal(STDERR_FILENO, in_fd)) {
    t->log_above_ = true;
    mu::SetLogWriter(logAbove);
  }
  t->editor_.Show();
  t->flush(out_fd);
  return t;
}

TerminalInput::TerminalInput(Input& input, int fd, int out_fd, int wake_r, const std::string& peer,
                             int width, int height)
    : input_(input),
      fd_(fd),
      out_fd_(out_fd),
      wake_r_(wake_r),
      peer_(peer),
      editor_(width, height, peer + ": "),
      keys_(kKeyBytes) {}

TerminalInput::~TerminalInput() {
  Discard();
  current = nullptr;
  close(wake_r_);
}

void TerminalInput::logAbove(std::string_view text) {
  if (current != nullptr) {
    current->Above(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                   STDERR_FILENO);
  }
}

int TerminalInput::flush(int fd) {
  mu::WipedBytes& screen = editor_.screen();
  const int err = writeAll(fd, screen);
  mu::WipeAndClear(screen);
  std::string leave;
  editor_.Leave(leave);
  mu::SetTerminalLeave(std::span(reinterpret_cast<const uint8_t*>(leave.data()), leave.size()));
  return err;
}

void TerminalInput::Wake() {
  char drain[64];
  while (read(wake_r_, drain, sizeof drain) > 0) {
  }
  if (continued != 0) {
    continued = 0;
    if (!mu::TerminalIsRaw()) {
      editor_.Suspend();  // continued in the background
    } else if (lost != 0) {
      editor_.Show();
    } else {
      editor_.Redraw();
    }
    lost = 0;
  }
  if (resized != 0) {
    resized = 0;
    checkSize();
  }
  flush(out_fd_);
}

void TerminalInput::checkSize() {
  int width = 0, height = 0;
  windowSize(fd_, &width, &height);
  editor_.Resize(width, height);
}

bool TerminalInput::WantsKeys() const {
  return !discarded_ && !editor_.Ended() && err_.ok() && editor_.Queued() < kMaxQueued;
}

int TerminalInput::Above(std::span<const uint8_t> text, int fd) {
  checkSize();
  editor_.Above(text);
  return flush(fd);
}

void TerminalInput::NoteHeld(size_t held) {
  if (noted_ || !editor_.InputEnded()) {
    return;
  }
  const size_t n = held + editor_.Buffered();
  if (n == 0) {
    return;
  }
  noted_ = true;
  mu::Logf(
      "the input ended: %zu typed %s for %s's first message, and what is typed from now on is not "
      "sent",
      n, n == 1 ? "line waits" : "lines wait", peer_.c_str());
}

void TerminalInput::ClearForStop() {
  mu::ClearTypedLine();
  editor_.Suspend();
}

mu::Result<mu::Progress> TerminalInput::TryNext(mu::WipedBytes& line) {
  auto r = editor_.TryNext(line);
  if (r.err.ok() && r.value == mu::Progress::kMore && !err_.ok()) {
    return {{}, err_};
  }
  return r;
}

mu::Error TerminalInput::Fill() {
  if (!WantsKeys()) {
    return {};
  }
  auto [n, err] = input_.Read(keys_);
  if (!err.ok()) {
    err_ = err;
    return err;
  }
  if (n == Input::kNothingYet) {
    return {};
  }
  if (n == 0) {
    editor_.EndInput();  // the terminal hung up
  } else {
    checkSize();
    editor_.Feed(std::span(keys_).first(n));
    mu::Wipe(std::span(keys_).first(n));
  }
  flush(out_fd_);
  return {};
}

size_t TerminalInput::Buffered() const { return editor_.Buffered(); }

void TerminalInput::Discard() {
  if (discarded_) {
    return;
  }
  discarded_ = true;
  editor_.Hide();
  flush(out_fd_);
  editor_.Discard();
  mu::WipedBytes().swap(keys_);
  if (log_above_) {
    mu::SetLogWriter(nullptr);
  }
  mu::ForgetTerminal();
}

}  // namespace chat
