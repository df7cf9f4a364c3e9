#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The bodies of the byte-stream fuzzers, shared by the libFuzzer executables and by the test that
// replays their corpus. Each reads the input in the throwing error mode and again in the mode
// where the reporter returns; an error other than the readers' own, a leak, a hang or a bad
// access ends the process.

// The input as a compressed stream (u64 count, zlib stream), read to its end in pieces of
// changing size.
int fuzz_compressed_input(const uint8_t* data, size_t size);
// The input as an archive: string vectors, vectors of numbers, of vectors and of records with
// ids, a pointer index and a sub-archive whose range the input gives.
int fuzz_archive_readers(const uint8_t* data, size_t size);

}  // namespace tundra
