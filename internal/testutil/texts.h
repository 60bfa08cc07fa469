// Helpers for tests that spell out the program's texts in full: how a
// warning or an error names a user, and patterns in which {} stands for a
// path that only the test run knows.
#ifndef INTERNAL_TESTUTIL_TEXTS_H_
#define INTERNAL_TESTUTIL_TEXTS_H_

#include <sys/types.h>

#include <string>

namespace testutil {

// Owner is how a warning or an error names the owner uid: "name (uid N)",
// or "uid N" for a user that the user database does not know.
std::string Owner(uid_t uid);

// FillIn returns pattern with every {} in it replaced by s.
std::string FillIn(std::string pattern, const std::string& s);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_TEXTS_H_
