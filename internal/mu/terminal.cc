#include "internal/mu/terminal.h"

// The kernel's own termios, not the C library's: the settings pass to and
// from the kernel in exactly the ioctl requests that the system-call filter
// allows (TCSETS to switch, TCSETSF to give back).
#include <asm/termbits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mu {

namespace {

// The state is read by signal handlers: plain values of sig_atomic_t, set
// only once the settings they announce are in place.
struct termios saved;
volatile sig_atomic_t tty_fd = -1;
volatile sig_atomic_t out = -1;
volatile sig_atomic_t raw = 0;

// Two buffers for the leave bytes: a new value is written to the one not
// in use, then made current, so a handler always reads a whole one.
char leave[2][kMaxLeave];
volatile sig_atomic_t leave_len[2] = {0, 0};
volatile sig_atomic_t leave_cur = 0;

}  // namespace

bool SaveTerminal(int fd, int out_fd) {
  if (ioctl(fd, TCGETS, &saved) != 0) {
    return false;
  }
  out = out_fd;
  tty_fd = fd;
  return true;
}

bool RawTerminal() {
  const int fd = tty_fd;
  if (fd < 0) {
    return true;
  }
  struct termios t = saved;
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  t.c_lflag |= ISIG;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  int rc;
  do {
    rc = ioctl(fd, TCSETS, &t);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return false;
  }
  raw = 1;
  return true;
}

bool TerminalIsRaw() { return raw != 0; }

void SetTerminalLeave(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxLeave) {
    return;
  }
  const int next = 1 - leave_cur;
  if (!bytes.empty()) {
    memcpy(leave[next], bytes.data(), bytes.size());
  }
  leave_len[next] = static_cast<sig_atomic_t>(bytes.size());
  leave_cur = next;
}

namespace {

// restore gives back the saved settings of fd when it is in raw mode.
void restore(int fd) {
  if (fd < 0 || raw == 0) {
    return;
  }
  const int cur = leave_cur;
  if (leave_len[cur] > 0) {
    (void)!write(out, leave[cur], static_cast<size_t>(leave_len[cur]));
  }
  int rc;
  do {
    rc = ioctl(fd, TCSETSF, &saved);
  } while (rc != 0 && errno == EINTR);
  raw = 0;
}

}  // namespace

void RestoreTerminal() { restore(tty_fd); }

void ClearTypedLine() {
  if (tty_fd < 0 || raw == 0) {
    return;
  }
  const int cur = leave_cur;
  if (leave_len[cur] > 0) {
    (void)!write(out, leave[cur], static_cast<size_t>(leave_len[cur]));
  }
  SetTerminalLeave({});
}

void ForgetTerminal() {
  // Forgotten first: a continue that comes meanwhile cannot set raw mode
  // again behind the restore.
  const int fd = tty_fd;
  tty_fd = -1;
  restore(fd);
}

}  // namespace mu
