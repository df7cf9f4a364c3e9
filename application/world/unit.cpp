/*
 * Builds a unit's parts from its resource, changes them while the unit lives and takes them down
 * again. The constructor runs init, which copies records onto the unit's own scene graph, mirrors
 * drawable parts through the world's state reflection and asks the physics world for actors,
 * joints and a mover. Order matters there: the graph comes before the parts that point to it,
 * actors before joints and collision pairs, the blender before the state machine. The destructor
 * and reload share teardown, and reload then runs init again on the new resource. Part vectors
 * stay index-aligned with the resource's records, which is why a missing part leaves a null slot
 * instead of shifting the others.
 */
#include "application/world/unit.h"

#include <algorithm>
#include <cfloat>
#include <optional>

#include "application/world/world.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/material/material_resource.h"
#include "foundation/error/error_context.h"
#include "engine/material/material.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/variable_binders.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_manager.h"
#include "platform/physics/joint.h"

namespace tundra {

namespace {

// Both hooks are shared by all units and stay null until set_script_hooks is called, so callers
// test them first.
Unit::EventCallback g_event_callback = nullptr;
Unit::ReleaseScriptData g_release_script_data = nullptr;

// Points are row vectors: the translation sits in elements 12 to 14. With an identity rotation and
// a translation of (5, 0, 0), the point (1, 2, 3) becomes (6, 2, 3).
Vector3 transform_point(const Matrix4x4& m, const Vector3& p) {
  return {p.x * m.v[0] + p.y * m.v[4] + p.z * m.v[8] + m.v[12], p.x * m.v[1] + p.y * m.v[5] + p.z * m.v[9] + m.v[13],
          p.x * m.v[2] + p.y * m.v[6] + p.z * m.v[10] + m.v[14]};
}

// Leaves the translation out, so normals and axes turn with the matrix but do not shift. The
// result is not renormalised: a scale in the matrix changes its length.
Vector3 transform_direction(const Matrix4x4& m, const Vector3& d) {
  return {d.x * m.v[0] + d.y * m.v[4] + d.z * m.v[8], d.x * m.v[1] + d.y * m.v[5] + d.z * m.v[9],
          d.x * m.v[2] + d.y * m.v[6] + d.z * m.v[10]};
}

// Every element freed through `free` and nulled; the vector keeps its size.
template <class T, class F> void free_all(Vector<T*>& parts, F&& free) {
  // Iterates by reference so that nulling reaches the slot itself; a second pass over the same
  // vector then frees nothing.
  for (T*& part : parts) {
    if (part)
      free(part);
    part = nullptr;
  }
}

// The vector holds `n` null elements.
template <class T> void null_elements(Vector<T*>& parts, u32 n) {
  parts.resize(n);
  for (T*& part : parts)
    part = nullptr;
}

// Copies of the resource's cameras or lights on the unit's graph, each with its render twin.
template <class Twin, class T>
void copy_placed(Vector<T*>& parts, const Vector<T*>& from, Allocator& a, SceneGraph& graph,
                 StateReflection& reflection) {
  null_elements(parts, from.size());
  for (u32 i = 0; i < from.size(); ++i) {
    T* part = parts[i] = a.make_new<T>(*from[i]);
    // The copy brought along the source's render state. It is cleared so that this part gets a
    // state of its own, then pointed at the unit's graph instead of the resource's.
    part->state = {};
    part->scene_graph = graph.state.handle;
    part->graph = &graph;
    if (reflection.current_set())
      reflection.create<Twin>(part->state, *part);
  }
}

}  // namespace

void Unit::set_script_hooks(EventCallback event, ReleaseScriptData release_script_data) {
  g_event_callback = event;
  g_release_script_data = release_script_data;
}

Unit::Unit(UnitResource* resource, MaterialResource* material, World* world, const Matrix4x4& pose)
    : _tag(TAG),
      _allocator("unit", *default_allocator()),
      _world(world),
      _resource(resource),
      _material_resource(material),
      _scene_graph(_allocator),
      _nodes(_allocator),
      _meshes(_allocator),
      _cameras(_allocator),
      _lights(_allocator),
      _actors(_allocator),
      _joints(_allocator),
      _script_data(_allocator) {
  _reference = UnitReference::add(this);
  unit_resource::unit_made(*resource);
  // Each unit starts from its own copy of the resource's script data, so what scripts change in
  // one unit does not reach another.
  const Vector<char>& image = resource->data.buffer();
  _script_data.assign(image.data(), image.size());
  // Comes last because init reads the world, the resource and the material set above, and hands
  // this unit to the physics world.
  init(pose);
}

Unit::~Unit() {
  UnitReference::remove(_reference);
  // Runs while the script data still exists, as the hook has to read the references held in it.
  if (g_release_script_data)
    g_release_script_data(_script_data);
  teardown();
  unit_resource::unit_gone(*_resource);
  // Through a volatile place: scripts read the tag of a unit that is gone.
  *static_cast<volatile u32*>(&_tag) = 0;
  _nodes.set_capacity(0);
  _meshes.set_capacity(0);
  _cameras.set_capacity(0);
  _lights.set_capacity(0);
  _actors.set_capacity(0);
  _joints.set_capacity(0);
}

const char* Unit::name() const { return _resource->name.name_text(); }

void Unit::init(const Matrix4x4& pose) {
  StateReflection& reflection = *_world->state_reflection();
  ShaderManager* shaders = static_cast<ShaderManager*>(reflection.shader_manager());
  // Null when the reflection has no current set. The unit is then built without render twins,
  // while its graph, meshes, actors and joints are still made.
  Allocator* objects = reflection.current_set() ? reflection.current_set()->object_allocator() : nullptr;
  const UnitResource& r = *_resource;

  // The graph: the resource's, placed at the pose, with its render twin. A unit stands on its first
  // node: one whose scene has none gets a root of its own, so that every reader of its graph finds
  // the unit's pose at node 0.
  _scene_graph = r.scene_graph;
  if (_scene_graph.node_count() == 0) {
    _scene_graph.local.push_back(binder_math::identity());
    _scene_graph.world.push_back(binder_math::identity());
    _scene_graph.parents.push_back(SceneGraph::ROOT);
    _scene_graph.names.push_back(IdString32());
  }
  // Must precede the creation of the render twin, which is handed the world matrices as they stand
  // at that point.
  _scene_graph.transform(pose);
  if (objects)
    reflection.create<RenderSceneGraph>(_scene_graph.state, *objects, _scene_graph.node_count(),
                                        _scene_graph.world.data());

  null_elements(_nodes, r.nodes.size());
  for (u32 i = 0; i < r.nodes.size(); ++i) {
    _nodes[i] = _allocator.make_new<UnitNode>(*r.nodes[i]);
    // The copied node still points where the resource's node did; from here on it refers to this
    // unit's graph.
    _nodes[i]->node.graph = &_scene_graph;
  }

  null_elements(_meshes, r.renderables.size());
  for (u32 i = 0; i < r.renderables.size(); ++i) {
    const MeshObject& from = *r.renderables[i];
    // A geometry without render resources would reach the render thread with handle -1.
    const MeshGeometry* g = from.geometry;
    if (!g || g->vertex_stream.header.render_resource_handle == RenderResource::NOT_INITIALIZED) {
      XERROR("Unit %s: the mesh %u (%s) has no render resources; it is left out", name(), i, from.name.name_text());
      // Slot i stays null, so the meshes after it keep the index of their record in the resource.
      continue;
    }
    MeshObject* mesh = _allocator.make_new<MeshObject>(_allocator, from, _material_resource);
    mesh->scene_graph = _scene_graph.state.handle;
    _meshes[i] = mesh;
    // A mesh with neither bit is neither drawn nor casts shadows, so it gets no render objects;
    // teardown tests the same two bits before destroying them.
    if ((mesh->visibility & (MeshObject::VIEW | MeshObject::SHADOWS)) && objects && shaders) {
      // A material's shader is looked up here: a report names the material resource and its file.
      std::optional<ErrorContext> materials, from_file;
      if (_material_resource) {
        materials.emplace("With the materials of:", _material_resource->name);
        if (_material_resource->file[0])
          from_file.emplace("From file:", String(_material_resource->file));
      }
      // The materials are mirrored before the mesh that holds them, so their states are already
      // filled in when the mesh object is created.
      for (Material& m : mesh->materials)
        reflection.create<RenderMaterial>(m.state, *objects, m, *shaders);
      reflection.create<RenderMeshObject>(mesh->state, *objects, *mesh);
    }
  }

  copy_placed<RenderCamera>(_cameras, r.cameras, _allocator, _scene_graph, reflection);
  copy_placed<RenderLight>(_lights, r.lights, _allocator, _scene_graph, reflection);

  null_elements(_actors, r.actors.size());
  for (u32 i = 0; i < r.actors.size(); ++i) {
    // A disabled actor keeps a null slot that create_actor can fill later. The pose is passed
    // along because update_world has not run yet, so the node's world matrix is not what places
    // the actor here.
    if (r.actors[i]->enabled)
      _actors[i] = make_actor(i, &pose);
  }

  // Needs the finished actor vector: make_joint looks its ends up there and refuses a joint whose
  // actor is null.
  null_elements(_joints, r.joints.size());
  for (u32 i = 0; i < r.joints.size(); ++i) {
    if (r.joints[i].enabled)
      _joints[i] = make_joint(i, pose);
  }

  PhysicsWorld& physics = *_world->physics_world();
  // Only the first mover record is used, and only the pose's translation reaches it, not its
  // rotation.
  if (!r.movers.empty())
    _mover = physics.create_mover(r.movers[0], Vector3{pose.v[12], pose.v[13], pose.v[14]}, this, r.name);

  for (const CollisionPair& pair : r.disabled_collision_pairs) {
    // The tests run left to right, so -1 or an index past the vector never reaches the element
    // access. With three actors, the pair (0, 3) is reported and skipped.
    const auto made = [&](i32 i) { return i >= 0 && u32(i) < _actors.size() && _actors[u32(i)]; };
    if (!made(pair.first) || !made(pair.second)) {
      XERROR("Unit %s: the disabled collision pair (%d, %d) names an actor the unit did not make; it is left out",
             name(), pair.first, pair.second);
      continue;
    }
    physics.disable_collision_pair(_actors[u32(pair.first)], _actors[u32(pair.second)]);
  }

  // Brings the world matrices up to date before the blender is made on the graph. Null is passed
  // because no change mask is collected here.
  _scene_graph.update_world(nullptr);

  // When the bones resource is missing, the blender stays null and make_state_machine reports that
  // it has nothing to drive.
  if (!r.animation_blender_bones.empty()) {
    if (const auto* bones = static_cast<const Vector<String>*>(animation_resource("bones", r.animation_blender_bones)))
      _blender = _world->create_blender(_scene_graph, *bones);
  }
  if (!r.animation_state_machine.empty())
    make_state_machine();
}

void Unit::teardown() {
  StateReflection& reflection = *_world->state_reflection();
  reflection.destroy(_scene_graph.state);
  free_all(_nodes, [&](UnitNode* n) { _allocator.make_delete(n); });
  free_all(_meshes, [&](MeshObject* m) {
    if (m->visibility & (MeshObject::VIEW | MeshObject::SHADOWS))
      reflection.destroy_unit_objects(*m);
    _allocator.make_delete(m);
  });
  free_all(_cameras, [&](Camera* c) {
    reflection.destroy(c->state);
    _allocator.make_delete(c);
  });
  free_all(_lights, [&](Light* l) {
    reflection.destroy(l->state);
    _allocator.make_delete(l);
  });
  PhysicsWorld& physics = *_world->physics_world();
  // The joints go first: an actor destroyed under a joint would break it, and say so.
  free_all(_joints, [&](Joint* j) { physics.destroy_joint(j); });
  free_all(_actors, [&](Actor* a) { physics.destroy_actor(a); });
  if (_mover)
    physics.destroy_mover(_mover);
  _mover = nullptr;
  // The machine drives the blender: it goes first, so it never holds a blender that is gone.
  if (_state_machine)
    _world->destroy_state_machine(_state_machine);
  _state_machine = nullptr;
  if (_blender)
    _world->destroy_blender(_blender);
  _blender = nullptr;
}

void Unit::reload(UnitResource* resource) {
  // Read before teardown and init, which replace the graph. Node 0 always exists, because init
  // adds a root to an empty graph.
  const Matrix4x4 pose = _scene_graph.world[0];
  // The copy of the new graph forgets the link; a linked unit goes on following the same node.
  SceneGraph* link_graph = _scene_graph.link_graph;
  const i32 link_node = _scene_graph.link_node;
  const bool linked = _scene_graph.parents[0] == SceneGraph::LINKED;
  const Matrix4x4 root_transform = _scene_graph.root_transform;
  const Matrix4x4 local = _scene_graph.local[0];
  // The actors go only once the new ones are made: a trigger hands what is inside it to the
  // trigger made in its place, so that its entries and leaves stay paired across the reload.
  TempAllocator ta;
  Vector<Actor*> old_actors(ta);
  for (Actor*& a : _actors) {
    old_actors.push_back(a);
    a = nullptr;
  }
  // The actor slots are null by now, so teardown destroys the joints, the mover and the other
  // parts but leaves the old actors alive for the handover below.
  teardown();
  // The new resource is told of the unit before the old one is told it has gone, so when both are
  // the same resource it is not left without this unit in between.
  unit_resource::unit_made(*resource);
  unit_resource::unit_gone(*_resource);
  _resource = resource;
  init(pose);
  PhysicsWorld& physics = *_world->physics_world();
  // Old and new actors are matched by index alone. If the old resource had three actors and the
  // new one has two, actor 2 has no successor and is just destroyed.
  for (u32 i = 0; i < old_actors.size(); ++i) {
    if (!old_actors[i])
      continue;
    if (i < _actors.size() && _actors[i])
      physics.hand_over_trigger(old_actors[i], _actors[i]);
    physics.destroy_actor(old_actors[i]);
  }
  // Has to follow init, which overwrote the graph. The saved link and transforms go back in, and
  // node 0 is marked dirty because its local matrix changed after init's update.
  if (linked) {
    _scene_graph.link_graph = link_graph;
    _scene_graph.link_node = link_node;
    _scene_graph.root_transform = root_transform;
    _scene_graph.parents[0] = SceneGraph::LINKED;
    _scene_graph.local[0] = local;
    _scene_graph.mark_dirty(0);
  }
}

u32 Unit::moving_state() const {
  u32 state = 0;
  // The comparison includes the last frame: set_moving_frames(5) at frame 100 stores 105, so the
  // unit still counts as moving in frame 105 and stops in 106. A unit with a blender counts as
  // moving whatever the frame.
  if (_blender || _moving_until >= _world->frame())
    state |= MOVING;
  for (const Actor* a : _actors) {
    // An actor's dynamic index is 0 or above while it is awake; one such actor is enough, so the
    // search stops there.
    if (a && a->dynamic_index >= 0) {
      state |= AWAKE;
      break;
    }
  }
  return state;
}

void Unit::set_moving_frames(u32 n) { _moving_until = _world->frame() + n; }

namespace {
template <class T> i32 find_named(const Vector<T*>& parts, IdString32 name) {
  for (u32 i = 0; i < parts.size(); ++i) {
    if (parts[i] && parts[i]->name == name)
      return i32(i);
  }
  return -1;
}
}  // namespace

i32 Unit::find_camera(IdString32 name) const { return find_named(_cameras, name); }
i32 Unit::find_light(IdString32 name) const { return find_named(_lights, name); }
// Searches the resource rather than the unit's own actors, so an actor that is disabled or was
// destroyed still has an index to pass to create_actor.
i32 Unit::find_actor(IdString32 name) const { return find_named(_resource->actors, name); }

i32 Unit::find_joint(IdString32 name) const {
  for (u32 i = 0; i < _resource->joints.size(); ++i) {
    if (_resource->joints[i].name == name)
      return i32(i);
  }
  return -1;
}

Actor* Unit::make_actor(u32 index, const Matrix4x4* pose) {
  const ActorResource& a = *_resource->actors[index];
  const i32 node = _scene_graph.find(a.node);
  if (node == SceneGraph::NOT_FOUND) {
    XERROR("Unit %s: the actor %s is on the node %s, which the unit lacks; it is left out", name(), a.name.name_text(),
           a.node.name_text());
    return nullptr;
  }
  TempAllocator ta;
  ActorDesc desc(ta);
  a.make_actor_desc(desc);
  // With a pose, the actor's own offset is applied first and the unit's pose after it: an offset
  // of (1, 0, 0) under an unrotated pose at (10, 0, 0) lands at (11, 0, 0). Without one, the
  // node's current world matrix is used, so the actor appears where the node has moved to.
  const Matrix4x4 at = pose ? binder_math::multiply(a.pose, *pose) : _scene_graph.world[u32(node)];
  Actor* actor = _world->physics_world()->create_actor(desc, at, this, _resource->name);
  if (actor) {
    actor->node = {node, &_scene_graph};
    actor->name = a.name;
  }
  return actor;
}

Joint* Unit::make_joint(u32 index, const Matrix4x4& frame) {
  // Worked on as a copy, since the world-frame ends are rewritten below and the resource's record
  // must stay usable for other units and later calls.
  JointDesc desc = _resource->joints[index];
  Actor* ends[2] = {nullptr, nullptr};
  const IdString32 names[2] = {desc.actor_1, desc.actor_2};
  Vector3* anchors[2] = {&desc.anchor_1, &desc.anchor_2};
  Vector3* normals[2] = {&desc.normal_1, &desc.normal_2};
  Vector3* axes[2] = {&desc.axis_1, &desc.axis_2};
  for (u32 e = 0; e < 2; ++e) {
    // An id of 0 means the end has no actor and is fixed to the world: its anchor, normal and axis
    // go through the frame. An end with an actor keeps its values as the resource gives them.
    if (names[e].id() != 0) {
      const i32 i = find_actor(names[e]);
      if (i < 0 || !_actors[u32(i)]) {
        XERROR("Unit %s: the joint %s names the actor %s, which the unit %s; it is left out", name(),
               desc.name.name_text(), names[e].name_text(), i < 0 ? "lacks" : "did not make");
        // One bad end drops the whole joint, even if the other end was resolved.
        return nullptr;
      }
      ends[e] = _actors[u32(i)];
    } else {
      *anchors[e] = transform_point(frame, *anchors[e]);
      *normals[e] = transform_direction(frame, *normals[e]);
      *axes[e] = transform_direction(frame, *axes[e]);
    }
  }
  return _world->physics_world()->create_joint(desc, ends[0], ends[1]);
}

bool Unit::has_part(u32 index, u32 count, const char* kind) const {
  if (index < count)
    return true;
  XERROR("Unit %s has no %s %u (it has %u)", name(), kind, index, count);
  return false;
}

Actor* Unit::create_actor(u32 index) {
  if (!has_part(index, _actors.size(), "actor"))
    return nullptr;
  // An actor that exists is returned as it is. When making a new one fails, the slot stays null
  // and the caller gets null.
  if (!_actors[index]) {
    _actors[index] = make_actor(index, nullptr);
    // A new body is awake without a wake-up report: its unit joins the world's awake units.
    if (moving_state() & AWAKE)
      _world->wake_unit(this);
  }
  return _actors[index];
}

void Unit::destroy_actor(u32 index) {
  if (!has_part(index, _actors.size(), "actor"))
    return;
  if (_actors[index])
    _world->physics_world()->destroy_actor(_actors[index]);
  _actors[index] = nullptr;
}

Joint* Unit::create_joint(u32 index) {
  if (!has_part(index, _joints.size(), "joint"))
    return nullptr;
  Joint*& joint = _joints[index];
  // A broken joint is destroyed and its slot emptied, so that the code below makes a fresh one; an
  // intact joint is returned unchanged.
  if (joint && joint->joint && joint->joint->is_broken()) {
    _world->physics_world()->destroy_joint(joint);
    joint = nullptr;
  }
  if (!joint)
    joint = make_joint(index, _scene_graph.world[0]);
  return joint;
}

void Unit::destroy_joint(u32 index) {
  if (!has_part(index, _joints.size(), "joint"))
    return;
  if (_joints[index])
    _world->physics_world()->destroy_joint(_joints[index]);
  _joints[index] = nullptr;
}

void* Unit::animation_resource(const char* type, const String& resource_name) {
  // get reports a missing resource ("Resource not loaded"), autoloading it first when it may.
  return _world->resource_manager()->get(IdString64(type), IdString64(resource_name));
}

void Unit::make_state_machine() {
  // A machine drives a blender: without one (no "bones" resource) it would drive nothing.
  if (!_blender) {
    XERROR("Unit %s: the state machine %s needs an animation blender, and the unit has none", name(),
           _resource->animation_state_machine.c_str());
    return;
  }
  if (const auto* layers = static_cast<const AnimationStateMachine::Layers*>(
          animation_resource("state_machine", _resource->animation_state_machine)))
    _state_machine = _world->create_state_machine(*layers, *_blender, this);
}

// Does nothing while a machine exists. After a disable it makes a new machine from the resource,
// so the earlier machine's progress is not resumed.
void Unit::enable_animation_state_machine() {
  if (!_state_machine)
    make_state_machine();
}

void Unit::disable_animation_state_machine() {
  if (_state_machine)
    _world->destroy_state_machine(_state_machine);
  _state_machine = nullptr;
}

void Unit::set_visibility(IdString32 group, bool visible) {
  set_visibility_group(_meshes.data(), _meshes.size(), group, visible, _resource->visibility_groups);
}

// Takes the eight corners of each mesh's bounds into node 0's frame and grows the box around them.
// The inverted start values make the first corner set both min and max. It reads the world
// matrices as last updated, so pending local changes do not show.
OrientedBox Unit::box() const {
  // A unit without meshes has an empty box, at its root.
  OrientedBox b = {_scene_graph.world[0],
                   {FLT_MAX, FLT_MAX, FLT_MAX},
                   {-FLT_MAX, -FLT_MAX, -FLT_MAX}};
  Matrix4x4 inverse_pose;
  inverse(inverse_pose, b.pose);
  for (const MeshObject* mesh : _meshes) {
    if (!mesh || !mesh->geometry)
      continue;
    const Vector3& lo = mesh->geometry->bounds_min;
    const Vector3& hi = mesh->geometry->bounds_max;
    // Goes from the mesh node's frame to the world and then back through the inverse of node 0's
    // pose, which leaves only the node's placement relative to the unit.
    const Matrix4x4 to_unit = binder_math::multiply(_scene_graph.world[u32(mesh->node)], inverse_pose);
    for (u32 i = 0; i < 8; ++i) {
      // The low three bits of i choose the side on x, y and z: i = 5 gives (hi.x, lo.y, hi.z). A
      // rotation can make any corner the outermost, so min and max alone would not do.
      const Vector3 corner = {i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z};
      const Vector3 p = transform_point(to_unit, corner);
      b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
      b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
    }
  }
  return b;
}

i32 Unit::handle_script_event(LuaEnvironment* env, IdString32 event, const void* record) {
  const UnitScriptEvents& events = _resource->script_events;
  // The lookup below relies on the entries being in key order; an unsorted map is reported and
  // treated as having no callback.
  if (!XCHECK_MSG(events.is_sorted(), "SortMap not sorted"))
    return 0;
  const u32 i = events.find_index(event.id());
  // An index equal to the size means that the event was not found.
  if (i == events.size())
    return 0;
  const UnitScriptEvent& e = events.entry(i).value;
  if (e.object.empty() || !g_event_callback)
    return 0;
  return g_event_callback(env, *this, e, record);
}

}  // namespace tundra
