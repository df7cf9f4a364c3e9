#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The body of the console fuzzer, shared by the libFuzzer executable and by the test that replays
// its corpus. It builds the process-wide allocator set if it does not exist.

// Inbound console traffic from a client: the first two bytes choose the size of each receive and
// the line-length limit, the rest is the byte stream, taken in line by line as receives come in.
// Whatever the bytes, no fatal error may be raised; every complete line must give one message or
// one warning, the messages must be what the lines read as on their own, and every message must
// reach exactly one receiver. A leak or a bad access ends the process.
int fuzz_console_lines(const uint8_t* data, size_t size);

}  // namespace tundra
