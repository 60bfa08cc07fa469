// A small JSON reader for test data such as the known-answer vectors:
// objects, arrays, strings, booleans, null, and numbers kept as written.
#ifndef INTERNAL_TESTUTIL_JSON_H_
#define INTERNAL_TESTUTIL_JSON_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mu/error.h"

namespace testutil {

// Json is one parsed value. Only the members of its kind are set.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number's text as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> fields;  // in document order

  // Find returns the member named key of an object, or nullptr.
  const Json* Find(std::string_view key) const;
  // operator[] returns the member named key of an object; a missing member
  // fails the calling test and gives null.
  const Json& operator[](std::string_view key) const;
};

// ParseJson parses a whole document: one value with optional white space
// around it. It returns the value, or an error that names the byte offset
// where the document stopped making sense.
mu::Result<Json> ParseJson(std::string_view in);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_JSON_H_
