// Text helpers for messages: printf-style formatting into a string, bytes as
// hexadecimal, quoted text, a message's first letter in lowercase and the
// system's description of an error number.
#ifndef INTERNAL_MU_TEXT_H_
#define INTERNAL_MU_TEXT_H_

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mu {

// Sprintf formats into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// VSprintf is Sprintf over a va_list, which it leaves as it found it.
std::string VSprintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// kHexDigits are the lowercase hexadecimal digits, in order.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Hex returns b as lowercase hexadecimal, two digits a byte.
std::string Hex(std::span<const uint8_t> b);

// AppendHexEscape appends b to out as \x and two lowercase hexadecimal
// digits: how quoted and escaped text show a byte that is not part of a
// character, or a control character. Out is a std::string or a byte vector.
template <typename Out>
void AppendHexEscape(Out& out, uint8_t b) {
  const char e[4] = {'\\', 'x', kHexDigits[b >> 4], kHexDigits[b & 15]};
  out.insert(out.end(), e, e + 4);
}

// Quote returns s between double quotes with backslash escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// LowerFirst returns s with its first letter in lowercase when it is an
// ASCII capital, as a system or resolver message reads when it follows the
// step in an error text ("Name or service not known" becomes "name or
// service not known").
std::string LowerFirst(std::string s);

// SysError is the system's description of the error number errnum, with its
// first letter in lowercase, as it follows a call name in an error text
// ("read /dev/stdin: bad file descriptor"). It does not depend on the locale.
std::string SysError(int errnum);

}  // namespace mu

#endif  // INTERNAL_MU_TEXT_H_
