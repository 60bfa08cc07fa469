/*
 * Redirects descriptor 2 to a temporary file and reads it back, and takes log text apart into
 * messages. The swap is made on the descriptor, so writes that bypass stdio are caught too.
 */
#include "internal/testutil/stderr_capture.h"

#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include "internal/mu/log.h"

namespace testutil {

StderrCapture::StderrCapture() {
  // Text still buffered belongs to the old standard error and must go out before the switch.
  fflush(stderr);
  file_ = tmpfile();
  saved_ = dup(STDERR_FILENO);
  if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDERR_FILENO) < 0) {
    ADD_FAILURE() << "cannot redirect standard error";
  }
}

std::string StderrCapture::Finish() {
  if (file_ == nullptr) {
    return text_;
  }
  // The flush comes while descriptor 2 still points at the file, or buffered text would miss the
  // capture.
  fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  // pread, so that the file offset the redirected writes moved is of no
  // concern.
  char buf[4096];
  off_t off = 0;
  for (;;) {
    const ssize_t n = pread(fileno(file_), buf, sizeof buf, off);
    if (n <= 0) {
      break;
    }
    text_.append(buf, static_cast<size_t>(n));
    off += n;
  }
  // Closing deletes the temporary file; the null pointer tells later calls, the destructor's among
  // them, that text_ is complete.
  fclose(file_);
  file_ = nullptr;
  return text_;
}

DebugOn::DebugOn(bool on) : old_(mu::Debug) { mu::Debug = on; }

DebugOn::~DebugOn() { mu::Debug = old_; }

bool IsStamp(std::string_view s) {
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  static_assert(sizeof kShape - 1 == kStampSize);
  if (s.size() < kStampSize) {
    return false;
  }
  for (size_t i = 0; i < kStampSize; i++) {
    const bool ok =
        kShape[i] == 'd' ? isdigit(static_cast<unsigned char>(s[i])) != 0 : s[i] == kShape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> LogMessages(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest is the last line; after a final newline no empty line is
    // added.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (IsStamp(line)) {
      line.remove_prefix(kStampSize);
    }
    out.emplace_back(line);
  }
  return out;
}

}  // namespace testutil
