#pragma once

#include "application/world/unit_reference.h"
#include "application/world/unit_resource.h"
#include "foundation/collection/dynamic_data.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class AnimationBlender;
class AnimationStateMachine;
class LuaEnvironment;
class MaterialResource;
class World;
struct Actor;
struct Joint;
struct Mover;

// A box placed by a pose: min and max are in the pose's frame. Empty when min lies above max.
struct OrientedBox {
  Matrix4x4 pose;
  Vector3 min;
  Vector3 max;
};

// One game object of a world: an instance of a unit resource at a pose. It owns its scene graph,
// the mesh objects, cameras and lights placed on it (each mirrored on the render thread through
// the world's state reflection), its actors, joints and mover in the world's physics world, its
// animation blender and state machine and its script data. Only its world makes and destroys it.
//
// The six part vectors hold one element per record of the resource, null where the part was not
// made (disabled in the resource, or refused as damaged). Main thread only, except that the world
// update reads the scene graph and the list indices from pool threads while the main thread waits.
class Unit {
public:
  // Scripts check a raw unit pointer against this tag; a destroyed unit reads 0.
  static constexpr u32 TAG = 0x19c562a3;

  // The bits of moving_state.
  enum MovingState : u32 {
    MOVING = 1,  // animated, or kept moving by scripts until _moving_until
    AWAKE = 2,   // a dynamic actor of the unit is awake
  };

  // The seams to the scripting layer. `event` runs the callback a script event names and returns
  // its result; `release_script_data` drops the script registry references held in a unit's
  // script data before the data is freed. Either may be null (nothing is called).
  using EventCallback = i32 (*)(LuaEnvironment* env, Unit& unit, const UnitScriptEvent& event, const void* record);
  using ReleaseScriptData = void (*)(DynamicData& data);
  static void set_script_hooks(EventCallback event, ReleaseScriptData release_script_data);

  // Takes a reference, copies the resource's script data and builds every part at the pose.
  Unit(UnitResource* resource, MaterialResource* material, World* world, const Matrix4x4& pose);
  // Gives back the reference, releases the script data's references, tears down and frees.
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // Builds everything the resource describes at the pose. Damaged parts (a mesh without render
  // resources, an actor on a node the graph lacks, a joint or collision pair naming an actor the
  // unit did not make) are reported naming the unit and the part, and left out.
  void init(const Matrix4x4& pose);
  // Releases everything init made; the vectors keep their sizes with null elements.
  void teardown();
  // Rebuilds the unit from another resource where node 0 now is. Script data, list places, the
  // parent and the reference stay; a linked unit stays linked to the same node.
  void reload(UnitResource* resource);

  u32 moving_state() const;
  // The unit counts as moving until the world's frame n frames from now.
  void set_moving_frames(u32 n);

  // Indices into the cameras, lights, the resource's actors and joints: the first with that name,
  // or -1.
  i32 find_camera(IdString32 name) const;
  i32 find_light(IdString32 name) const;
  i32 find_actor(IdString32 name) const;
  i32 find_joint(IdString32 name) const;

  // The actor of the resource's record `index`, made at its node's world pose when missing (also
  // when the resource disables it). An index past the records is reported: null.
  Actor* create_actor(u32 index);
  void destroy_actor(u32 index);
  // The joint of the resource's record `index`, replaced when it broke and made when missing; its
  // world-frame ends are placed by node 0's world pose. An index past the records, or an end
  // naming an actor the unit lacks, is reported: null.
  Joint* create_joint(u32 index);
  void destroy_joint(u32 index);

  // Makes the resource's state machine when there is none; takes it away.
  void enable_animation_state_machine();
  void disable_animation_state_machine();

  // Shows or hides the meshes of the resource's visibility group.
  void set_visibility(IdString32 group, bool visible);
  // The bounds of the meshes' geometry in node 0's frame.
  OrientedBox box() const;
  // Runs the script callback the resource names for the event: its result, or 0 when the resource
  // names none (or no callback is installed).
  i32 handle_script_event(LuaEnvironment* env, IdString32 event, const void* record);

  // The unit's name for reports and scripts: its resource's name (IdString64::name_text).
  const char* name() const;
  TraceAllocator& allocator() { return _allocator; }

  u32 _tag;
  TraceAllocator _allocator;  // "unit"
  World* _world;
  UnitResource* _resource;
  MaterialResource* _material_resource;
  SceneGraph _scene_graph;
  Vector<UnitNode*> _nodes;
  Vector<MeshObject*> _meshes;
  Vector<Camera*> _cameras;
  Vector<Light*> _lights;
  Vector<Actor*> _actors;
  Vector<Joint*> _joints;
  Mover* _mover = nullptr;
  AnimationBlender* _blender = nullptr;
  AnimationStateMachine* _state_machine = nullptr;
  DynamicData _script_data;
  i32 _moving_index = -1;
  i32 _awake_index = -1;
  i32 _linked_index = -1;
  u32 _moving_until = 0;
  Unit* _parent = nullptr;
  UnitReference _reference;

private:
  // Whether `index` is one of `count` records of the kind; reported when it is not.
  bool has_part(u32 index, u32 count, const char* kind) const;
  // The actor of record `index` at the world pose; null (reported) when its node is missing.
  Actor* make_actor(u32 index, const Matrix4x4* pose);
  // The joint of the description, its world-frame ends placed by `frame`; null (reported) when an
  // end names an actor the unit lacks.
  Joint* make_joint(u32 index, const Matrix4x4& frame);
  // The resource of that type and name, autoloaded when the manager does; reported when missing.
  void* animation_resource(const char* type, const String& name);
  void make_state_machine();
};

}  // namespace tundra
