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
// The names file "strings.txt" as the runtime reads it at start-up: every whole name in it is found
// again by its 64-bit id and by its 32-bit id.
int fuzz_strings_names(const uint8_t* data, size_t size);
// A package source and the sources its references lead to, compiled as a compile run does. The
// input is the package source, then, each after a NUL byte, the sources fuzz/a.unit,
// fuzz/a.material, fuzz/a.state_machine and fuzz/a.config (a part that is absent is no file). The
// compile either stops at a fatal error or makes a package that loads, with no resource listed
// twice; the unit's own package likewise, with the unit first. Nothing is read from outside the
// source tree.
int fuzz_package_source(const uint8_t* data, size_t size);
// The journal ".switch" of a directory switch, finished as a program starting on the directory
// finishes it, in a directory that holds a staged file, settings and a link "lnk" to a folder
// outside: the journal is carried out or set aside, never fatal and never left in place, and the
// folder outside stays as it was.
int fuzz_switch_journal(const uint8_t* data, size_t size);
// A package's bundle: opened, then every listed resource read in order.
int fuzz_bundle(const uint8_t* data, size_t size);
// The "package" resource as the runtime loads it.
int fuzz_package_resource(const uint8_t* data, size_t size);

}  // namespace tundra
