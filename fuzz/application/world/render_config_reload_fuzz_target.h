#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/utility/types.h"

namespace tundra {

// The sample's render configuration changed in one value, written as compiled data over the
// running one (what a compile that let it through would leave there) and reloaded by the console
// command, in the Application with its game, started once for the process on a compiled copy of
// the sample. Properties: the reload answers (applied or refused) without a fatal report, the
// frames after it draw without one, and the sample's own configuration then reloads.
//
// The input: bytes 0 and 1 pick the value (little-endian, modulo the count of the configuration's
// numbers, quoted names, arrays and objects), byte 2 the change and byte 3 what the change takes.
// A value changes its kind (a number, a name, an array or an object in its place) or stays of
// its kind: a number 0, negative or huge, a name another name of the configuration, none or an
// unknown one, an array or object emptied, an array doubled, a bool the other bool. Even changes
// give another kind, odd ones keep it.
//
// program is the program that compiles, sources the sample's source tree.
void set_render_config_reload_sample(const std::string& program, const std::string& sources);
int fuzz_render_config_reload(const uint8_t* data, size_t size);
// The input that makes the change to the value, the first one whose text begins with `text` at
// or after the first occurrence of `after`, for corpus inputs named by what they change; a change
// to another name of the configuration takes `name`.
std::string render_config_reload_input(const std::string& after, const std::string& text, u8 change,
                                       const std::string& name = "");
// Shuts the Application down (a finding when it keeps blocks); the next input starts another.
void end_render_config_reload();

}  // namespace tundra
