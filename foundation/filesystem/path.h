#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

namespace tundra {

// Helpers that take path texts apart and build them. Both the slash and the backslash separate
// components when a path is taken apart; paths are always joined with a backslash (the file
// system maps it when it calls the system). Each helper writes its result into an output string
// on that string's allocator; the output may be the input it reads.
namespace path {

// a, a backslash, b; just b when a is empty and just a when b is empty. res may be a, not b.
void join(const String& p1, const String& p2, String& res);
// True when the text holds a point anywhere.
bool has_extension(const String& p);
// The text before the last separator; empty when there is none.
void directory(const String& p, String& res);
// The text after the last separator; the whole text when there is none.
void filename(const String& p, String& res);
// The text after the last point, searched over the whole text; empty when there is none.
void extension(const String& p, String& res);
// The text before the last point; the whole text when there is none.
void strip_extension(const String& p, String& res);
// strip_extension of p, a point, ext.
void change_extension(const String& p, const String& ext, String& res);
// The components from first to last. A doubled or trailing separator gives an empty component,
// a leading one none.
void split(const String& p, Vector<String>& parts);
// Appends the join of directory and each name.
void join_all(const String& directory, const Vector<String>& names, Vector<String>& out);

}  // namespace path
}  // namespace tundra
