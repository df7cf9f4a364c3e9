#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sequences of calls into every module the scripts see, chosen by the input: the same driver as
// the call-sequence test of the normal build (call_sequence.lua), over the Application on the
// sample compiled by the program itself. Each input gets a fresh script environment (its memory
// limit of 64 MiB in bytes as the global `memory_limit`, for allocations sized near it) and world;
// what the input made (worlds, packages) goes when it ends, so inputs stay independent.
//
// The input is read as little-endian u16 values, one per choice the driver makes (the value
// modulo the number of choices); the steps run until the input is used up. Properties: no fatal
// error reaches a script and none is logged, the Lua stack is balanced after every step, the
// script environment's allocator is empty after every input, and the Application's allocator
// does not grow from input to input (beyond what the resources and caches an input may leave
// behind take).
namespace tundra {

// data is the compiled sample's data directory, which the Application runs on a copy of, made
// when the first input comes; script is the driver; reference, when given, is the Lua reference
// (docs/lua-api.md), whose text the driver gets as the global `reference` to read each function's
// arguments from.
void set_call_sequence_sample(const std::string& data, const std::string& script, const std::string& reference = "");
int fuzz_call_sequence(const uint8_t* data, size_t size);

}  // namespace tundra
