#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The bodies of the configuration fuzzers, shared by the libFuzzer executables and by the test
// that replays their corpus. Each reads the input in the throwing error mode and again in the
// mode where the reporter returns; an error other than the reader's own, a leak or a bad
// access ends the process. They build the process-wide allocator set if it does not exist.

// Strict JSON; what reads is written in both forms and must read back.
int fuzz_json_reader(const uint8_t* data, size_t size);
// Simplified JSON; what reads is written and must read back equal (floats aside), copies must
// equal it, and its const config, where it builds, must pass the check and read the same.
int fuzz_simplified_json_reader(const uint8_t* data, size_t size);
// The input as a const-config blob: the check, then every view of a blob that passed it.
int fuzz_const_config_reader(const uint8_t* data, size_t size);

}  // namespace tundra
