// The system-call allow-list of a connected party. Once the connection is
// open and the conversation has looked at its descriptors, the process
// needs only to read, write and poll the descriptors it holds, send,
// receive and shut down on its socket, manage memory, read the clock and
// draw random bytes. Confine installs a seccomp filter that lets exactly
// those calls through, so that a fault in the code that parses what the
// peer sends, if it were ever exploited, could not open a file, start a
// program or reach the network. Any other call ends the process with a
// line that names it and status 2: a call that the list forgot is reported,
// never turned into a puzzling error.
#ifndef INTERNAL_SANDBOX_SANDBOX_H_
#define INTERNAL_SANDBOX_SANDBOX_H_

#include "internal/mu/error.h"

namespace sandbox {

// Outcome tells what Confine did.
enum class Outcome {
  kConfined,     // no new privileges, and the filter is in place
  kUnsupported,  // the kernel has no seccomp: the process runs unconfined
  kDisabled,     // this build leaves the filter off (sanitizer builds)
};

// Confine sets no-new-privileges and installs the filter for this process
// and the threads it starts later. terminal_fd, when not -1, is the
// terminal of a line editor: the filter then also lets through, on that
// descriptor only, the requests that set raw mode again (TCSETS), give the
// settings back (TCSETSF), read the size (TIOCGWINSZ) and the foreground
// process group (TIOCGPGRP), and the setting of the SIGTSTP handler that
// stops the process on Ctrl-Z. A call outside the list writes
// "PROGRAM: the system-call filter refused NAME (NUMBER); please report
// this" to standard error and ends the process with status 2. Everything
// that opens or looks at a file must be done before: keys loaded, the
// crypto library initialised and seeded, the local time zone loaded
// (Prepare), the kind of each descriptor known. It
// returns the failure to set either up, with the kernel's reason; the
// process must not go on then.
mu::Result<Outcome> Confine(const char* program, int terminal_fd = -1);

// Prepare does, before Confine, what would otherwise open files later: it
// loads the local time zone for log timestamps.
void Prepare();

}  // namespace sandbox

#endif  // INTERNAL_SANDBOX_SANDBOX_H_
