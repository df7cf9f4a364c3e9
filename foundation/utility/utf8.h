#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// Conversions between UTF-8, code points and 16-bit wide text, used where the engine meets the
// operating system's wide-character interfaces (paths, the window title, the command line).
//
// Texts end with a zero byte; wide texts with a zero unit. Malformed UTF-8 is a fatal error
// ("Archive not utf-8 encoded %s" with the remaining text). Where the reporter returns, decoding
// goes on: a bad lead byte moves on by one byte, and a sequence cut short by the terminating
// zero ends at that zero, so a loop over a text always ends there.

// Decodes the sequence at p into code_point and returns the position after it.
const char* decode_utf8(const char* p, i32& code_point);

// The length of the well-formed UTF-8 sequence that starts at p (before end): 1 for a byte below
// 0x80, 2 to 4 for a longer one; 0 when it is malformed: a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF or a sequence cut short.
u32 well_formed_utf8_length(const char* p, const char* end);

// Writes code_point as UTF-8 at out and returns the position after it (at most 4 bytes). Code
// points above 0x10FFFF are the fatal error "Cannot encode character" and write nothing.
char* encode_utf8(i32 code_point, char* out);

// The results of these two live in static buffers that the next call overwrites: 1,024 bytes
// for UTF-8 and 1,024 units for wide text. They are shared by every thread without a lock, so
// conversions happen on one thread and their result is used at once.

// Every unit becomes a code point of its own (surrogate pairs are not combined). A result
// longer than 1,022 bytes is the fatal error "b - &buffer[0] < size-1"; the text is then cut
// before the unit that did not fit. Null for null.
const char* utf8_from_wide(const char16_t* text);

// Every code point is stored cut to 16 bits. A result longer than 1,022 units is the fatal error
// "w - &buffer[0] < size-1", and the text is cut there. Null for null.
const char16_t* wide_from_utf8(const char* text);

}  // namespace tundra
