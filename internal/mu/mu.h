// Diagnostics shared by the whole program: the process log (timestamped lines
// on standard error, each written whole), the debug trace switched by
// -verbose, and the three ways of stopping: Die, Panicf and the fatal log line.
#ifndef INTERNAL_MU_MU_H_
#define INTERNAL_MU_MU_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace mu {

// Debug switches the debug trace on. It is set while the command line is
// parsed, before any other thread starts, and only read afterwards.
extern bool Debug;

// Dlogf writes one debug line to the process log when Debug is true; it tests
// Debug before it formats anything. The line ends with exactly one newline.
void Dlogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Die writes the formatted message and a newline (unless it already ends with
// one) to standard error without a timestamp, then exits with status 1.
[[noreturn]] void Die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Panicf is the internal failure stop: it writes the formatted message on a
// line of its own to standard error and exits with status 2.
[[noreturn]] void Panicf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logf writes one log line in format form: a newline is added unless the
// formatted text already ends with one.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logln writes one log line in value form: the values joined by single
// spaces, then a newline.
void Logln(std::initializer_list<std::string_view> values);

// Fatalf writes one log line in format form and exits with status 1.
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Exit ends the process at once with the given status, without running
// destructors or waiting for other threads.
[[noreturn]] void Exit(int status);

// Sprintf formats into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hex returns b as lowercase hexadecimal, two digits a byte.
std::string Hex(std::span<const uint8_t> b);

// Quote returns s between double quotes with backslash escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// WriteAll writes all of data to fd, retrying short and interrupted writes.
// It returns false when a write fails.
bool WriteAll(int fd, std::string_view data);

// SysError is the system's description of the error number errnum, with its
// first letter in lowercase, as it follows a call name in an error text
// ("read /dev/stdin: bad file descriptor"). It does not depend on the locale.
std::string SysError(int errnum);

// HardenProcess prepares a process that holds keys, first thing in main:
// each of the standard descriptors 0, 1 and 2 that is closed is opened on
// /dev/null, so that no file or socket opened later takes its number and
// receives what is meant for standard output or error; and the process can
// neither dump core nor be inspected by other processes of its user, so its
// keys never land in a core file. A failure stops the process with status 1.
void HardenProcess();

// FormatLogLine builds a log line: the local time as "YYYY/MM/DD HH:MM:SS ",
// the message, and a newline unless the message ends with one.
std::string FormatLogLine(long long unix_seconds, std::string_view msg);

}  // namespace mu

#endif  // INTERNAL_MU_MU_H_
