#pragma once

#include "foundation/collection/vector.h"
#include "foundation/config/dynamic_config_value.h"

namespace tundra {

// Strict JSON, the format of the console connection: one message a line.
//
// Reading: one value from [begin, end) (no NUL needed) into out, on out's allocator. Leading
// whitespace is skipped; whatever follows the first complete value is ignored. A number without
// an exponent whose fraction is absent or zero reads as an integer (3.0 is 3); other numbers are
// floats. Strings take every byte but the quote and the backslash unchanged; \u escapes become
// UTF-8, \u0000 adds nothing, surrogate halves are not paired. Of two members with the same key
// the later wins. Errors are fatal (see ConfigTextReader); arrays and objects may nest
// CONFIG_NESTING_LIMIT deep.
void parse_json(const char* begin, const char* end, DynamicConfigValue& out);

// parse_json for text from outside the process, whose faults the process lives with: a failure
// is not reported but returns false, with the text the report would have had in error (cut to
// error_size, NUL-ended). Arrays and objects nesting deeper than
// nesting_limit (at most CONFIG_NESTING_LIMIT) fail too. out keeps what was read before a failure.
bool try_parse_json(const char* begin, const char* end, DynamicConfigValue& out, u32 nesting_limit, char* error,
                    u32 error_size);

// Appends the text of value to out (no NUL). The compact form is one line: members as
// `"key" : value` separated by ", " after a space, line feeds and carriage returns in strings
// escaped. The pretty form puts each member and element on its own line indented by tabs and
// writes line breaks in strings raw. Only the quote and the backslash are escaped otherwise.
// Floats are written with six decimals in full (never with an exponent); a NaN or an infinity,
// which no JSON reader accepts, is written as null. Data values are written as strings over their
// bytes and so read back as strings.
void write_json(const DynamicConfigValue& value, Vector<char>& out, bool compact);

}  // namespace tundra
