/*
 * Holds the helpers for logging, stopping, process set-up and text. Dlogf, Logf and Logln stamp
 * their message through FormatLogLine and write it under log_mu; Die, Panicf and Fatalf write
 * under the same lock and then leave through Exit. Text for standard error goes through WriteAll,
 * which copes with partial writes. Sprintf and the log functions that take a format share vformat,
 * while Quote relies on utf8Rune to tell printable text from bytes it must escape.
 */
#include "internal/mu/mu.h"

#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace mu {

bool Debug = false;

namespace {

// Held for a whole WriteAll, which may need several write calls for one text. It is not recursive,
// so nothing may log while holding it.
std::mutex log_mu;

__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list ap) {
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(ap2, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, format, ap);
  if (n < 0) {
    va_end(ap2);
    return std::string();
  }
  // n leaves out the terminator: 255 characters fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, n);
  }
  std::string out(n, '\0');
  vsnprintf(out.data(), out.size() + 1, format, ap2);
  va_end(ap2);
  return out;
}

// writeLine stamps msg and writes it to standard error in one piece under the
// log's lock, so that lines of different threads never mix.
void writeLine(std::string_view msg) {
  // Formatted before the lock is taken, which keeps the locked part down to the write; lines of
  // two threads can therefore land in a different order than their stamps.
  std::string line = FormatLogLine(time(nullptr), msg);
  std::lock_guard<std::mutex> lock(log_mu);
  WriteAll(STDERR_FILENO, line);
}

// writeStop writes text to standard error while holding the log's lock, so a
// stop never cuts into a log line that another thread is writing.
void writeStop(std::string_view text) {
  std::lock_guard<std::mutex> lock(log_mu);
  WriteAll(STDERR_FILENO, text);
}

}  // namespace

// Returns false on the first error other than EINTR, when part of data may already be written.
// Empty data succeeds without a call.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FormatLogLine(long long unix_seconds, std::string_view msg) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + msg.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void Dlogf(const char* format, ...) {
  if (!Debug) {
    return;
  }
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  writeLine(msg);
}

void Die(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  if (msg.empty() || msg.back() != '\n') {
    msg.push_back('\n');
  }
  writeStop(msg);
  Exit(1);
}

void Panicf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = "panic: " + vformat(format, ap);
  va_end(ap);
  msg.push_back('\n');
  writeStop(msg);
  Exit(2);
}

void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  writeLine(msg);
}

void Logln(std::initializer_list<std::string_view> values) {
  std::string msg;
  bool first = true;
  for (std::string_view v : values) {
    if (!first) {
      msg.push_back(' ');
    }
    first = false;
    msg.append(v);
  }
  // Added whatever the last value ends with; FormatLogLine then sees it and adds no second one.
  msg.push_back('\n');
  writeLine(msg);
}

void Fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  std::string line = FormatLogLine(time(nullptr), msg);
  writeStop(line);
  Exit(1);
}

// _exit runs no atexit handlers or static destructors, so other threads never see globals torn
// down; it does not flush stdio buffers either.
void Exit(int status) { _exit(status); }

std::string SysError(int errnum) {
  // Null for a number the library does not know, which is then reported as a number: -1 gives
  // "errno -1".
  const char* d = strerrordesc_np(errnum);
  if (d == nullptr) {
    return "errno " + std::to_string(errnum);
  }
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Fills closed descriptors among 0 to 2, so that no file opened later takes such a number and
// receives log text, and then turns core dumps off.
void HardenProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // open returns the lowest free number, which is fd: the ones below it
    // are open by now.
    const int got = open("/dev/null", O_RDWR);
    if (got != fd) {
      // Standard error may be the very descriptor that failed; say what
      // can be said and stop before anything else is opened.
      const std::string msg = "cannot open /dev/null for a closed standard descriptor: " +
                              SysError(got < 0 ? errno : EBADF) + "\n";
      WriteAll(STDERR_FILENO, msg);
      _exit(1);
    }
  }
  // Zero for the hard limit as well keeps an unprivileged process from raising it again. Clearing
  // the dumpable flag covers dumps piped to a handler, where the limit is not applied.
  const rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    Die("cannot disable core dumps: %s", SysError(errno).c_str());
  }
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  return s;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); i++) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return out;
}

namespace {

// utf8Rune decodes one UTF-8 sequence at the front of s. It returns the
// number of bytes used, or 0 when the front is not a valid encoding.
size_t utf8Rune(std::string_view s, uint32_t& rune) {
  // s must not be empty; the loop in Quote guarantees that.
  const auto c = static_cast<uint8_t>(s[0]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    // min is the smallest rune that needs n bytes. It exposes overlong forms: c0 80 decodes to 0,
    // which is below 0x80.
    n = 2, rune = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, rune = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) {
    return 0;
  }
  for (size_t i = 1; i < n; i++) {
    const auto cc = static_cast<uint8_t>(s[i]);
    if ((cc & 0xc0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: c3 a9 gives 3 << 6 | 0x29, which is 0xe9.
    rune = rune << 6 | (cc & 0x3f);
  }
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    uint32_t rune = 0;
    size_t n = utf8Rune(s, rune);
    // Only one byte is escaped before decoding is tried again, so a bad sequence never swallows
    // valid text after it; ed a0 80 comes out as three escapes.
    if (n == 0) {
      out += Sprintf("\\x%02x", static_cast<uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (rune) {
      // clang-format off
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // clang-format on
      default:
        if (rune < 0x20 || rune == 0x7f) {
          out += Sprintf("\\x%02x", rune);
        } else if (rune >= 0x80 && rune < 0xa0) {
          out += Sprintf("\\u%04x", rune);
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out += "\"";
  return out;
}

}  // namespace mu
