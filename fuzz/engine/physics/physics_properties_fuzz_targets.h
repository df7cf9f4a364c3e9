#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The bodies of the physics properties fuzzers, shared by the libFuzzer executables and by the
// test that replays their corpus. Each runs in the throwing error mode and again where the
// reporter returns; an error other than the code's own, a leak or a bad access ends the process.
// They build the process-wide allocator set if it does not exist.

// The input as a compiled resource: refused, or loaded with every section in strictly ascending
// id order and its numbers finite.
int fuzz_physics_properties(const uint8_t* data, size_t size);
// The input as a source text: what compiles must load.
int fuzz_physics_properties_compile(const uint8_t* data, size_t size);

}  // namespace tundra
