#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tundra {

// Console "command" messages over a running Application with the program's game on the compiled
// sample, as a console tool sends them: reloads of every resource type by every name of the
// sample (and names it has not), the renderer's reloads, the other commands, frames between
// them, and the compiled files of the data directory damaged (cut, flipped, emptied, removed)
// and mended again between them. Each input is a sequence of steps, one byte choosing the step
// and the next ones its arguments; the files are mended when it ends. Properties: no fatal error
// is reported, the Application never asks to end, and its allocator does not grow from input to
// input beyond what reloads leave cached.
//
// The Application runs on a copy of the data directory, made when the first input comes; sources
// is the sample's source tree, whose files name the resources.
void set_console_commands_sample(const std::string& data, const std::string& sources);
int fuzz_console_commands(const uint8_t* data, size_t size);
// Console text as a console tool sends it to the game (messages of type "script"), over an
// Application of its own with the game on the sample, its scripts within a memory limit of 64 MiB:
// the input is the texts of one message after the other, separated by NUL bytes, with a frame
// after each and thirty frames after the last, so that the callbacks they install or replace
// (contacts, triggers, rays, overlaps, animation markers, the game's render) are called.
// Properties: no fatal error is reported, the Application never asks to end, and everything
// comes back when it goes. The sample is the one set_console_commands_sample gives.
int fuzz_console_script(const uint8_t* data, size_t size);
// Shuts the Application down and checks that everything came back (the fuzzer never does: its
// inputs run until the process ends).
void end_console_commands();

}  // namespace tundra
