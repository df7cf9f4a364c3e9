/*
 * Splits one input into a source and its sibling files, writes them to a scratch tree, compiles
 * the source and passes the output to the same kind's load and unload. A table ties each kind's
 * functions to its file extensions, so that the steps are the same for all kinds.
 */
#include "fuzz/application/world/asset_compile_fuzz_target.h"

#include <string>

#include "application/script/lua_resource.h"
#include "application/world/unit_compiler.h"
#include "application/world/unit_resource.h"
#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "fuzz/support/fuzz_compile.h"

namespace tundra {

namespace {

using namespace fuzz;

// Scenes and scripts past this size add nothing the small ones do not reach.
constexpr size_t LARGEST_ASSET_SOURCE = 1u << 18;

using Unload = void (*)(void*, void*, Allocator&, void*);

struct Kind {
  const char* extension;
  CompileFunction compile;
  LoadFunction load;
  Unload unload;
  const char* third;  // the extension of the third part's file, or null
};

// The order is part of the input format: the first byte modulo 6 is the index, so 7 picks
// "animation". Moving or adding an entry changes what stored inputs mean.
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

}  // namespace

int fuzz_asset_compile(const uint8_t* data, size_t size) {
  // The kind byte is read unconditionally below, so an empty input has to stop here.
  if (size < 1 || size > LARGEST_ASSET_SOURCE)
    return 0;
  ensure_memory_globals();
  const Kind& kind = KINDS[data[0] % (sizeof KINDS / sizeof KINDS[0])];
  const uint8_t* at = data + 1;
  const uint8_t* end = data + size;
  // The three calls must stay in this order, since they share the cursor: source, then scene, then
  // third part.
  const std::string source = next_part(at, end);
  const std::string scene = next_part(at, end);
  const std::string third = next_part(at, end);

  const ScratchTree tree("asset_compile");
  const std::string& sources = tree.sources;
  write_part(sources + "/fuzz/x." + kind.extension, source);
  // An empty part writes no file, so the compile meets a missing sibling, not an empty one.
  if (!scene.empty())
    write_part(sources + "/fuzz/x.dae", scene);
  // For kinds without a third file the part is dropped, whatever it holds.
  if (kind.third && !third.empty())
    write_part(sources + "/fuzz/x." + kind.third, third);

  // Any fatal error may end a compile of such a source; what a compile makes must load.
  in_both_modes({""}, [&](Allocator& a) {
    compile_source(tree, std::string("fuzz/x.") + kind.extension, kind.compile, a, [&](CompileOutput& out, DataCompileParams&) {
      // Unload gets the allocator the load used, and is skipped when the load gave null.
      if (void* resource = load_compiled(kind.load, out, a))
        kind.unload(nullptr, resource, a, nullptr);
    });
  });
  return 0;
}

}  // namespace tundra
