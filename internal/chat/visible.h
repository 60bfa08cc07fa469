// Visible text for a terminal: the bytes of a peer's message must not drive
// the terminal that shows them (set its title, clear the screen, move the
// cursor, overwrite the line) nor change what the line appears to say
// (reverse its direction, hide text, stack marks over other lines), so
// control and format characters are shown as text.
#ifndef INTERNAL_CHAT_VISIBLE_H_
#define INTERNAL_CHAT_VISIBLE_H_

#include <cstdint>
#include <span>

#include "internal/mu/wiped.h"

namespace chat {

// AppendVisible appends text to out as a terminal can show it:
//  - written as \xHH (two lowercase hexadecimal digits): the C0 controls
//    except tab, DEL, the C1 controls U+0080 to U+009F (each of their two
//    UTF-8 bytes), and every byte that is not part of well-formed UTF-8;
//  - written as \uHHHH, or \UHHHHHHHH above U+FFFF (lowercase digits): the
//    format characters (general category Cf, such as U+202E and the tag
//    characters U+E0000 to U+E007F), U+2028 and U+2029, and every combining
//    mark after the eighth in a row.
// Everything else, tab and backslash included, is copied as it is.
void AppendVisible(mu::WipedBytes& out, std::span<const uint8_t> text);

}  // namespace chat

#endif  // INTERNAL_CHAT_VISIBLE_H_
