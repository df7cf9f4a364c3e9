/*
 * Holds the exact text expected from the console's "help" command and its number of lines, for
 * tests to compare with or count by; a command added, removed or reworded in the console has to be
 * matched here.
 */
#pragma once

#include <string>

namespace tundra::test {

// What the console's "help" answers: every command it takes, with what it reads of its message,
// a line each.
inline const std::string CONSOLE_HELP =
    "editor     \"data\": {\"editor_type\": \"material\", ...} - Communication with editor interface\n"
    "help       Print this help text\nmemory     Print memory tree usage\n"
    "particles  \"arg\": [\"debug\"] - Communication with particles interface\n"
    "physics    \"arg\": [\"debug\" | \"debug_raycasts\" | \"scale\", scale | \"show\", parameter | \"hide\", parameter | "
    "\"connect\", host, port | \"disconnect\"] - Control physics parameters\n"
    "profiler   \"arg\": [\"start\" | \"stop\" | \"pause\" | \"unpause\"] - Control the profiler\n"
    "reload     \"arg\": [type, name] - Reload the compiled resources of the type with the name (without a name, all "
    "of the type)\n"
    "renderer   \"arg\": [\"reload_shader_lib\", library | \"reload_config\", config | \"set\", variable, value | "
    "\"settings\", variable, value | \"caps\", variable, value] - Control the renderer\n"
    "thread     Controls threading parameters\n";
// Counts the newlines in the text, not the source literals: those number 11, as three entries span
// two literals and one literal holds two entries.
inline constexpr unsigned CONSOLE_HELP_LINES = 9;

}  // namespace tundra::test
