/*
 * Joins a step's context with the system's description of its error number.
 */
#include "internal/mu/error.h"

#include "internal/mu/text.h"

namespace mu {

Error SysErr(const std::string& context, int err) {
  return Error::New(context + ": " + SysError(err));
}

}  // namespace mu
