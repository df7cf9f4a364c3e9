#include "engine/physics/physics_world.h"

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_sdk.h"
#include "engine/renderer/line_object.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/thread_profiler.h"
#include "platform/physics/scene.h"

#include <cmath>

namespace tundra {

namespace {

// Each list keeps its actors' places in them: removal moves the last actor into the hole.
void join(Vector<Actor*>& list, Actor* a, i32 Actor::*index) {
  if (a->*index >= 0)
    return;
  a->*index = i32(list.size());
  list.push_back(a);
}

void leave(Vector<Actor*>& list, Actor* a, i32 Actor::*index) {
  const i32 i = a->*index;
  if (i < 0)
    return;
  Actor* last = list.back();
  list[u32(i)] = last;
  last->*index = i;
  list.pop_back();
  a->*index = -1;
}

bool finite_pose(const Matrix4x4& m) {
  for (f32 v : m.v) {
    if (!std::isfinite(v))
      return false;
  }
  return true;
}

bool valid_shape(const ShapeDesc& s) {
  if (!finite_pose(s.local_pose) || !std::isfinite(s.material.density) || s.material.density < 0.0f)
    return false;
  switch (s.type) {
    case SHAPE_SPHERE:
      return std::isfinite(s.geometry[0]) && s.geometry[0] > 0.0f;
    case SHAPE_BOX:
      return std::isfinite(s.geometry[0] + s.geometry[1] + s.geometry[2]) && s.geometry[0] > 0.0f &&
             s.geometry[1] > 0.0f && s.geometry[2] > 0.0f;
    case SHAPE_CAPSULE:
      return std::isfinite(s.geometry[0] + s.geometry[1]) && s.geometry[0] > 0.0f && s.geometry[1] >= 0.0f;
    default:
      return s.mesh != nullptr;
  }
}

bool valid_body(const ActorProperties& a) {
  const f32 values[] = {a.mass, a.inertia[0], a.inertia[1], a.inertia[2], a.minimum_inertia_fraction,
                        a.linear_damping, a.angular_damping};
  for (f32 v : values) {
    if (!std::isfinite(v) || v < 0.0f)
      return false;
  }
  return true;
}

// Whether some shape that is no trigger weighs anything.
bool has_mass(const ActorDesc& desc) {
  if (desc.actor.mass > 0.0f)
    return true;
  for (const ShapeDesc& s : desc.shapes) {
    const u32 off = ShapeProperties::TRIGGER | ShapeProperties::DISABLE_COLLISION;
    if (!(s.shape.flags & off) && s.material.density > 0.0f)
      return true;
  }
  return false;
}

}  // namespace

bool MaterialKey::operator<(const MaterialKey& o) const {
  const MaterialProperties& a = values;
  const MaterialProperties& b = o.values;
  if (a.dynamic_friction != b.dynamic_friction)
    return a.dynamic_friction < b.dynamic_friction;
  if (a.static_friction != b.static_friction)
    return a.static_friction < b.static_friction;
  if (a.restitution != b.restitution)
    return a.restitution < b.restitution;
  if (a.density != b.density)
    return a.density < b.density;
  if (a.friction_combine_mode != b.friction_combine_mode)
    return a.friction_combine_mode < b.friction_combine_mode;
  return a.restitution_combine_mode < b.restitution_combine_mode;
}

PhysicsWorld::PhysicsWorld(PhysicsSDK& sdk, LineObjectManager& lines, JobManager* jobs)
    : _sdk(&sdk),
      _allocator("physics_world", *default_allocator(), false),
      _actors(_allocator),
      _materials(_allocator),
      _dynamic_actors(_allocator),
      _kinematic_actors(_allocator),
      _line_objects(&lines),
      _events(_allocator),
      _job_manager(jobs) {
  _debug_lines = _line_objects->create();
  _ray_lines = _line_objects->create();
}

PhysicsWorld::~PhysicsWorld() noexcept(false) {
  _line_objects->destroy(_debug_lines);
  _line_objects->destroy(_ray_lines);
  // Their SDK actors went with the scene.
  for (auto& entry : _actors) {
    entry.key->tag = 0;
    _allocator.make_delete(entry.key);
  }
}

void PhysicsWorld::create_scene() { _scene = _sdk->sdk().create_scene(); }

void PhysicsWorld::release_scene() {
  for (auto& entry : _actors) {
    _scene->release_actor(entry.key->actor);
    entry.key->actor = nullptr;
  }
  _sdk->sdk().release_scene(_scene);
  _scene = nullptr;
}

void PhysicsWorld::update(f32 dt) {
  ProfilerScope scope("PhysicsWorld::update");
  scope.step("mirror kinematic");
  for (Actor* a : _kinematic_actors) {
    if (a->node.graph)
      a->actor->move_global_pose(a->node.graph->world[u32(a->node.index)]);
  }
  scope.step("simulate");
  _scene->simulate(dt);
  // The lines of the last update go even when nothing is drawn any more.
  _debug_lines->reset();
  scope.step("mirror dynamic");
  // Sleeping actors keep their poses; awake ones are copied to their nodes.
  for (Actor* a : _dynamic_actors) {
    if (a->node.graph && !a->actor->is_sleeping())
      a->node.set_local_pose(a->actor->global_pose());
  }
}

Actor* PhysicsWorld::create_actor(const ActorDesc& desc, const Matrix4x4& pose, Unit* unit) {
  const ActorProperties& props = desc.actor;
  const bool dynamic = props.flags & ActorProperties::DYNAMIC;
  for (const ShapeDesc& s : desc.shapes) {
    if (s.type >= SHAPE_TYPE_COUNT) {
      XERROR("Unknown shape");
      return nullptr;
    }
    if (!valid_shape(s)) {
      report_error(__LINE__, __FILE__, "Assertion failed: %s\n", "shape->isValid()");
      return nullptr;
    }
  }
  if (dynamic && !valid_body(props)) {
    report_error(__LINE__, __FILE__, "Assertion failed: %s\n", "body.isValid()");
    return nullptr;
  }
  if (desc.shapes.empty() || !finite_pose(pose)) {
    report_error(__LINE__, __FILE__, "Assertion failed: %s\ninvalid NxActorDesc", "actor.isValid()");
    return nullptr;
  }
  if (dynamic && !has_mass(desc))
    log_warning("Physics", "A moving actor without mass gets mass 1.0 (unit %p)", static_cast<void*>(unit));

  Vector<physics::ShapeDescriptor> shapes(_allocator);
  shapes.resize(desc.shapes.size());
  for (u32 i = 0; i < desc.shapes.size(); ++i) {
    const ShapeDesc& s = desc.shapes[i];
    physics::ShapeDescriptor& d = shapes[i];
    d.kind = s.type;
    for (u32 k = 0; k < 3; ++k)
      d.geometry[k] = s.geometry[k];
    d.mesh = s.mesh;
    d.local_pose = s.local_pose;
    d.flags = s.shape.flags;
    d.is = s.shape.is;
    d.collides_with = s.shape.collides_with;
    d.material = material_index(s.material);
    d.density = s.material.density;
  }
  Actor* a = _allocator.make_new<Actor>();
  a->unit = unit;
  physics::ActorDescriptor d;
  d.shapes = shapes.data();
  d.shape_count = shapes.size();
  d.pose = pose;
  d.flags = props.flags;
  if (dynamic) {
    d.mass = props.mass;
    for (u32 k = 0; k < 3; ++k)
      d.inertia[k] = props.inertia[k];
    d.minimum_inertia_fraction = props.minimum_inertia_fraction;
    d.linear_damping = props.linear_damping;
    d.angular_damping = props.angular_damping;
  }
  d.user_data = a;
  const char* error = nullptr;
  a->actor = _scene->create_actor(d, &error);
  if (!a->actor) {
    _allocator.make_delete(a);
    report_error(__LINE__, __FILE__, "Assertion failed: %s\ninvalid NxActorDesc", "actor.isValid()");
    return nullptr;
  }
  _actors.make_room();
  _actors.insert(a);
  if (dynamic) {
    if (props.flags & ActorProperties::KINEMATIC)
      join(_kinematic_actors, a, &Actor::kinematic_index);
    else
      join(_dynamic_actors, a, &Actor::dynamic_index);
  }
  a->start_touch = desc.callbacks[ON_START_TOUCH];
  a->end_touch = desc.callbacks[ON_END_TOUCH];
  a->trigger_enter = desc.callbacks[ON_TRIGGER_ENTER];
  a->trigger_leave = desc.callbacks[ON_TRIGGER_LEAVE];
  a->trigger_stay = desc.callbacks[ON_TRIGGER_STAY];
  return a;
}

void PhysicsWorld::destroy_actor(Actor* a) {
  if (!a->actor->is_dynamic())
    ++_static_changes;
  leave(_dynamic_actors, a, &Actor::dynamic_index);
  leave(_kinematic_actors, a, &Actor::kinematic_index);
  _scene->release_actor(a->actor);
  a->tag = 0;
  _actors.erase(a);
  _allocator.make_delete(a);
}

void PhysicsWorld::set_kinematic(Actor* a) {
  if (!a->actor->is_dynamic() || a->actor->is_kinematic())
    return;
  leave(_dynamic_actors, a, &Actor::dynamic_index);
  join(_kinematic_actors, a, &Actor::kinematic_index);
  a->actor->set_kinematic(true);
}

void PhysicsWorld::clear_kinematic(Actor* a) {
  if (!a->actor->is_kinematic())
    return;
  leave(_kinematic_actors, a, &Actor::kinematic_index);
  join(_dynamic_actors, a, &Actor::dynamic_index);
  a->actor->set_kinematic(false);
}

void PhysicsWorld::disable_collision_pair(Actor* a, Actor* b) { _scene->disable_pair(a->actor, b->actor); }

u16 PhysicsWorld::material_index(const MaterialProperties& values) {
  const MaterialKey key{values};
  auto it = _materials.find(key);
  if (it != _materials.end())
    return it->value;
  physics::Material m;
  m.dynamic_friction = values.dynamic_friction;
  m.static_friction = values.static_friction;
  m.restitution = values.restitution;
  m.friction_combine = values.friction_combine_mode;
  m.restitution_combine = values.restitution_combine_mode;
  const u16 index = _scene->create_material(m);
  _materials.insert(key)->value = index;
  return index;
}

void PhysicsWorld::dispatch_line_objects() {
  _line_objects->dispatch(*_debug_lines);
  _line_objects->dispatch(*_ray_lines);
}

}  // namespace tundra
