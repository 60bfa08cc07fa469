#include "internal/mu/text.h"

#include <string.h>

#include <cstdio>

#include "internal/mu/utf8.h"

namespace mu {

std::string VSprintf(const char* format, va_list ap) {
  va_list ap1, ap2;
  // vsnprintf consumes its list, so each of the two possible passes needs its own copy.
  va_copy(ap1, ap);
  va_copy(ap2, ap);
  char small[256];
  const int n = vsnprintf(small, sizeof small, format, ap1);
  va_end(ap1);
  std::string out;
  // n leaves out the final NUL: 255 characters fit in small, 256 need the second pass. A negative
  // n, a formatting error, gives an empty string.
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
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); i++) {
    out[2 * i] = kHexDigits[b[i] >> 4];
    out[2 * i + 1] = kHexDigits[b[i] & 0xf];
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

std::string Quote(std::string_view s) {
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  std::string out = "\"";
  size_t i = 0;
  while (i < b.size()) {
    const Rune r = DecodeRune(b.subspan(i));
    // Size 0 marks a byte that does not decode; stepping over just that one keeps the loop moving.
    if (r.size == 0) {
      AppendHexEscape(out, b[i]);
      i++;
      continue;
    }
    switch (r.code) {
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
        if (r.code < 0x20 || r.code == 0x7f) {
          AppendHexEscape(out, static_cast<uint8_t>(r.code));
        } else if (r.code >= 0x80 && r.code < 0xa0) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(r.code));
        } else {
          out.append(s.substr(i, r.size));
        }
    }
    i += r.size;
  }
  out += "\"";
  return out;
}

}  // namespace mu
