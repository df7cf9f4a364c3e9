/*
 * Compiles the light proxies' unit source to bytes and turns those bytes into unit resources for
 * tests. Each load reads the same compiled bytes but yields a resource of its own, which can then
 * be put into a resource manager with its meshes' render resources made, and later taken out again
 * through the same context.
 */
#include "tests/support/light_proxies.h"

#include <string>

#include "application/world/unit_compiler.h"
#include "engine/renderer/render_resource_context.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/resource_manager.h"
#include "tests/support/compile_source.h"
#include "tests/support/temp_directory.h"

namespace tundra::test::light_proxies {

std::string compile() {
  TempDirectory data;
  SystemAllocator system(nullptr);
  DataCompiler compiler(SAMPLE_SOURCE_DIR, data.path().c_str(), "", "win32", system);
  return compile_source(compiler, "core/light_proxies.unit", unit_resource::compile);
}

UnitResource* make(Allocator& a) {
  // Compiled on the first call only; later calls in the process load from the same bytes.
  static const std::string bytes = compile();
  InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), a), a);
  const IdString64 name("core/light_proxies");
  return static_cast<UnitResource*>(unit_resource::load(nullptr, &name, in, a, nullptr));
}

UnitResource* put(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context) {
  UnitResource* unit = make(a);
  // The meshes get their render resources before the manager holds the unit, so a lookup by name
  // finds it ready to draw.
  for (MeshGeometry* m : unit->meshes)
    m->create_render_resources(context);
  manager.set(IdString64(unit_resource::TYPE), IdString64(name), a, unit);
  return unit;
}

void take(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context) {
  // Looked up before the unload, since the meshes must still exist to release their resources.
  // When the name is not found, the release is skipped.
  auto* unit = static_cast<UnitResource*>(manager.lookup(IdString64(unit_resource::TYPE), IdString64(name)));
  if (unit)
    for (MeshGeometry* m : unit->meshes)
      m->release_render_resources(context);  // a second release by the type's unload finds no handles left
  manager.unload(IdString64(unit_resource::TYPE), IdString64(name), a);
}

}  // namespace tundra::test::light_proxies
