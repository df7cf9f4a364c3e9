#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The bodies of the fuzzers of the compiled data's files, shared by the libFuzzer executables and
// by the test that replays their corpus. Each reads the input in the throwing error mode and
// again in the mode where the reporter returns; an error other than the reader's own, a leak, a
// hang or a bad access ends the process. Readers that take a directory get the input as the
// file's contents in a directory of the process's own. They build the process-wide allocator set
// if it does not exist.

// The index "exploded_database.db": read, then every resource it lists looked up.
int fuzz_exploded_database_index(const uint8_t* data, size_t size);
// The builder data "exploded_database_builder.data": loaded (or ignored with a warning) by a
// builder of the data directory, which then names the state it loaded.
int fuzz_builder_data(const uint8_t* data, size_t size);
// The compile versions file: loaded (or ignored with a warning) by a data compiler.
int fuzz_versions_file(const uint8_t* data, size_t size);
// The names file "strings.txt": loaded by the names repository, which then records a name and
// saves.
int fuzz_strings_file(const uint8_t* data, size_t size);
// A package's bundle: opened, then every listed resource read in order.
int fuzz_bundle(const uint8_t* data, size_t size);
// The "package" resource as the runtime loads it.
int fuzz_package_resource(const uint8_t* data, size_t size);

}  // namespace tundra
