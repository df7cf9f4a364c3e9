#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class Allocator;
class DataCompileParams;
class InputArchive;
struct CompileOutput;

// The "config" resource: the const-config blob of a simplified-JSON source, offsets from the blob
// start in place of pointers, so that the runtime reads it where it lies. No version word and no
// other header; its size is the stream's size.
namespace config_resource {

void compile(DataCompileParams& params, CompileOutput& out);
// The runtime type's callbacks (ResourceTypeCallbacks, registered with no user data).
// load reads the whole stream into a block of allocator and checks it (fatal when it is no
// blob); returns the blob, whose root is a ConstConfigValue. Runs on the loader thread.
void* load(void* user_data, const IdString64* name, InputArchive& in, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace config_resource
}  // namespace tundra
