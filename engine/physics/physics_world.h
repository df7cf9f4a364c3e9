#pragma once

#include "engine/scene/scene_graph.h"
#include "engine/physics/physics_properties.h"
#include "foundation/collection/hash_set.h"
#include "foundation/collection/map.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"
#include "foundation/utility/script_handles.h"

namespace tundra {

class JobManager;
class LineObject;
class LineObjectManager;
class MyReport;
class PhysicsSDK;
class Unit;

struct ActorDesc;
struct JointDesc;
struct MoverDesc;
class PhysicsWorld;
class PhysicsQueries;
struct OverlapQuery;
struct OverlapShape;
struct QueryFilter;
struct Ray;
struct RaycastQuery;

namespace physics_rules {
struct Rule;
}

namespace physics {
class Actor;
class Controller;
class Joint;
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
  ScriptHandle script_handle;  // scripts' name for the actor, released with it
};

// A joint of a physics world; it stays, broken or not, until destroyed.
struct Joint {
  physics::Joint* joint = nullptr;
  // Its name (its unit's joint description's) and the actors it was made between (null for the
  // world); an end is cleared when its actor is destroyed.
  IdString32 name;
  Actor* ends[2] = {nullptr, nullptr};
};

// A character's capsule in a physics world: an upright capsule moved by collide and slide, that
// keeps count of the moves it stood and flew.
struct Mover {
  static constexpr u32 TAG = 0xc0fe81e1;

  // Moves by the displacement. Afterwards it stands when it moved down and was stopped within
  // the first nine tenths of the way. A non-finite displacement, or one that would take the
  // capsule beyond the float range, is refused with a warning: false, nothing moved or counted.
  bool move(const Vector3& d);
  // Puts the foot there, as Controller::set_position; false, nothing changed, when the capsule
  // would reach beyond the float range.
  bool set_position(const Vector3& foot);
  // The foot: the bottom of the capsule.
  Vector3 position() const;

  u32 tag = TAG;  // 0 once destroyed
  Unit* unit = nullptr;
  IdString64 unit_name;  // the unit's resource name, for reports
  IdString32 actor_hit;
  IdString32 mover_hit;
  bool _standing = false;
  u32 _standing_frames = 0;
  u32 _flying_frames = 0;
  u32 _static_changes = 0;  // of the world, when last seen
  PhysicsWorld* world = nullptr;
  physics::Controller* controller = nullptr;
  u64 is = 0;
  u64 collides_with = 0;
  ScriptHandle script_handle;  // scripts' name for the mover, released with it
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

  // Hands the answers of the queries run in the last update to their callbacks and runs those
  // asked since; then copies the kinematic actors' node poses into the scene, advances it by dt
  // in fixed sub-steps and copies the moving actors' poses back to their nodes.
  void update(f32 dt);
  // An actor of the description's shapes at the world pose, for `unit` (or none), which reports
  // name by `unit_name` (the unit's resource name). Invalid descriptions are fatal; nothing is
  // made then.
  Actor* create_actor(const ActorDesc& desc, const Matrix4x4& pose, Unit* unit,
                      const IdString64& unit_name = IdString64());
  // Joints that still hold the actor break, each named in a warning.
  void destroy_actor(Actor* actor);
  // Whether the actor or mover is one of this world's.
  bool has(Actor* actor) const;
  bool has(Mover* mover) const;
  // A dynamic actor becomes kinematic (moved to its node's pose each update) or moving again.
  void set_kinematic(Actor* actor);
  void clear_kinematic(Actor* actor);
  // The two actors never collide with each other.
  void disable_collision_pair(Actor* a, Actor* b);
  // An actor made anew in place of another (its unit's data reloaded) takes over the pairs of the
  // other's triggers: what is inside stays inside, without an enter, and leaves the new one.
  void hand_over_trigger(Actor* from, Actor* to);
  // A joint of the description's type between the two actors (a null actor is the world). With
  // flag USE_GLOBAL_AXIS the description's world axis becomes both ends' axis, then with
  // USE_GLOBAL_ANCHOR its world anchor both ends' anchor. Invalid descriptions are fatal; nothing
  // is made then.
  Joint* create_joint(const JointDesc& desc, Actor* a, Actor* b);
  // The first rule of the physics world such a joint breaks (its numbers, its ends, the world axis
  // and anchor carried into its actors' frames), or null when create_joint can make it.
  const physics_rules::Rule* joint_breach(const JointDesc& desc, Actor* a, Actor* b) const;
  void destroy_joint(Joint* joint);
  // A mover of the description with its foot at `foot`, for `unit`. Its collision filter must be
  // one of the global physics properties'. Invalid descriptions are fatal; nothing is made then.
  Mover* create_mover(const MoverDesc& desc, const Vector3& foot, Unit* unit,
                      const IdString64& unit_name = IdString64());
  void destroy_mover(Mover* mover);
  // The scene's material for the values, made at their first use.
  u16 material_index(const MaterialProperties& values);

  // Scene queries (see RaycastQuery and OverlapQuery): answered at once without a callback,
  // otherwise run in the next update and answered in the one after. The shape cache is unused.
  void raycast_closest(const Ray& ray, const QueryFilter& filter, void* shape_cache, RaycastQuery& query);
  void raycast_any(const Ray& ray, const QueryFilter& filter, void* shape_cache, RaycastQuery& query);
  void raycast_all(const Ray& ray, const QueryFilter& filter, void* shape_cache, RaycastQuery& query);
  void overlap(const OverlapShape& shape, const QueryFilter& filter, OverlapQuery& query);
  PhysicsQueries& queries() { return *_queries; }

  // Sends the shape lines, then the ray lines, to the world's line drawer.
  void dispatch_line_objects();

  // Hands over the records of contacts, triggers, wake-ups and mover hits gathered since the last
  // call (format in physics_report.h); the stream handed over last time is dropped. The stream
  // stays valid while it is walked: records appended meanwhile (a mover moved by a script) wait
  // for the next call, and destroying an actor or mover blanks the records naming it in both.
  const Vector<u8>& take_events();
  // The records gathered since the last take_events.
  const Vector<u8>& events() const { return _events; }
  // Actors the scene dropped from the simulation since the last call (bounds or a sub-step's
  // sweep of about 1e6 m: see physics::Report::on_lost), moved into `out`; each is handed over
  // once, and an actor destroyed before that is not.
  void take_lost_actors(Vector<Actor*>& out);

  Allocator& allocator() { return _allocator; }
  // A number no other physics world of the process had: holders of a world's address tell by it
  // a new world made where a released one was.
  u32 serial() const { return _serial; }
  physics::Scene* scene() { return _scene; }
  const Vector<Actor*>& dynamic_actors() const { return _dynamic_actors; }
  const Vector<Actor*>& kinematic_actors() const { return _kinematic_actors; }
  LineObject& debug_lines() { return *_debug_lines; }
  LineObject& ray_lines() { return *_ray_lines; }
  u32 static_changes() const { return _static_changes; }

private:
  friend class MyReport;

  // Every shape of every actor into the debug lines, coloured by what the actor is.
  void draw_shapes();
  // A moving actor joins or leaves the awake ones.
  void wake(Actor* actor);
  void sleep(Actor* actor);
  // Blanks the records naming an actor or mover that goes away.
  void forget_events(const void* record);

  PhysicsSDK* _sdk;
  u32 _serial;
  TraceAllocator _allocator;
  HashSet<Actor*> _actors;
  HashSet<Joint*> _joints;
  HashSet<Mover*> _movers;
  Map<MaterialKey, u16> _materials;
  Vector<Actor*> _dynamic_actors;
  Vector<Actor*> _kinematic_actors;
  LineObjectManager* _line_objects;
  LineObject* _debug_lines = nullptr;
  LineObject* _ray_lines = nullptr;
  Vector<u8> _events;
  Vector<u8> _taken_events;  // handed over by take_events
  Vector<Actor*> _lost_actors;
  MyReport* _report = nullptr;
  // Raised whenever a static actor is destroyed; movers compare it with what they saw last.
  u32 _static_changes = 0;
  physics::Scene* _scene = nullptr;
  JobManager* _job_manager;
  PhysicsQueries* _queries = nullptr;
};

}  // namespace tundra
