#pragma once

#include "engine/scene/scene_graph.h"
#include "engine/physics/physics_properties.h"
#include "foundation/collection/hash_set.h"
#include "foundation/collection/map.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class JobManager;
class LineObject;
class LineObjectManager;
class PhysicsSDK;
class Unit;

struct ActorDesc;

namespace physics {
class Actor;
class Scene;
}

// An actor of a physics world. The world's lists keep each actor's place in them, so joining and
// leaving a list take constant time.
struct Actor {
  static constexpr u32 TAG = 0x1cc84619;
  u32 tag = TAG;  // 0 once destroyed
  IdString32 name;
  SceneGraphNodeRef node{0, nullptr};
  Unit* unit = nullptr;
  i32 dynamic_index = -1;    // in the awake, non-kinematic dynamic actors
  i32 kinematic_index = -1;  // in the kinematic actors
  IdString32 start_touch, end_touch, trigger_enter, trigger_leave, trigger_stay;
  physics::Actor* actor = nullptr;
};

// A material template's six values, ordered field by field.
struct MaterialKey {
  MaterialProperties values;
  bool operator<(const MaterialKey& o) const;
};

// The physics of one World: its scene, the actors, joints and movers of the world's units, the
// lists that carry poses between the scene and the units' scene graphs, and the debug lines of
// the shapes. Main thread only.
class PhysicsWorld {
public:
  PhysicsWorld(PhysicsSDK& sdk, LineObjectManager& lines, JobManager* jobs);
  // Actors, joints and movers still alive are freed with the world.
  ~PhysicsWorld() noexcept(false);
  PhysicsWorld(const PhysicsWorld&) = delete;
  PhysicsWorld& operator=(const PhysicsWorld&) = delete;

  void create_scene();
  void release_scene();

  // Copies the kinematic actors' node poses into the scene, advances it by dt in fixed
  // sub-steps and copies the moving actors' poses back to their nodes.
  void update(f32 dt);
  // An actor of the description's shapes at the world pose, for `unit` (or none). Invalid
  // descriptions are fatal; nothing is made then.
  Actor* create_actor(const ActorDesc& desc, const Matrix4x4& pose, Unit* unit);
  void destroy_actor(Actor* actor);
  // A dynamic actor becomes kinematic (moved to its node's pose each update) or moving again.
  void set_kinematic(Actor* actor);
  void clear_kinematic(Actor* actor);
  // The two actors never collide with each other.
  void disable_collision_pair(Actor* a, Actor* b);
  // The scene's material for the values, made at their first use.
  u16 material_index(const MaterialProperties& values);

  // Sends the shape lines, then the ray lines, to the world's line drawer.
  void dispatch_line_objects();

  Allocator& allocator() { return _allocator; }
  physics::Scene* scene() { return _scene; }
  const Vector<Actor*>& dynamic_actors() const { return _dynamic_actors; }
  const Vector<Actor*>& kinematic_actors() const { return _kinematic_actors; }
  LineObject& debug_lines() { return *_debug_lines; }
  LineObject& ray_lines() { return *_ray_lines; }
  u32 static_changes() const { return _static_changes; }

private:
  PhysicsSDK* _sdk;
  TraceAllocator _allocator;
  HashSet<Actor*> _actors;
  Map<MaterialKey, u16> _materials;
  Vector<Actor*> _dynamic_actors;
  Vector<Actor*> _kinematic_actors;
  LineObjectManager* _line_objects;
  LineObject* _debug_lines = nullptr;
  LineObject* _ray_lines = nullptr;
  Vector<u8> _events;
  // Raised whenever a static actor is destroyed; movers compare it with what they saw last.
  u32 _static_changes = 0;
  physics::Scene* _scene = nullptr;
  JobManager* _job_manager;
};

}  // namespace tundra
