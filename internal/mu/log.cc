#include "internal/mu/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "internal/mu/process.h"
#include "internal/mu/text.h"

namespace mu {

bool Debug = false;

namespace {

// The log's lock: a line, or the text of a stop, reaches standard error
// whole even when tests log from several threads.
std::mutex log_mu;
void (*log_writer)(std::string_view) = nullptr;  // guarded by log_mu

void writeStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(log_mu);
  if (log_writer != nullptr) {
    log_writer(text);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

// The panic hook and its argument, under their own lock: a panic may come
// while the log's lock is held.
std::mutex hook_mu;
void (*panic_hook)(void*) = nullptr;
void* panic_arg = nullptr;

// takePanicHook removes the hook and returns it, so that it runs only once.
std::pair<void (*)(void*), void*> takePanicHook() {
  std::lock_guard<std::mutex> lock(hook_mu);
  auto taken = std::make_pair(panic_hook, panic_arg);
  panic_hook = nullptr;
  panic_arg = nullptr;
  return taken;
}

// How a message leaves: a log line, or the text of one of the stops.
enum class Kind { kLine, kDie, kPanic };

// emit formats one message and writes it to standard error as its kind
// asks. It is the one place that takes the arguments of every logging and
// stopping function.
__attribute__((format(printf, 2, 0))) void emit(Kind kind, const char* format, va_list ap) {
  std::string msg = VSprintf(format, ap);
  switch (kind) {
    case Kind::kLine:
      msg = FormatLogLine(time(nullptr), msg);
      break;
    case Kind::kDie:
      if (msg.empty() || msg.back() != '\n') {
        msg.push_back('\n');
      }
      break;
    case Kind::kPanic:
      msg = "panic: " + msg + "\n";
      break;
  }
  writeStderr(msg);
}

}  // namespace

void SetLogWriter(void (*writer)(std::string_view text)) {
  std::lock_guard<std::mutex> lock(log_mu);
  log_writer = writer;
}

std::string FormatLogLine(long long unix_seconds, std::string_view msg) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[64];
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
  emit(Kind::kLine, format, ap);
  va_end(ap);
}

void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(Kind::kLine, format, ap);
  va_end(ap);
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
  msg.push_back('\n');
  writeStderr(FormatLogLine(time(nullptr), msg));
}

void Fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(Kind::kLine, format, ap);
  va_end(ap);
  Exit(1);
}

void Die(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(Kind::kDie, format, ap);
  va_end(ap);
  Exit(1);
}

void SetPanicHook(void (*hook)(void*), void* arg) {
  std::lock_guard<std::mutex> lock(hook_mu);
  panic_hook = hook;
  panic_arg = hook != nullptr ? arg : nullptr;
}

void ClearPanicHook(void* arg) {
  std::lock_guard<std::mutex> lock(hook_mu);
  if (panic_arg == arg) {
    panic_hook = nullptr;
    panic_arg = nullptr;
  }
}

void Panicf(const char* format, ...) {
  if (auto [hook, arg] = takePanicHook(); hook != nullptr) {
    hook(arg);
  }
  va_list ap;
  va_start(ap, format);
  emit(Kind::kPanic, format, ap);
  va_end(ap);
  Exit(2);
}

}  // namespace mu
