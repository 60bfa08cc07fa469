// Standard error in tests: capturing what the process log and the stops
// write to descriptor 2, switching the debug trace on for a while, and
// reading log lines without their timestamps.
#ifndef INTERNAL_TESTUTIL_STDERR_CAPTURE_H_
#define INTERNAL_TESTUTIL_STDERR_CAPTURE_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// StderrCapture points descriptor 2 at a temporary file until Finish, which
// puts the old standard error back and returns what was written. The
// destructor finishes a capture that is still running.
class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { Finish(); }

  // Finish ends the capture and returns the text; later calls return the
  // same text.
  std::string Finish();

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// DebugOn sets mu::Debug for its lifetime and then restores the old value.
class DebugOn {
 public:
  explicit DebugOn(bool on);
  DebugOn(const DebugOn&) = delete;
  DebugOn& operator=(const DebugOn&) = delete;
  ~DebugOn();

 private:
  bool old_;
};

// kStampSize is the length of the stamp that opens every log line:
// "YYYY/MM/DD HH:MM:SS ".
constexpr size_t kStampSize = 20;

// IsStamp reports whether s begins with a log line's stamp.
bool IsStamp(std::string_view s);

// LogMessages splits log text into its lines and drops the stamp of each
// line that has one; a line without a stamp (inside a message of several
// lines) is kept whole.
std::vector<std::string> LogMessages(std::string_view text);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_STDERR_CAPTURE_H_
