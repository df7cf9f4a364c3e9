#include "application/rendering/shader_library_resource.h"

#include "application/rendering/shader_compiler/library_compiler.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/memory/allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "platform/gpu/stage_blob.h"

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

namespace {

// Each stage's bytes are read as the GPU layer will read them, here where a report names the
// library and its file: the render thread that creates the shaders later knows neither.
bool stage_blobs_read(const ShaderLibrary& library, Allocator& allocator) {
  static const char* const SLOT_NAMES[STAGE_SLOT_COUNT] = {"vertex", "domain", "hull", "geometry", "pixel", "compute"};
  for (const Vector<ShaderProgram>& programs : library._programs)
    for (const ShaderProgram& program : programs)
      for (u32 slot = 0; slot < STAGE_SLOT_COUNT; ++slot) {
        const Vector<u8>& bytes = program.stages[slot].bytecode;
        if (bytes.empty())
          continue;
        gpu::StageBlob blob(allocator);
        if (!gpu::read_stage_blob(bytes.data(), bytes.size(), SLOT_NAMES[slot], blob))
          return false;
      }
  return true;
}

}  // namespace

void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  ShaderLibrary* library = allocator.make_new<ShaderLibrary>(allocator);
  const char* text = name ? (name->report_name()) : "";
  if (!serialize(archive, *library, text) || !stage_blobs_read(*library, allocator)) {
    unload(nullptr, library, allocator, nullptr);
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
