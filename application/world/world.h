#pragma once

#include "application/world/scene_graph_manager.h"
#include "engine/animation/animation_player.h"
#include "engine/animation/animation_state_machine.h"
#include "foundation/thread/workload.h"
#include "platform/os/critical_section.h"

namespace tundra {

class AnimationBlender;
class AnimationBlenderManager;
class AnimationStateMachine;
class AnimationStateMachineManager;
class GuiWorld;
class LineObject;
class LuaEnvironment;
class LineObjectManager;
class MaterialResource;
class ParticleWorld;
class PhysicsSDK;
class PhysicsWorld;
class ResourceManager;
class SoundWorld;
class StateReflection;
class Unit;
class UnitResource;
class Viewport;
class ViewportTemplate;
class String;

// One simulated game world: the units spawned into it and every per-world service their parts
// live in (scene graphs, animation, physics, particles, sound, guis, debug lines, viewports),
// connected to the render thread through the state reflection the render interface gave it.
//
// The world is the trace allocator "world": everything it makes comes from it and goes back to
// it, so its leak check at destruction covers the whole world. A unit is in `_units` from spawn
// to destruction, in spawn order; it may also be in the two moving lists and the linked list,
// and keeps its place in each (-1 when absent) equal to its index there.
//
// Main thread only, except set_unit_moving and wake_unit: script jobs on pool threads may call
// them beside the main thread, so appends to the moving lists take `_lock`.
class World : public TraceAllocator {
public:
  // `sound_disabled`: the setting "sound"/"disabled"; the sound world then stays silent. The
  // reflection must carry the shader manager its render twins are made with.
  World(ResourceManager* resources, JobManager* jobs, StateReflection* reflection, PhysicsSDK* physics,
        bool sound_disabled);
  // Destroys every unit, then the services in the reverse order of their making. Viewports that
  // scripts left are destroyed with a warning.
  ~World() noexcept(false) override;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // A unit of the "unit" resource of that name (and the "material" resource of the same name
  // when there is one) at the pose; an animated unit is set moving for a frame. Null, reported
  // naming the unit, when the reference table is full.
  Unit* spawn_unit(IdString64 name, const Matrix4x4& pose);
  // Takes the unit out of every list (the order of `_units` kept) and destroys it. Units linked
  // to it are unlinked first and stay where they are. A unit of another world, or one already
  // destroyed, is reported and nothing changes.
  void destroy_unit(Unit* unit);
  // From the next update on, the child's node 0 follows the parent's node exactly. Refused with
  // a report naming the unit, nothing changed: a unit of another world or destroyed, a unit
  // linked to itself or below one of its own descendants, a node outside the parent's graph.
  void link_unit(Unit* child, Unit* parent, u32 node);
  // The child keeps its world pose and no longer follows its parent; nothing for an unlinked unit.
  void unlink_unit(Unit* child);
  // The unit is in the first scene-graph pass until `frames` frames from now.
  void set_unit_moving(Unit* unit, u32 frames);
  // The unit is in the second scene-graph pass (it has an awake actor).
  void wake_unit(Unit* unit);
  // Every unit of `old_resource` is rebuilt from `new_resource`, in spawn order. Units linked to a
  // node that the new graph no longer has are unlinked.
  void reload_units(UnitResource* old_resource, UnitResource* new_resource);
  // The units built with the materials of old_resource build with new_resource's from now on (a
  // unit reload or a later mesh reads them); their live materials follow the reload through the
  // material editor.
  void reload_materials(const MaterialResource* old_resource, MaterialResource* new_resource);

  LineObject* create_line_object();
  void destroy_line_object(LineObject* object);
  // Sends the object's lines to the world's drawer in the current state stream set.
  void dispatch_line_object(LineObject& object);

  AnimationBlender* create_blender(SceneGraph& graph, const Vector<String>& bones);
  void destroy_blender(AnimationBlender* blender);
  AnimationStateMachine* create_state_machine(const Vector<state_machine_resource::Layer>& resource,
                                              AnimationBlender& blender, void* owner);
  void destroy_state_machine(AnimationStateMachine* machine);

  // A viewport of the template with its render twin.
  Viewport* create_viewport(const ViewportTemplate& t, f32 aspect);
  // Its materials' twins, its twin and the viewport go. A viewport the world lacks is reported.
  void destroy_viewport(Viewport* viewport);
  // The viewport's material overrides become the materials of the "material" resource of that
  // name. A missing resource is reported and the viewport keeps the overrides it had.
  void set_viewport_material(Viewport* viewport, IdString64 name);

  // Advances the world by one frame of `dt` seconds: animation players, state machines and
  // blenders, the state machines' events, the scene graphs of the moving units, physics and its
  // events, the particles' requests, the scene graphs of the awake units, linked units parents
  // first, then every unit's pose message into the current state stream set (the nodes any of
  // these passes changed; none for a unit in no list), the expiry of units that stopped moving, guis,
  // sound and the debug lines. Event callbacks run in `env` (may be null: the script hook decides)
  // and get the event's record from its header on; events they cause wait for the next update.
  void update(LuaEnvironment* env, f32 dt);
  // Steps of the update. Each empties what it walks; records whose size runs past their buffer,
  // or too short for their kind, and records of unknown kinds are skipped.
  //   - the state machines' trigger records, each run on its unit unless the unit is gone;
  //   - the physics events: actors the simulation dropped (too large, or too fast) are reported
  //     once as errors naming their unit and actor; wake-ups wake the actor's unit; triggers,
  //     contacts (both actors) and mover hits run the callbacks their actors and movers name;
  //   - the particles' requests: collision grids sampled and answered, lines kept in the particle
  //     lines (at most PARTICLE_LINE_LIMIT; more are dropped with one warning per world);
  //   - at most EXPIRY_VISITS units of each moving list, in rotation: those no longer moving
  //     leave.
  void dispatch_animation_events(LuaEnvironment* env);
  void dispatch_physics_events(LuaEnvironment* env);
  void process_particle_requests(LuaEnvironment* env);
  void expire_moving_units();

  static constexpr u32 PARTICLE_LINE_LIMIT = 65536;
  static constexpr u32 PARTICLE_LINE_COLOR = 0xFFFFFF00;
  static constexpr u32 EXPIRY_VISITS = 20;

  // Whether the unit is one of this world's live units (a linear search: nothing is read through
  // the pointer).
  bool owns(const Unit* unit) const;

  ResourceManager* resource_manager() const { return _resource_manager; }
  JobManager* job_manager() const { return _job_manager; }
  StateReflection* state_reflection() const { return _state_reflection; }
  SceneGraphManager& scene_graph_manager() { return _scene_graph_manager; }
  const Vector<Unit*>& units() const { return _units; }
  const Vector<Unit*>& moving_units() const { return _moving_units; }
  const Vector<Unit*>& awake_units() const { return _awake_units; }
  const Vector<Unit*>& linked_units() const { return _linked_units; }
  const Vector<Viewport*>& viewports() const { return _viewports; }
  LineObjectManager& line_object_manager() { return *_line_object_manager; }
  LineObject& debug_lines() { return *_debug_lines; }
  LineObject& particle_lines() { return *_particle_lines; }
  AnimationPlayer& animation_player() { return _animation_player; }
  AnimationBlenderManager& blender_manager() { return *_blender_manager; }
  AnimationStateMachineManager& state_machine_manager() { return *_state_machine_manager; }
  PhysicsSDK* physics_sdk() const { return _physics_sdk; }
  PhysicsWorld* physics_world() const { return _physics_world; }
  ParticleWorld* particle_world() const { return _particle_world; }
  SoundWorld* sound_world() const { return _sound_world; }
  GuiWorld* gui_world() const { return _gui_world; }
  u32 frame() const { return _frame; }
  f32 time() const { return _time; }
  f32 delta_time() const { return _delta_time; }

  // The world pose of the camera the world was last rendered through (the render binding's); the
  // identity before the first render.
  Matrix4x4 _render_camera_pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

private:
  // Swaps the last unit of the list into the unit's place; nothing when `index` is -1. While an
  // update holds the list's change masks, the masks follow their units.
  void remove_from(Vector<Unit*>& list, i32& index, i32 Unit::*member);
  // The change masks of a list while an update holds them (entry i for unit i), or null.
  Vector<ChangeMask>* changes_of(const Vector<Unit*>& list) const;
  // The linked units' graphs, parents first, their changes into the units' entries of the moving
  // lists' masks, or of `linked` (entry i for linked unit i) for a unit in neither.
  void update_linked_units(Vector<ChangeMask>& moving, Vector<ChangeMask>& awake, Vector<ChangeMask>& linked);
  // Every unit's pose message, written by "world_reflection_job" into streams of its own.
  void reflect(const Vector<ChangeMask>& moving, const Vector<ChangeMask>& awake, const Vector<ChangeMask>& linked);
  static void reflection_kernel(WorkloadStreams streams);
  // Appends the unit to the list under the lock unless its place there is set.
  void append_listed(Vector<Unit*>& list, Unit* unit, i32& place);
  // The report for a unit this world does not hold; false then.
  bool check_owned(const Unit* unit, const char* operation) const;

  ResourceManager* _resource_manager;
  JobManager* _job_manager;
  StateReflection* _state_reflection;
  SceneGraphManager _scene_graph_manager;
  CriticalSection _lock;
  Vector<Unit*> _moving_units;
  u32 _moving_cursor = 0;
  Vector<Unit*> _awake_units;
  u32 _awake_cursor = 0;
  Vector<Unit*> _linked_units;
  Vector<Unit*> _units;
  Workload _reflection_workload;
  Vector<ChangeMask>* _changes_moving = nullptr;
  Vector<ChangeMask>* _changes_awake = nullptr;
  bool _particle_lines_warned = false;
  LineObjectManager* _line_object_manager = nullptr;
  LineObject* _debug_lines = nullptr;
  LineObject* _particle_lines = nullptr;
  AnimationPlayer _animation_player;
  AnimationBlenderManager* _blender_manager = nullptr;
  AnimationStateMachineManager* _state_machine_manager = nullptr;
  f32 _delta_time = 0.f;
  f32 _time = 0.f;
  PhysicsSDK* _physics_sdk;
  PhysicsWorld* _physics_world = nullptr;
  u32 _frame = 1;
  ParticleWorld* _particle_world = nullptr;
  SoundWorld* _sound_world = nullptr;
  GuiWorld* _gui_world = nullptr;
  Vector<Viewport*> _viewports;
};

}  // namespace tundra
