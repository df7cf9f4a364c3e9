#include "application/rendering/shader_library_resource.h"

#include "application/rendering/shader_compiler/library_compiler.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/memory/allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {
namespace shader_library_resource {

void compile(DataCompileParams& params, CompileOutput& out) {
  Allocator& a = params.allocator();
  // The compiler goes back to the allocator however the compile ends, fatal errors included.
  struct Owned {
    Allocator& a;
    shader_compiler::LibraryCompiler* compiler;
    ~Owned() { a.make_delete(compiler); }
  } owned{a, a.make_new<shader_compiler::LibraryCompiler>(a)};
  u32 size = 0;
  void* data = owned.compiler->compile(params, size);
  out.data = data;
  out.size = size;
}

void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  ShaderLibrary* library = allocator.make_new<ShaderLibrary>(allocator);
  const char* text = name ? (name->report_name()) : "";
  if (!serialize(archive, *library, text)) {
    allocator.make_delete(library);
    return nullptr;
  }
  return library;
}

void unload(void*, void* resource, Allocator& allocator, void*) {
  if (!resource)
    return;
  ShaderLibrary* library = static_cast<ShaderLibrary*>(resource);
  // Programs first: the compiled shaders point into them.
  library->_programs.set_capacity(0);
  library->_templates.set_capacity(0);
  library->_shaders.set_capacity(0);
  allocator.make_delete(library);
}

}  // namespace shader_library_resource
}  // namespace tundra
