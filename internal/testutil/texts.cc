/*
 * Spells out owner names and fills in patterns for the texts that tests expect.
 */
#include "internal/testutil/texts.h"

#include <pwd.h>

namespace testutil {

std::string Owner(uid_t uid) {
  const struct passwd* pw = getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  return pw != nullptr ? std::string(pw->pw_name) + " (" + id + ")" : id;
}

std::string FillIn(std::string pattern, const std::string& s) {
  for (size_t i = pattern.find("{}"); i != std::string::npos; i = pattern.find("{}", i)) {
    pattern.replace(i, 2, s);
    // Going on past the inserted text keeps a {} inside s from being replaced again, without end.
    i += s.size();
  }
  return pattern;
}

}  // namespace testutil
