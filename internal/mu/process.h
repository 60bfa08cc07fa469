// Set-up and end of a process that holds keys, and whole writes to a
// descriptor.
#ifndef INTERNAL_MU_PROCESS_H_
#define INTERNAL_MU_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mu {

// SetUpProcess prepares a process that holds keys, first thing in main:
// each of the standard descriptors 0, 1 and 2 that is closed is opened on
// /dev/null, so that no file or socket opened later takes its number and
// receives what is meant for standard output or error; the process can
// neither dump core nor be inspected by other processes of its user, so its
// keys never land in a core file; a write to a closed pipe or connection
// is a failed write, not a signal that kills the process; and whatever the
// parent left, SIGABRT has its default action and neither SIGSYS nor
// SIGABRT is blocked, so that a refused system call and an internal failure
// are reported as they should be. A failure stops the process with status 1.
void SetUpProcess();

// CloseInherited closes every descriptor above 2, as a process that is about
// to be confined does once it has read what the command line named: a
// descriptor that the parent leaked (a log opened for writing, a socket to a
// local daemon) must not be open to code that took over the process. A
// failure stops the process with status 1.
void CloseInherited();

// Exit ends the process at once with the given status, without running
// destructors; a terminal that the process switched to raw mode is given
// back first (RestoreTerminal).
[[noreturn]] void Exit(int status);

// DescriptorName is how error texts name descriptor fd: "/dev/stdin",
// "/dev/stdout" and "/dev/stderr" for 0, 1 and 2, "/dev/fd/N" for others.
std::string DescriptorName(int fd);

// WriteSome writes b to fd, retrying interrupted and short writes, for as
// long as fd takes it. It returns the number of bytes written and sets *err
// to 0 when all were written, to EAGAIN when fd does not wait and is full,
// or to the error number of the failed write.
size_t WriteSome(int fd, std::span<const uint8_t> b, int* err);

// WriteAll writes all of data to fd; on a descriptor that does not wait, it
// waits until fd takes more. It returns false when a write fails.
bool WriteAll(int fd, std::string_view data);

}  // namespace mu

#endif  // INTERNAL_MU_PROCESS_H_
