#pragma once

#include <string>

namespace tundra::data_formats {

// The data formats reference made from its template (docs/data-formats.md.in): each line
// "{{keys F}}" becomes the table of the keys of the key table whose format is F ("settings",
// "camera"): for each key its name, what it takes (kind and range, as a refusal words it), its
// default and what it does; each line "{{types F}}" becomes the rows of every type of the typed
// table F (a particle initializer), one row per key of each type. The tables are those the
// compilers check their sources with, and every table with keys must be placed. `error` gets the
// first line naming a table none has, or the tables no line places; the result is then empty.
std::string generate(const std::string& template_text, std::string& error);

}  // namespace tundra::data_formats
