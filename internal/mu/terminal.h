// The settings of the terminal that the process found, set aside while the
// process edits typed lines itself, and given back at every end: the
// normal one, a stop, a stop of the process (Die, Panicf, Exit), a signal
// that ends it and a refused system call. Giving them back is
// async-signal-safe, so that signal handlers and the system-call trap can
// do it.
#ifndef INTERNAL_MU_TERMINAL_H_
#define INTERNAL_MU_TERMINAL_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace mu {

// SaveTerminal reads the settings of the terminal fd and keeps them, to be
// given back by RestoreTerminal; out_fd is the same terminal open for
// writing. It returns false, with errno set, when fd is no terminal.
bool SaveTerminal(int fd, int out_fd);

// RawTerminal switches the saved terminal to raw mode: typed bytes reach
// the process as they come, without echo, the terminal's line editing, CR
// to LF or flow control; the keys that send signals (Ctrl-C, Ctrl-Z,
// Ctrl-\) still send them, and output still turns a newline into CR LF. It
// returns false, with errno set, when the terminal refused, and does nothing
// when no terminal is saved. Async-signal-safe.
bool RawTerminal();

// TerminalIsRaw tells whether RawTerminal switched the terminal and nothing
// gave the settings back since.
bool TerminalIsRaw();

// kMaxLeave is the most bytes that SetTerminalLeave keeps.
inline constexpr size_t kMaxLeave = 48;

// SetTerminalLeave sets what RestoreTerminal writes to the terminal before
// it gives back the settings: what clears the typed line from the screen.
// Longer bytes than kMaxLeave are not kept.
void SetTerminalLeave(std::span<const uint8_t> bytes);

// RestoreTerminal gives back the saved settings when the terminal is in raw
// mode: it writes the leave bytes, then sets the settings and drops the
// typed bytes not read yet, so that none reaches the program that reads
// the terminal next (the shell). Async-signal-safe.
void RestoreTerminal();

// ClearTypedLine writes the leave bytes, when the terminal is in raw mode,
// and forgets them: what is written next starts where the typed line was,
// and RestoreTerminal does not clear it again. Async-signal-safe.
void ClearTypedLine();

// ForgetTerminal gives back the settings and forgets the terminal: later
// calls do nothing.
void ForgetTerminal();

}  // namespace mu

#endif  // INTERNAL_MU_TERMINAL_H_
