#include "internal/mu/text.h"

#include <string.h>

#include <cstdio>

namespace mu {

std::string VSprintf(const char* format, va_list ap) {
  va_list ap1, ap2;
  va_copy(ap1, ap);
  va_copy(ap2, ap);
  char small[256];
  const int n = vsnprintf(small, sizeof small, format, ap1);
  va_end(ap1);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n));
    vsnprintf(out.data(), out.size() + 1, format, ap2);
  }
  va_end(ap2);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VSprintf(format, ap);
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

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string SysError(int errnum) {
  const char* d = strerrordesc_np(errnum);
  if (d == nullptr) {
    return "errno " + std::to_string(errnum);
  }
  return LowerFirst(d);
}

namespace {

// utf8Rune decodes one UTF-8 sequence at the front of s. It returns the
// number of bytes used, or 0 when the front is not a valid encoding.
size_t utf8Rune(std::string_view s, uint32_t& rune) {
  const auto c = static_cast<uint8_t>(s[0]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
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
