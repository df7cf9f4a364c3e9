#pragma once

#include "foundation/collection/string_stream.h"
#include "foundation/config/dynamic_config_value.h"

namespace tundra {

// Simplified JSON, the format of every hand-written file: the root is an object without braces,
// keys need no quotes, an equals sign (and nothing else) separates a key from its value, commas
// are optional, // and /* */ comments are allowed, and texts may stand between triple quotes
// ("""...""", taken byte for byte).
//
// Reading: the whole of [begin, end) (no NUL needed) as the members of a root object; out becomes
// an object on its own allocator (an empty text gives an empty object). An unquoted key runs up to
// the first space, tab, line feed or equals sign. Numbers, quoted strings and repeated keys follow
// the strict reader (see json.h). Errors are fatal (see ConfigTextReader); arrays and objects,
// the root included, may nest CONFIG_NESTING_LIMIT deep.
void parse_simplified_json(const char* begin, const char* end, DynamicConfigValue& out);

// Writes an object (fatal "is_object()" otherwise) as simplified JSON: a line feed, then each
// member as `key = value` on its own line, and a final line feed; nested arrays and objects put
// each element or member on its own line indented by tabs. Keys go out bare, unless the reader
// would not take them back that way (an empty key, or one holding a space, tab, line feed or
// equals sign, or starting with a character that ends or separates members): those are quoted.
// Strings are quoted with the quote and the backslash escaped and line breaks raw. Floats have
// six significant digits; a NaN or an infinity is written as null.
void write_simplified_json(const DynamicConfigValue& root, StringStream& out);
// The same text appended to a byte vector (not terminated).
void write_simplified_json(const DynamicConfigValue& root, Vector<char>& out);

}  // namespace tundra
