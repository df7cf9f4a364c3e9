#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class Allocator;
class DataCompileParams;
class InputArchive;
struct CompileOutput;

// Compiled scripts: resources of type "lua", a u32 total size (this word included), a u32
// checksum of the bytecode (MurmurHash2 of the chunk's bytes, initial value 0), then one bytecode
// chunk of this runtime's build (its header: 1B 4C 4A, version 2, the two-slot frame flag), with
// its debug information unless the compile strips it. The chunk records the source name "@" and
// the script's source path. The runtime's bytecode loader trusts what it is given: a chunk is
// loaded only when its checksum holds.
namespace lua_resource {

// Raised with each change of the runtime that writes the chunks, so that data compiled by another
// runtime is compiled again rather than loaded by this one.
constexpr i32 VERSION = 6;
// The size word and the checksum before the chunk.
constexpr u32 HEADER_SIZE = 8;

// The resource is whole (its size word says its byte count), its chunk matches its checksum and
// has the header of a chunk this runtime loads.
bool valid(const void* bytes, u64 size);

// The resource compiled from Lua source: a block of `allocator` (alignment 4) of `size` bytes.
// A syntax error is fatal with Lua's message, which names the file.
void* compile_source(Allocator& allocator, const char* source, u32 source_size, const char* source_path,
                     bool keep_debug_information, u32& size);

// The compile callback of "lua" sources.
void compile(DataCompileParams& params, CompileOutput& out);

// The runtime type's load: the bytes as compiled, once they pass `valid`; fatal otherwise, naming
// the resource and saying whether it is of another build or damaged.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace lua_resource
}  // namespace tundra
