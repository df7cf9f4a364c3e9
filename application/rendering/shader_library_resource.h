#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class Allocator;
class DataCompileParams;
class InputArchive;
struct CompileOutput;

// The "shader_library" resource: a compiled shader library (engine/renderer/shader_library_io.h
// gives its stored form), compiled from "shaders" sources.
namespace shader_library_resource {

constexpr i32 VERSION = 12;

// The compiler of "shaders" sources; it also writes the editor metadata next to the source.
void compile(DataCompileParams& params, CompileOutput& out);

// The runtime type's callbacks (registered without user data). load reads the library onto the
// package's allocator on the loader thread; damaged data is fatal, and where the reporter returns
// the result is null. unload gives everything back to the same allocator; null is ignored.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace shader_library_resource
}  // namespace tundra
