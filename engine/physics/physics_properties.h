#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class DataCompileParams;
class InputArchive;
struct CompileOutput;

// Which collision types a shape is (one bit per type) and which it collides with.
struct CollisionFilter {
  u64 is = 0;
  u64 collides_with = 0;
};

// Combine modes, numbered as the physics SDK numbers them.
enum CombineMode : u32 { COMBINE_AVERAGE = 0, COMBINE_MIN = 1, COMBINE_MULTIPLY = 2, COMBINE_MAX = 3 };

struct MaterialProperties {
  f32 dynamic_friction = 0.1f;
  f32 static_friction = 0.1f;
  f32 restitution = 0.2f;
  f32 density = 1.0f;
  u32 friction_combine_mode = COMBINE_AVERAGE;
  u32 restitution_combine_mode = COMBINE_AVERAGE;
};

// A shape template. Its masks are a copy of its collision filter's, taken when compiled.
struct ShapeProperties {
  enum Flags : u32 {
    DISABLE_COLLISION = 1u << 0,
    DISABLE_RAYCASTING = 1u << 1,
    DISABLE_RESPONSE = 1u << 2,
    DISABLE_SCENE_QUERIES = 1u << 3,
    SMOOTH_MESH_COLLISION = 1u << 4,
    SWEEP = 1u << 5,
    TRIGGER = 1u << 6,
  };
  u32 flags = 0;
  u64 is = 0;
  u64 collides_with = 0;
};

struct ActorProperties {
  enum Flags : u32 {
    DYNAMIC = 1u << 0,
    KINEMATIC = 1u << 1,
    DISABLE_COLLISION = 1u << 2,
    DISABLE_RESPONSE = 1u << 3,
    FORCE_CONE_FRICTION = 1u << 4,
    DISABLE_GRAVITY = 1u << 5,
    FILTER_SLEEP_VELOCITIES = 1u << 6,
    ENERGY_SLEEP_TEST = 1u << 7,
  };
  u32 flags = 0;
  f32 mass = 0.0f;
  f32 minimum_inertia_fraction = 0.1f;
  f32 inertia[3] = {0.0f, 0.0f, 0.0f};
  f32 linear_damping = 0.01f;
  f32 angular_damping = 0.05f;
};

// The loaded "physics_properties" resource: the project's materials, shape and actor templates
// and collision filters, each map in ascending order of the name's 32-bit id. Worlds copy the
// values they need; nothing keeps a pointer into the maps.
class PhysicsProperties {
public:
  explicit PhysicsProperties(Allocator& a)
      : _material_properties(a), _shape_properties(a), _actor_properties(a), _collision_filters(a) {}

  // The template of a name; fatal for an absent one ("No such ... template"), after which the
  // defaults are returned.
  const MaterialProperties& material_properties(IdString32 name) const;
  const ShapeProperties& shape_properties(IdString32 name) const;
  const ActorProperties& actor_properties(IdString32 name) const;
  // The filter of a name; fatal for an absent one, after which the empty filter is returned.
  const CollisionFilter& collision_filter(IdString32 name) const;
  bool has_collision_filter(IdString32 name) const { return _collision_filters.has(name); }

  SortMap<IdString32, MaterialProperties> _material_properties;
  SortMap<IdString32, ShapeProperties> _shape_properties;
  SortMap<IdString32, ActorProperties> _actor_properties;
  SortMap<IdString32, CollisionFilter> _collision_filters;
  // The resource that was the global before this one came online, while both are online.
  PhysicsProperties* _previous_online = nullptr;
};

namespace key_table {
struct Table;
}

// The "physics_properties" resource type: one simplified-JSON source per project, compiled into
// four flat sections (materials, shapes, actors, filters: a u32 count, then fixed-size entries in
// ascending id order) after a u32 version word. The global is the newest resource online: when it
// goes, the one online before it is the global again.
namespace physics_properties {

// 9: every key is checked against the table of keys (a restitution above 1 is refused).
constexpr u32 VERSION = 9;
constexpr u32 MAX_COLLISION_TYPES = 64;
// Entry sizes in the compiled file, in bytes.
constexpr u32 MATERIAL_ENTRY_SIZE = 28;
constexpr u32 SHAPE_ENTRY_SIZE = 24;
constexpr u32 ACTOR_ENTRY_SIZE = 36;
constexpr u32 FILTER_ENTRY_SIZE = 20;

// Every key of a physics properties source.
const key_table::Table& keys();

// The compile callback of the data compiler. Every malformed source is a fatal error naming the
// source file.
void compile(DataCompileParams& params, CompileOutput& out);
// The same on a source text given in memory (source_path only names it in reports); the compiled
// bytes are allocated from allocator.
void compile_text(const char* text, u32 size, const char* source_path, Allocator& allocator,
                  CompileOutput& out);

// The resource type's callbacks. load refuses damaged data (a fatal error naming the resource,
// then null) and never leaves a half-read resource behind.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);
// online makes the resource the global, replacing (logged) one that is set, which is the global
// again once this one goes: a reload brings the new resource online without taking the old one
// offline. A null resource (a refused load) changes nothing.
void online(void* user_data, void* resource);
// The resource, which must be online (fatal otherwise), goes offline: if it was the global, the
// one online before it is the global again, or none.
void offline(void* user_data, void* resource);

// The global resource; fatal when none is online.
PhysicsProperties& global();
// The global resource, or null when none is online.
PhysicsProperties* current();

}  // namespace physics_properties
}  // namespace tundra
