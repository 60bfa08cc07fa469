// The process log and the ways of stopping: timestamped lines on standard
// error, each written whole; the debug trace switched by -verbose; Die,
// Panicf and the fatal log line.
#ifndef INTERNAL_MU_LOG_H_
#define INTERNAL_MU_LOG_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace mu {

// Debug switches the debug trace on. It is set while the command line is
// parsed and only read afterwards.
extern bool Debug;

// Dlogf writes one debug line to the process log when Debug is true; it tests
// Debug before it formats anything. The line ends with exactly one newline.
void Dlogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logf writes one log line in format form: a newline is added unless the
// formatted text already ends with one.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logln writes one log line in value form: the values joined by single
// spaces, then a newline.
void Logln(std::initializer_list<std::string_view> values);

// Fatalf writes one log line in format form and exits with status 1.
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Die writes the formatted message and a newline (unless it already ends with
// one) to standard error without a timestamp, then exits with status 1.
[[noreturn]] void Die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Panicf is the internal failure stop: it writes the formatted message on a
// line of its own to standard error and exits with status 2. The hook set by
// SetPanicHook, if any, runs first.
[[noreturn]] void Panicf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// SetPanicHook gives Panicf a last task before the process stops: writing
// out what it must not lose, such as received messages that were decrypted
// but not shown yet. The hook runs at most once (a panic inside it stops the
// process without it), on the thread that panicked, after a failure inside
// the crypto library or the system: it must not allocate or take locks.
// A null hook removes it; ClearPanicHook(arg) removes it only while it is
// still the one set for arg.
void SetPanicHook(void (*hook)(void*), void* arg);
void ClearPanicHook(void* arg);

// SetLogWriter makes writer the way that every log line and the text of
// every stop reach standard error, whole and one at a time; nullptr writes
// them to standard error as they are. A terminal's line editor draws them
// above the line being typed this way.
void SetLogWriter(void (*writer)(std::string_view text));

// FormatLogLine builds a log line: the local time as "YYYY/MM/DD HH:MM:SS ",
// the message, and a newline unless the message ends with one.
std::string FormatLogLine(long long unix_seconds, std::string_view msg);

}  // namespace mu

#endif  // INTERNAL_MU_LOG_H_
