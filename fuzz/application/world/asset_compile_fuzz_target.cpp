#include "fuzz/application/world/asset_compile_fuzz_target.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "application/script/lua_resource.h"
#include "application/world/unit_compiler.h"
#include "application/world/unit_resource.h"
#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "fuzz/support/fuzz_scratch.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

namespace {

using namespace fuzz;

// Scenes and scripts past this size add nothing the small ones do not reach.
constexpr size_t LARGEST_ASSET_SOURCE = 1u << 18;

using Load = void* (*)(void*, const IdString64*, InputArchive&, Allocator&, void*);
using Unload = void (*)(void*, void*, Allocator&, void*);

struct Kind {
  const char* extension;
  CompileFunction compile;
  Load load;
  Unload unload;
  const char* third;  // the extension of the third part's file, or null
};

const Kind KINDS[] = {
    {"unit", unit_resource::compile, unit_resource::load, unit_resource::unload, "physics"},
    {"animation", animation_resource::compile, animation_resource::load, animation_resource::unload, "bones"},
    {"bones", bones_resource::compile, bones_resource::load, bones_resource::unload, nullptr},
    {"camera_animation", camera_animation_resource::compile, camera_animation_resource::load,
     camera_animation_resource::unload, nullptr},
    {"state_machine", state_machine_resource::compile, state_machine_resource::load, state_machine_resource::unload,
     nullptr},
    {"lua", lua_resource::compile, lua_resource::load, lua_resource::unload, nullptr},
};

// The next part of the input: up to the next NUL byte, or the rest.
std::string next_part(const uint8_t*& at, const uint8_t* end) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(at, 0, size_t(end - at)));
  const uint8_t* stop = nul ? nul : end;
  std::string part(reinterpret_cast<const char*>(at), size_t(stop - at));
  at = nul ? nul + 1 : end;
  return part;
}

void write_part(const std::string& path, const std::string& text) {
  write_input(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

int fuzz_asset_compile(const uint8_t* data, size_t size) {
  if (size < 1 || size > LARGEST_ASSET_SOURCE)
    return 0;
  ensure_memory_globals();
  const Kind& kind = KINDS[data[0] % (sizeof KINDS / sizeof KINDS[0])];
  const uint8_t* at = data + 1;
  const uint8_t* end = data + size;
  const std::string source = next_part(at, end);
  const std::string scene = next_part(at, end);
  const std::string third = next_part(at, end);

  const std::string folder = fresh_folder("asset_compile");
  const std::string sources = folder + "/source", compiled = folder + "/data";
  write_part(sources + "/fuzz/x." + kind.extension, source);
  if (!scene.empty())
    write_part(sources + "/fuzz/x.dae", scene);
  if (kind.third && !third.empty())
    write_part(sources + "/fuzz/x." + kind.third, third);
  std::filesystem::create_directories(compiled);

  // Any fatal error may end a compile of such a source; what a compile makes must load.
  in_both_modes({""}, [&](Allocator& a) {
    DataCompiler compiler(String(a, sources.c_str()), String(a, compiled.c_str()), String(), "win32", a);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path(String(a, (std::string("fuzz/x.") + kind.extension).c_str()));
    CompileOutput out;
    kind.compile(params, out);
    if (!out.data)
      return;
    const IdString64 name("fuzz/x");
    void* resource = nullptr;
    {
      ErrorModeScope throwing(ERROR_MODE_THROW);
      try {
        InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(out.data, out.size), a), a);
        resource = kind.load(nullptr, &name, in, a, nullptr);
      } catch (const std::runtime_error& e) {
        finding("a compiled resource was refused", e.what());
      }
    }
    if (resource)
      kind.unload(nullptr, resource, a, nullptr);
    params.allocator().deallocate(out.data);
  });
  return 0;
}

}  // namespace tundra
