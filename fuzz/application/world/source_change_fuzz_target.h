#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/utility/types.h"

namespace tundra {

// One value of one source of the sample changed, compiled by the program, and, when the compile
// accepts it, run: the program's Application with its game starts on the compiled data, spawns
// and destroys every unit of the sample in a world of its own, reloads the resources made from
// the changed source, runs a few frames and shuts down. Properties: the compile either accepts
// the change or refuses it with its own failure (no crash, no sanitizer report); what it accepts
// runs without a fatal report, the Application never asks to end, and its allocator is empty
// when it has gone. The source is put back after each input; the next compile brings its
// resources back too (compiles are incremental, on a copy of the sample kept for the process).
//
// The input: byte 0 picks the source (the sample's descriptions and scenes, in name order), bytes
// 1 and 2 the value in it (little-endian, modulo the count of its values), byte 3 the change and
// byte 4 what the change takes. The values of a description are its numbers, its quoted names
// and its arrays; numbers become 0, negative, tiny or huge, names another name of the same
// source or of the sample, a shader of the library, an unknown one or none, and arrays are
// emptied or doubled. The values of a scene are its float arrays, flattened along one axis (every
// third number 0), and its nodes, removed.
//
// program is the program that compiles, sources the sample's source tree. The copy is made and
// compiled when the first input comes, a short one too.
void set_source_change_sample(const std::string& program, const std::string& sources);
int fuzz_source_change(const uint8_t* data, size_t size);
// The input that makes the change to the source (a path below the sample's sources), for corpus
// inputs named by what they change.
std::string source_change_input(const std::string& file, u16 value, u8 change, u8 arg);

}  // namespace tundra
