// Errors as values: Error is the failure of an operation or success, and
// Result<T> a value together with an Error, in the manner of Go's (value,
// err) returns. The whole program reports failures this way; only the
// commands turn an error into a stop and an exit status.
#ifndef INTERNAL_MU_ERROR_H_
#define INTERNAL_MU_ERROR_H_

#include <string>
#include <utility>

namespace mu {

// Error is the failure of an operation, or success when ok(). Its text reaches
// the user unchanged, so it carries no kind and no prefix.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error New(std::string text) { return Error(std::move(text)); }
  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  bool failed_ = false;
  std::string text_;
};

// SysErr returns the failure of a step that the system refused with the
// error number err: its text is context, ": " and the system's description
// of err (SysError in text.h), as in "open secret.key: no such file or
// directory". context names the step and what it worked on, and whatever
// a caller puts before them.
Error SysErr(const std::string& context, int err);

// Result is a value and an error; when the error is set, value is empty:
// the value-initialised T, as in `return {{}, err};`. An enum whose zeroth
// value would pass for a success starts with one that means failed.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace mu

#endif  // INTERNAL_MU_ERROR_H_
