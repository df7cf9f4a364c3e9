#pragma once

#include "foundation/config/key_table.h"
#include "foundation/resource/data_compiler.h"

namespace tundra::settings_keys {

// Every key of a settings file (settings.ini, or the file "-ini" names): its kind, its range, its
// default and its meaning. The compile checks each settings source against it and the program
// checks the file it starts with the same way, so a value it cannot use ends neither the compile's
// nor the program's run unreported, and a misspelt key is warned about.
const key_table::Table& table();

// The least and largest window width or height.
constexpr i32 MAX_SCREEN_SIZE = 16384;

// The compile of a settings source: checked against the table, then copied as it is.
void compile(DataCompileParams& params, CompileOutput& out);

}  // namespace tundra::settings_keys
