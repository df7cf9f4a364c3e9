/*
 * Keeps one physics scene in step with the scene graphs of a world's units. Actors, joints and
 * movers are checked, translated into the layer's descriptors and paired with a wrapper object
 * that the layer's object points back to through its user data. Each update runs the queries
 * first, then pushes kinematic node poses into the scene, simulates, and pulls the poses of awake
 * dynamic actors back to their nodes. An actor's place in the kinematic or the awake dynamic list
 * decides which way its pose travels. The calls must come in order: constructor, create_scene,
 * use, release_scene, destructor.
 */
#include "engine/physics/physics_world.h"

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_queries.h"
#include "engine/physics/physics_report.h"
#include "engine/physics/physics_rules.h"
#include "engine/physics/physics_sdk.h"
#include "engine/renderer/line_object.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/thread_profiler.h"
#include "platform/physics/controller.h"
#include "platform/physics/scene.h"

#include <atomic>
#include <cfloat>

#include <cmath>
#include <cstdio>

namespace tundra {

namespace {

// Raised before it is read, so the first world gets serial 1. It is atomic so that worlds made on
// different threads would still get different numbers.
std::atomic<u32> world_serials{0};

// Movers keep this far from what they touch, and ignore moves shorter than the minimum.
constexpr f32 MOVER_SKIN = 0.1f;
constexpr f32 MOVER_MIN_DISTANCE = 0.001f;

// Each list keeps its actors' places in them: removal moves the last actor into the hole.
void join(Vector<Actor*>& list, Actor* a, i32 Actor::*index) {
  // An index of 0 or more means the actor is already in this list, so joining twice leaves one
  // entry.
  if (a->*index >= 0)
    return;
  a->*index = i32(list.size());
  list.push_back(a);
}

void leave(Vector<Actor*>& list, Actor* a, i32 Actor::*index) {
  const i32 i = a->*index;
  if (i < 0)
    return;
  // The hole is filled by the last actor, so the order of the list is not kept: taking A out of
  // [A, B, C] gives [C, B] with C's index now 0. When the actor is itself the last one it is
  // written onto itself, and its index is reset to -1 only at the end, so that value stands.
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

// The rule functions give something non-null when a rule is broken, so a hit means the shape is
// invalid. Mesh and convex shapes also need their mesh pointer, which the other types do without.
bool valid_shape(const ShapeDesc& s) {
  if (physics_rules::shape(s.type, s.geometry, s.local_pose) || physics_rules::material(s.material))
    return false;
  return (s.type != SHAPE_MESH && s.type != SHAPE_CONVEX) || s.mesh != nullptr;
}

// Whether some shape that is no trigger weighs anything.
// Whose actor or mover a warning is about, in a per-thread buffer: "unit scene/crate".
const char* owner_text(const Unit* unit, const IdString64& name) {
  // The text is overwritten by the next call on the same thread, so use it at once and do not call
  // this twice for one message. Longer names are cut to fit.
  thread_local char text[300];
  if (!unit)
    return "no unit";
  snprintf(text, sizeof text, "unit %s", name.id() != 0 ? name.name_text() : "without a name");
  return text;
}

// A mass given for the actor itself is enough. Otherwise one shape with a density above zero must
// count, and triggers and shapes with collision disabled do not.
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

// Has the form of the callback that Scene::visualize takes; the untyped pointer is the LineObject
// handed over beside it in update.
void add_debug_line(void* lines, const Vector3& from, const Vector3& to, u32 colour) {
  static_cast<LineObject*>(lines)->add_line(colour, from, to);
}

// In these row-vector matrices rows 0 to 2 are the axes and row 3 is the position.
Vector3 row(const Matrix4x4& m, u32 r) { return Vector3{m.v[4 * r], m.v[4 * r + 1], m.v[4 * r + 2]}; }

// A point of a mesh placed by the pose (a row vector times the matrix).
Vector3 placed(const Matrix4x4& m, const f32* p) {
  return Vector3{p[0] * m.v[0] + p[1] * m.v[4] + p[2] * m.v[8] + m.v[12],
                 p[0] * m.v[1] + p[1] * m.v[5] + p[2] * m.v[9] + m.v[13],
                 p[0] * m.v[2] + p[1] * m.v[6] + p[2] * m.v[10] + m.v[14]};
}

void draw_shape(LineObject& lines, const physics::ShapeView& s, u32 colour) {
  const Vector3 centre = row(s.pose, 3);
  switch (s.kind) {
    case SHAPE_SPHERE:
      lines.add_sphere(colour, centre, s.geometry[0], 20, 2);
      return;
    case SHAPE_BOX:
      lines.add_box(colour, s.pose, Vector3{s.geometry[0], s.geometry[1], s.geometry[2]});
      return;
    case SHAPE_CAPSULE: {
      // A capsule lies along its local y axis, and geometry[1] is the distance between the centres
      // of its two caps. With 2.0 there, the ends are drawn 1.0 to either side of the centre.
      const Vector3 y = row(s.pose, 1);
      const f32 h = s.geometry[1] * 0.5f;
      lines.add_capsule(colour, Vector3{centre.x - y.x * h, centre.y - y.y * h, centre.z - y.z * h},
                        Vector3{centre.x + y.x * h, centre.y + y.y * h, centre.z + y.z * h}, s.geometry[0], 20, 4);
      return;
    }
    case SHAPE_MESH:
    case SHAPE_CONVEX: {
      // Without triangles the vertices are taken three at a time.
      const u32 triangles = s.indices ? s.triangle_count : s.vertex_count / 3;
      for (u32 t = 0; t < triangles; ++t) {
        Vector3 corner[3];
        for (u32 k = 0; k < 3; ++k) {
          const u32 v = s.indices ? s.indices[3 * t + k] : 3 * t + k;
          corner[k] = placed(s.pose, s.positions + 3 * v);
        }
        // The remainder closes the triangle: the edges run 0-1, 1-2 and 2-0. An edge shared by two
        // triangles is drawn twice.
        for (u32 k = 0; k < 3; ++k)
          lines.add_line(colour, corner[k], corner[(k + 1) % 3]);
      }
      return;
    }
    default:
      XERROR("Cannot draw collision shape for type %i ", i32(s.kind));
  }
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

// The allocator is declared ahead of the containers that use it, so it is built before them and
// destroyed after them; keep that order in the class. No scene exists yet when the constructor is
// done.
PhysicsWorld::PhysicsWorld(PhysicsSDK& sdk, LineObjectManager& lines, JobManager* jobs)
    : _sdk(&sdk),
      _serial(++world_serials),
      _allocator("physics_world", *default_allocator(), false),
      _actors(_allocator),
      _joints(_allocator),
      _movers(_allocator),
      _materials(_allocator),
      _dynamic_actors(_allocator),
      _kinematic_actors(_allocator),
      _line_objects(&lines),
      _events(_allocator),
      _taken_events(_allocator),
      _lost_actors(_allocator),
      _job_manager(jobs) {
  _debug_lines = _line_objects->create();
  _ray_lines = _line_objects->create();
  _queries = _allocator.make_new<PhysicsQueries>(_allocator, jobs);
  _report = _allocator.make_new<MyReport>(*this);
}

// Frees the wrappers only and never touches the scene, so release_scene must have run before.
// Whatever the constructor took from the allocator or from the line manager is given back here
// too.
PhysicsWorld::~PhysicsWorld() noexcept(false) {
  _allocator.make_delete(_queries);
  _line_objects->destroy(_debug_lines);
  _line_objects->destroy(_ray_lines);
  // Their SDK actors went with the scene.
  for (auto& entry : _actors) {
    entry.key->tag = 0;
    _allocator.make_delete(entry.key);
  }
  for (auto& entry : _joints)
    _allocator.make_delete(entry.key);
  for (auto& entry : _movers) {
    entry.key->tag = 0;
    _allocator.make_delete(entry.key);
  }
  _allocator.make_delete(_report);
}

// The scene borrows the report, which the constructor made and the destructor deletes, so the
// report outlives the scene.
void PhysicsWorld::create_scene() {
  _scene = _sdk->sdk().create_scene();
  _scene->set_report(_report);
}

void PhysicsWorld::release_scene() {
  // Askers learn first, while the world is still whole.
  _queries->cancel();
  // Joints go before the actors they connect, and the scene goes last because it releases them
  // all. The wrappers remain with null pointers until the destructor, so destroying or moving
  // single objects is no longer possible after this.
  for (auto& entry : _movers) {
    _scene->release_controller(entry.key->controller);
    entry.key->controller = nullptr;
  }
  for (auto& entry : _joints) {
    _scene->release_joint(entry.key->joint);
    entry.key->joint = nullptr;
  }
  for (auto& entry : _actors) {
    _scene->release_actor(entry.key->actor);
    entry.key->actor = nullptr;
  }
  _sdk->sdk().release_scene(_scene);
  _scene = nullptr;
}

void PhysicsWorld::update(f32 dt) {
  ProfilerScope scope("PhysicsWorld::update");
  scope.step("scene_queries");
  // Runs ahead of the kinematic moves and the simulation, so the queries do not see this update's
  // step.
  _queries->update(*_ray_lines, _sdk->_debug_raycasts);
  scope.step("mirror kinematic");
  for (Actor* a : _kinematic_actors) {
    // The targets must be set before simulate for this step to use them. An actor not linked to a
    // node has no pose to follow and is left alone.
    if (a->node.graph)
      a->actor->move_global_pose(a->node.graph->world[u32(a->node.index)]);
  }
  scope.step("simulate");
  _scene->simulate(dt);
  // The lines of the last update go even when nothing is drawn any more.
  _debug_lines->reset();
  // Either switch brings the layer's own visualization; the shapes of the actors are added only
  // for the SDK's _debug.
  const bool visualized = _sdk->sdk().parameter(physics::PARAMETER_VISUALIZATION_SCALE) > 0.0f;
  if (visualized || _sdk->_debug) {
    scope.step("debug_draw");
    _scene->visualize(add_debug_line, _debug_lines);
    if (_sdk->_debug)
      draw_shapes();
  }
  scope.step("mirror dynamic");
  // Sleeping actors left the list and keep their poses; awake ones put their nodes where they are in the world,
  // also under a parent (ragdoll bones).
  for (Actor* a : _dynamic_actors) {
    if (a->node.graph)
      a->node.set_world_pose(a->actor->global_pose());
  }
}

void PhysicsWorld::draw_shapes() {
  for (auto& entry : _actors) {
    const physics::Actor& a = *entry.key->actor;
    u32 colour = 0xFFFFFFFF;
    // Kinematic is asked first because a kinematic actor is dynamic as well and would otherwise
    // take the second colour pair. Sleeping actors get the darker shade, and static ones keep the
    // default.
    if (a.is_kinematic())
      colour = a.is_sleeping() ? 0xFF006400 : 0xFF00FF00;
    else if (a.is_dynamic())
      colour = a.is_sleeping() ? 0xFF646400 : 0xFFFFFF00;
    for (u32 i = 0; i < a.shape_count(); ++i)
      draw_shape(*_debug_lines, a.shape(i), colour);
  }
}

// Everything that can be checked is checked before the wrapper is allocated, and each failed check
// also returns null, so no later step sees a bad description. The type is tested first because the
// remaining shape checks depend on it.
Actor* PhysicsWorld::create_actor(const ActorDesc& desc, const Matrix4x4& pose, Unit* unit,
                                  const IdString64& unit_name) {
  const ActorProperties& props = desc.actor;
  const bool dynamic = props.flags & ActorProperties::DYNAMIC;
  for (const ShapeDesc& s : desc.shapes) {
    if (s.type >= SHAPE_TYPE_COUNT) {
      XERROR("Unknown shape");
      return nullptr;
    }
    if (!XCHECK(valid_shape(s)))
      return nullptr;
  }
  if (!XCHECK(!physics_rules::actor_template(props)))
    return nullptr;
  // An actor needs at least one shape, and a single infinite or NaN element in the pose refuses
  // it.
  if (!XCHECK_MSG(!desc.shapes.empty() && finite_pose(pose), "invalid NxActorDesc"))
    return nullptr;
  if (dynamic && !has_mass(desc))
    log_warning("Physics", "A moving actor without mass gets mass 1.0 (%s)", owner_text(unit, unit_name));

  // The descriptor below only points into this array, so it has to live until the scene has made
  // the actor.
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
    // Shapes with equal material values get the same index, and the scene's material is made here
    // if the values are new. The density is passed on separately, with the shape.
    d.material = material_index(s.material);
    d.density = s.material.density;
  }
  // The wrapper is made first because the descriptor's user data must already hold its address
  // when the scene creates the actor.
  Actor* a = _allocator.make_new<Actor>();
  a->unit = unit;
  physics::ActorDescriptor d;
  d.shapes = shapes.data();
  d.shape_count = shapes.size();
  d.pose = pose;
  d.flags = props.flags;
  // Mass, inertia and damping are meaningful only for a moving actor; for a static one the
  // descriptor's defaults stay.
  if (dynamic) {
    d.mass = props.mass;
    for (u32 k = 0; k < 3; ++k)
      d.inertia[k] = props.inertia[k];
    d.minimum_inertia_fraction = props.minimum_inertia_fraction;
    d.linear_damping = props.linear_damping;
    d.angular_damping = props.angular_damping;
  }
  d.user_data = a;
  // A pair's contacts are reported when either actor has a callback for them, trigger
  // transitions when the trigger's actor has one.
  const IdString32* callbacks = desc.callbacks;
  // Start of touch also asks for the contact forces, which end of touch does not. An actor with
  // only a trigger-enter callback adds the one TRIGGER_ENTER bit and no contact bits.
  if (callbacks[ON_START_TOUCH].id())
    d.contact_report |= physics::CONTACT_START_TOUCH | physics::CONTACT_FORCES;
  if (callbacks[ON_END_TOUCH].id())
    d.contact_report |= physics::CONTACT_END_TOUCH;
  if (callbacks[ON_TRIGGER_ENTER].id())
    d.trigger_report |= physics::TRIGGER_ENTER;
  if (callbacks[ON_TRIGGER_LEAVE].id())
    d.trigger_report |= physics::TRIGGER_LEAVE;
  if (callbacks[ON_TRIGGER_STAY].id())
    d.trigger_report |= physics::TRIGGER_STAY;
  const char* error = nullptr;
  a->actor = _scene->create_actor(d, &error);
  // The outcome is remembered because the wrapper is freed before the check below, and reading its
  // pointer after that would touch freed memory.
  const bool created = a->actor != nullptr;
  if (!created)
    _allocator.make_delete(a);
  if (!XCHECK_MSG(created, "invalid NxActorDesc"))
    return nullptr;
  _actors.make_room();
  _actors.insert(a);
  // A moving actor starts in exactly one list, and a new dynamic one counts as awake, so its node
  // follows from the next update. A static actor joins neither and keeps both indices at -1.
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

// Removes the actor from everything that could still name it, and only then releases it. The steps
// that ask the layer's actor, such as the joint walk, must stay ahead of release_actor.
void PhysicsWorld::destroy_actor(Actor* a) {
  if (!a->actor->is_dynamic())
    ++_static_changes;
  // The joint wrappers outlive the actor, so the end that names it is cleared: a joint between A
  // and B is left with {null, B} when A goes. Joints already broken are cleared too, just without
  // the warning.
  for (u32 i = 0; i < a->actor->joint_count(); ++i) {
    const physics::Joint* held = a->actor->joint(i);
    Joint* joint = static_cast<Joint*>(held->user_data());
    if (!held->is_broken())
      log_warning("Physics", "The joint %s breaks: its actor %s is destroyed", joint->name.report_name(),
                  a->name.report_name());
    for (Actor*& end : joint->ends)
      if (end == a)
        end = nullptr;
  }
  // At most one of the lists holds the actor; leaving a list it is not in does nothing.
  leave(_dynamic_actors, a, &Actor::dynamic_index);
  leave(_kinematic_actors, a, &Actor::kinematic_index);
  _queries->forget(a);
  forget_events(a);
  // The last entry takes the freed place, so the order of the lost actors is not kept. Without
  // this, take_lost_actors would hand out a freed actor.
  for (u32 i = 0; i < _lost_actors.size(); ++i) {
    if (_lost_actors[i] == a) {
      _lost_actors[i] = _lost_actors.back();
      _lost_actors.pop_back();
      break;
    }
  }
  _scene->release_actor(a->actor);
  a->tag = 0;
  _actors.erase(a);
  _allocator.make_delete(a);
}

bool PhysicsWorld::has(Actor* a) const { return _actors.has(a); }
bool PhysicsWorld::has(Mover* m) const { return _movers.has(m); }

// Harmless for an actor already awake, since join ignores a second entry.
void PhysicsWorld::wake(Actor* a) { join(_dynamic_actors, a, &Actor::dynamic_index); }

void PhysicsWorld::sleep(Actor* a) { leave(_dynamic_actors, a, &Actor::dynamic_index); }

// Static actors and those already kinematic are ignored. A sleeping actor is in no list, so
// leaving the dynamic one is then a no-op and it only joins the kinematic one.
void PhysicsWorld::set_kinematic(Actor* a) {
  if (!a->actor->is_dynamic() || a->actor->is_kinematic())
    return;
  leave(_dynamic_actors, a, &Actor::dynamic_index);
  join(_kinematic_actors, a, &Actor::kinematic_index);
  a->actor->set_kinematic(true);
}

// The actor counts as awake at once, so its node is written from the simulation again at the next
// update instead of driving it.
void PhysicsWorld::clear_kinematic(Actor* a) {
  if (!a->actor->is_kinematic())
    return;
  leave(_kinematic_actors, a, &Actor::kinematic_index);
  join(_dynamic_actors, a, &Actor::dynamic_index);
  a->actor->set_kinematic(false);
}

void PhysicsWorld::disable_collision_pair(Actor* a, Actor* b) { _scene->disable_pair(a->actor, b->actor); }

void PhysicsWorld::hand_over_trigger(Actor* from, Actor* to) { _scene->hand_over_trigger(from->actor, to->actor); }

namespace {

// The layer's description of the joint between the two actors (a null one is the world), with
// the world axis and anchor applied when the description's flags ask for them.
void describe_joint(const JointDesc& desc, Actor* a, Actor* b, physics::JointDescriptor& d) {
  d.kind = desc.type;
  d.actors[0] = a ? a->actor : nullptr;
  d.actors[1] = b ? b->actor : nullptr;
  d.anchor[0] = desc.anchor_1;
  d.anchor[1] = desc.anchor_2;
  d.axis[0] = desc.axis_1;
  d.axis[1] = desc.axis_2;
  d.normal[0] = desc.normal_1;
  d.normal[1] = desc.normal_2;
  d.max_force = desc.max_force;
  d.max_torque = desc.max_torque;
  // The stiffness alone switches a spring on: a spring of 0 with a damper of 5 is passed on as
  // disabled.
  auto spring = [](const JointSpring& s) { return physics::Spring{s.spring != 0.0f, s.spring, s.damper, s.target}; };
  switch (desc.type) {
    case JOINT_SPHERICAL: {
      const SphericalJointData& j = desc.spherical;
      // FLT_MAX and -FLT_MAX stand for a bound that is not set. One real bound is enough to enable
      // the twist limit, and the other is passed on as it is.
      d.twist = {j.twist_low > -FLT_MAX || j.twist_high < FLT_MAX, j.twist_low, j.twist_high};
      // The swing has one limit, measured from 0, and -FLT_MAX means that there is none.
      d.swing = {j.swing_limit > -FLT_MAX, 0.0f, j.swing_limit};
      d.twist_spring = spring(j.twist_spring);
      d.swing_spring = spring(j.swing_spring);
      d.spring = spring(j.joint_spring);
      // The swing axis is given in the joint's space: x the normal, z the axis, y across both.
      d.swing_axis = Vector3{j.swing_axis.z, j.swing_axis.x, j.swing_axis.y};
      break;
    }
    case JOINT_REVOLUTE: {
      const RevoluteJointData& j = desc.revolute;
      // The low bound decides: at -FLT_MAX the hinge turns without a limit, whatever the high
      // bound holds.
      d.limit = {j.limit_low > -FLT_MAX, j.limit_low, j.limit_high};
      // The force decides whether the motor runs, so a target velocity of 0 with some force still
      // gives a motor, one that holds the hinge back.
      d.motor = j.motor.max_force != 0.0f;
      d.motor_velocity = j.motor.velocity_target;
      d.motor_force = j.motor.max_force;
      d.spring = spring(j.spring);
      break;
    }
    case JOINT_DISTANCE: {
      const DistanceJointData& j = desc.distance;
      const bool min = j.min_distance > -FLT_MAX, max = j.max_distance < FLT_MAX;
      // An unset bound gets a neutral value, so one can be given without the other: a maximum of 2
      // alone becomes the range 0 to 2. With neither set the limit is off.
      d.limit = {min || max, min ? j.min_distance : 0.0f, max ? j.max_distance : FLT_MAX};
      d.spring = spring(j.spring);
      break;
    }
    default:
      break;
  }
  // Comes after the rest because the conversion works on a descriptor whose actors and local
  // values are already filled in. Axis and anchor given in the world replace the local ones.
  if (desc.flags & JointDesc::USE_GLOBAL_AXIS)
    physics::set_global_axis(d, desc.global_axis);
  if (desc.flags & JointDesc::USE_GLOBAL_ANCHOR)
    physics::set_global_anchor(d, desc.global_anchor);
}

}  // namespace

// The description is judged as written first. Only when a world axis or anchor is asked for is it
// judged a second time, with the values that the joint would really get.
const physics_rules::Rule* PhysicsWorld::joint_breach(const JointDesc& desc, Actor* a, Actor* b) const {
  if (const physics_rules::Rule* broken = physics_rules::joint_between(desc, a, b))
    return broken;
  if (!(desc.flags & (JointDesc::USE_GLOBAL_AXIS | JointDesc::USE_GLOBAL_ANCHOR)))
    return nullptr;
  // The world axis and anchor carried into the actors' frames must still be numbers the joint
  // takes (an anchor far out, in an actor turned and far out, may not be).
  physics::JointDescriptor d;
  describe_joint(desc, a, b, d);
  // Works on a copy in which only the six converted vectors differ, so the same rules can be asked
  // again and the caller's description stays as it was.
  JointDesc carried = desc;
  carried.axis_1 = d.axis[0];
  carried.axis_2 = d.axis[1];
  carried.anchor_1 = d.anchor[0];
  carried.anchor_2 = d.anchor[1];
  carried.normal_1 = d.normal[0];
  carried.normal_2 = d.normal[1];
  return physics_rules::joint(carried);
}

Joint* PhysicsWorld::create_joint(const JointDesc& desc, Actor* a, Actor* b) {
  if (desc.type >= JOINT_TYPE_COUNT) {
    XERROR("Unknown joint type");
    return nullptr;
  }
  // The warning names the broken rule and its range before the check below reports the failure in
  // general terms.
  const physics_rules::Rule* broken_rule = joint_breach(desc, a, b);
  if (broken_rule)
    log_warning("Physics", "Joint refused: \"%s\" must be %s", broken_rule->key, broken_rule->range);
  if (!XCHECK_MSG(!broken_rule, "invalid NxJointDesc"))
    return nullptr;
  physics::JointDescriptor d;
  describe_joint(desc, a, b, d);
  Joint* joint = _allocator.make_new<Joint>();
  joint->name = desc.name;
  joint->ends[0] = a;
  joint->ends[1] = b;
  // destroy_actor reads this pointer back as a Joint, so it must hold the wrapper and nothing
  // else.
  d.user_data = joint;
  const char* error = nullptr;
  joint->joint = _scene->create_joint(d, &error);
  const bool created = joint->joint != nullptr;
  if (!created) {
    _allocator.make_delete(joint);
    log_warning("Physics", "Joint refused: %s", error);
  }
  if (!XCHECK_MSG(created, "invalid NxJointDesc"))
    return nullptr;
  _joints.make_room();
  _joints.insert(joint);
  return joint;
}

// Works for broken joints and for those whose ends were cleared, since neither end is looked at.
void PhysicsWorld::destroy_joint(Joint* joint) {
  _scene->release_joint(joint->joint);
  _joints.erase(joint);
  _allocator.make_delete(joint);
}

Mover* PhysicsWorld::create_mover(const MoverDesc& desc, const Vector3& foot, Unit* unit,
                                  const IdString64& unit_name) {
  physics::ControllerDescriptor d;
  d.radius = desc.radius;
  // The description gives the full height, the controller only the part between the cap centres:
  // height 1.8 with radius 0.4 leaves 1.0. A height of no more than two radii is raised to 0.001,
  // which makes nearly a sphere of 0.001 more than two radii.
  d.height = desc.height - 2.0f * desc.radius;
  if (d.height <= 0.001f)
    d.height = 0.001f;
  d.slope_limit = desc.slope_limit;
  d.step_offset = desc.step_offset;
  d.skin = MOVER_SKIN;
  d.position[0] = foot.x;
  d.position[1] = foot.y;
  // The controller is placed by its centre, with z up. For radius 0.4, inner height 1.0 and a foot
  // at 0 the centre is at 0.9. The sum is made in double precision, as foot_z undoes it.
  d.position[2] = f64(foot.z) + f64(d.radius) + f64(d.height) / 2.0;
  const bool finite_foot = std::isfinite(foot.x) && std::isfinite(foot.y) && std::isfinite(foot.z);
  if (!XCHECK(!physics_rules::mover(desc) && finite_foot))
    return nullptr;
  // Must come before the filter is fetched by name in the next step.
  if (!XCHECK(physics_properties::global().has_collision_filter(desc.collision_filter)))
    return nullptr;
  const CollisionFilter& filter = physics_properties::global().collision_filter(desc.collision_filter);
  d.is = filter.is;
  d.collides_with = filter.collides_with;
  Mover* m = _allocator.make_new<Mover>();
  d.user_data = m;
  const char* error = nullptr;
  m->controller = _scene->create_controller(d, &error);
  const bool created = m->controller != nullptr;
  if (!created)
    _allocator.make_delete(m);
  if (!XCHECK_MSG(created, "controller not created"))
    return nullptr;
  m->unit = unit;
  m->unit_name = unit_name;
  // Starts from the world's present count, so static actors destroyed earlier do not look like
  // news to this mover.
  m->_static_changes = _static_changes;
  m->world = this;
  m->is = filter.is;
  m->collides_with = filter.collides_with;
  _movers.make_room();
  _movers.insert(m);
  m->actor_hit = desc.on_actor_hit;
  m->mover_hit = desc.on_mover_hit;
  return m;
}

// The event records hold the mover's address, so they are blanked before it is freed.
void PhysicsWorld::destroy_mover(Mover* m) {
  forget_events(m);
  _scene->release_controller(m->controller);
  m->tag = 0;
  _movers.erase(m);
  _allocator.make_delete(m);
}

namespace {

// The foot of a controller, in double precision.
f64 foot_z(const physics::Controller& c) {
  // Undoes the placing in create_mover and set_position. In single precision, heights near 10000
  // would come in steps of about 0.001, too coarse to judge short moves by.
  f64 p[3];
  c.position(p);
  return p[2] - f64(c.radius()) - f64(c.height()) / 2.0;
}

}  // namespace

bool Mover::move(const Vector3& d) {
  if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z)) {
    log_warning("Physics", "A mover's displacement is not finite; not moved (%s)", owner_text(unit, unit_name));
    return false;
  }
  // Taken before the move, since the controller keeps only its present position.
  const f64 z0 = foot_z(*controller);
  // Without a cache of the static geometry a scene change needs no report: seen is all.
  _static_changes = world->static_changes();
  if (!controller->move(d, MOVER_MIN_DISTANCE)) {
    log_warning("Physics", "A mover's move by (%g, %g, %g) from (%g, %g, %g) ends beyond the float range; not moved "
                "(%s)",
                d.x, d.y, d.z, f64(position().x), f64(position().y), z0, owner_text(unit, unit_name));
    return false;
  }
  const f64 z1 = foot_z(*controller);
  // Example: moving down by 0.1 from a foot at 1.0 puts the threshold at 0.91. A foot that ends at
  // 0.95 was stopped, so it stands; one at 0.905 flies. A level or upward move never stands, so
  // callers must include some downward motion to find the ground.
  _standing = d.z < 0.0f && z1 > z0 + 0.9 * f64(d.z);
  if (_standing) {
    // Only one of the counters is above zero after a move: each counts the unbroken run of moves
    // in its state, and a change of state clears the other. They count moves, not time.
    ++_standing_frames;
    _flying_frames = 0;
  } else {
    ++_flying_frames;
    _standing_frames = 0;
  }
  return true;
}

// Standing and both counters keep their values, so they still describe the last move and not the
// new place.
bool Mover::set_position(const Vector3& foot) {
  const f64 centre[3] = {foot.x, foot.y, f64(foot.z) + f64(controller->radius()) + f64(controller->height()) / 2.0};
  return controller->set_position(centre);
}

Vector3 Mover::position() const {
  f64 p[3];
  controller->position(p);
  return Vector3{f32(p[0]), f32(p[1]), f32(foot_z(*controller))};
}

// Materials are shared for the life of the scene, and this code never removes one. The index
// belongs to this world's scene and means nothing in another.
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

// The three ray casts differ only in the mode they pass on; the unnamed pointer is ignored. The
// scene is dereferenced here, so it must exist by then.
void PhysicsWorld::raycast_closest(const Ray& ray, const QueryFilter& filter, void*, RaycastQuery& query) {
  _queries->raycast(*_scene, ray, filter, RaycastQuery::CLOSEST, query);
}

void PhysicsWorld::raycast_any(const Ray& ray, const QueryFilter& filter, void*, RaycastQuery& query) {
  _queries->raycast(*_scene, ray, filter, RaycastQuery::ANY, query);
}

void PhysicsWorld::raycast_all(const Ray& ray, const QueryFilter& filter, void*, RaycastQuery& query) {
  _queries->raycast(*_scene, ray, filter, RaycastQuery::ALL, query);
}

void PhysicsWorld::overlap(const OverlapShape& shape, const QueryFilter& filter, OverlapQuery& query) {
  _queries->overlap(*_scene, shape, filter, query);
}

// Nothing is cleared here: the shape lines remain until the next update resets them.
void PhysicsWorld::dispatch_line_objects() {
  _line_objects->dispatch(*_debug_lines);
  _line_objects->dispatch(*_ray_lines);
}

}  // namespace tundra
