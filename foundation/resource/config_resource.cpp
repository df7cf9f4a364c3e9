/*
 * Turns a simplified-JSON source into a const-config blob at compile time, and at run time reads
 * that blob into one block, verifies it and later frees it. The functions share no state: the
 * block load returns is the one unload must get, with the same allocator.
 */
#include "foundation/resource/config_resource.h"

#include <cstring>

#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {
namespace config_resource {

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* text = params.read(&size);
  // A NUL byte has no place in a text source: it would silently cut a text short.
  if (memchr(text, 0, size) != nullptr)
    XERROR("Source holds a NUL byte: '%s'", params.source_path().c_str());
  DynamicConfigValue root(params.allocator());
  const SourceName named(params.source_path(), root);
  parse_simplified_json(text, text + size, root);
  // The blob is not among the buffers params frees: DataCompiler::compile_file deallocates
  // out.data once it is staged.
  out.data = make_const_config(root, out.size, params.allocator());
}

void* load(void*, const IdString64* name, InputArchive& in, Allocator& allocator, void*) {
  const u32 size = u32(in.size());
  // An empty stream asks for one byte, not zero; verify still sees size 0 and decides.
  void* blob = allocator.allocate(size > 0 ? size : 1, 4);
  in.read(blob, size);
  if (!const_config::verify(blob, size)) {
    allocator.deallocate(blob);
    XERROR("Corrupt config %s", name->report_name());
    return nullptr;
  }
  return blob;
}

void unload(void*, void* resource, Allocator& allocator, void*) { allocator.deallocate(resource); }

}  // namespace config_resource
}  // namespace tundra
