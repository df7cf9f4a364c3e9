#include "fuzz/engine/physics/physics_properties_fuzz_targets.h"

#include <cmath>

#include "engine/physics/physics_properties.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/data_compiler.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

namespace {

using namespace fuzz;

const std::initializer_list<const char*> LOAD_ERRORS = {
    "Corrupt physics properties fuzz: ",
    "Assertion failed: version == VERSION\nversion error: physics properties fuzz ",
};
// The simplified-JSON reader's errors (read into the named source, they begin with its file and
// place), and the compiler's: every assertion names its check.
const std::initializer_list<const char*> COMPILE_ERRORS = {
    "End of string while skipping whitespace : ", "Unexpected character : ", "Arrays and objects nested deeper than ", "Unknown escape character : ",
    "Bad comment : ", "fuzz.physics_properties: at line ", "fuzz.physics_properties: unclosed '",
    "Assertion failed: ", "Unknown collision type ", "Unknown combine mode ",
};

template <class V> void check_section(const SortMap<IdString32, V>& map) {
  if (!map.is_sorted())
    finding("load", "a section is not marked sorted");
  for (u32 i = 1; i < map.size(); ++i) {
    if (!(map.entry(i - 1).key.id() < map.entry(i).key.id()))
      finding("load", "a section is not in strictly ascending id order");
  }
}

void check(const PhysicsProperties& r) {
  check_section(r._material_properties);
  check_section(r._shape_properties);
  check_section(r._actor_properties);
  check_section(r._collision_filters);
  for (const auto& e : r._material_properties) {
    const MaterialProperties& m = e.value;
    if (!std::isfinite(m.dynamic_friction) || !std::isfinite(m.static_friction) || !std::isfinite(m.restitution) ||
        !std::isfinite(m.density) || m.friction_combine_mode > COMBINE_MAX || m.restitution_combine_mode > COMBINE_MAX)
      finding("load", "a material with a number that is not finite or an unknown combine mode");
  }
  for (const auto& e : r._actor_properties) {
    const ActorProperties& a = e.value;
    const f32 numbers[] = {a.mass, a.minimum_inertia_fraction, a.inertia[0], a.inertia[1], a.inertia[2],
                           a.linear_damping, a.angular_damping};
    for (const f32 v : numbers) {
      if (!std::isfinite(v))
        finding("load", "an actor with a number that is not finite");
    }
  }
}

// Loads bytes as the resource "fuzz"; checks what loaded and gives it back. Whether it loaded.
bool load_and_check(const void* data, u32 size, Allocator& a) {
  InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, size), a), a);
  const String text("fuzz");
  const IdString64 name(text);
  void* resource = physics_properties::load(nullptr, &name, archive, a, nullptr);
  if (!resource)
    return false;
  check(*static_cast<PhysicsProperties*>(resource));
  physics_properties::unload(nullptr, resource, a, nullptr);
  return true;
}

}  // namespace

int fuzz_physics_properties(const uint8_t* data, size_t size) {
  if (size > 1u << 20)
    return 0;
  ensure_memory_globals();
  in_both_modes(LOAD_ERRORS, [&](Allocator& a) { load_and_check(data, u32(size), a); });
  return 0;
}

int fuzz_physics_properties_compile(const uint8_t* data, size_t size) {
  if (size > 1u << 16)
    return 0;
  ensure_memory_globals();
  in_both_modes(COMPILE_ERRORS, [&](Allocator& a) {
    CompileOutput compiled;
    const u64 reports = fatal_error_count();
    physics_properties::compile_text(reinterpret_cast<const char*>(data), u32(size), "fuzz.physics_properties", a,
                                     compiled);
    // Where the reporter returns, the compiler goes on past its errors; but the shipped compile
    // stops at its first report and writes nothing of the source, so what a reported compile
    // writes reaches no load. What a compile without a report writes must load.
    ErrorModeScope throwing(ERROR_MODE_THROW);
    try {
      if (fatal_error_count() == reports && !load_and_check(compiled.data, compiled.size, a))
        finding("compile", "compiled bytes were refused");
    } catch (const std::runtime_error& e) {
      finding("compiled bytes were refused", e.what());
    }
    a.deallocate(compiled.data);
  });
  return 0;
}

}  // namespace tundra
