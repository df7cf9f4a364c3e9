#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The bodies of the asset-import fuzzers, shared by the libFuzzer executables and by the test that
// replays their corpus. Each reads the input in the throwing error mode and again in the mode
// where the reporter returns: a fatal error other than the reader's own, a leak, a bad access or
// records that contradict themselves end the process.

// The input as an XML text: a tree that reads has parent links and sorted attributes, and a
// parse refused where the reporter returns is not ok.
int fuzz_xml_reader(const uint8_t* data, size_t size);
// The input as a COLLADA document: every geometry's streams hold whole vertices of 1 to 4
// components, every primitive's indices cover its triangles, every influence names a joint of its
// skin and every channel holds one key's values per time.
int fuzz_collada_reader(const uint8_t* data, size_t size);

}  // namespace tundra
