#include "application/world/world.h"

#include <atomic>

#include "application/gui/gui_world.h"
#include "application/particle/particle_world.h"
#include "application/sound/sound_world.h"
#include "application/world/unit.h"
#include "engine/animation/animation_blender.h"
#include "engine/material/material_resource.h"
#include "engine/physics/physics_sdk.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/line_object.h"
#include "engine/renderer/line_object_drawer.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/viewport.h"
#include "foundation/error/error_context.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {

namespace {

ShaderManager& shaders_of(StateReflection& reflection) {
  XASSERT_MSG(reflection.shader_manager(), "the world's state reflection has no shader manager");
  return *static_cast<ShaderManager*>(reflection.shader_manager());
}

// Where new render twins are made: the current set's object allocator.
Allocator& objects_of(StateReflection& reflection) {
  XASSERT(reflection.current_set() && reflection.current_set()->object_allocator());
  return *reflection.current_set()->object_allocator();
}

Matrix4x4 identity() {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
  return m;
}

}  // namespace

World::World(ResourceManager* resources, JobManager* jobs, StateReflection* reflection, PhysicsSDK* physics,
             bool sound_disabled)
    : TraceAllocator("world", *default_allocator()),
      _resource_manager(resources),
      _job_manager(jobs),
      _state_reflection(reflection),
      _scene_graph_manager(jobs),
      _lock(CriticalSection::DEFAULT_SPIN_COUNT),
      _moving_units(*this),
      _awake_units(*this),
      _linked_units(*this),
      _units(*this),
      _reflection_workload("world_reflection_job", 0),
      _animation_player(*jobs),
      _physics_sdk(physics),
      _viewports(*this) {
  _reflection_workload.set_kernel(reflection_kernel);
  ShaderManager& shaders = shaders_of(*reflection);
  _line_object_manager = make_new<LineObjectManager>(*this);
  _debug_lines = _line_object_manager->create();
  _particle_lines = _line_object_manager->create();
  reflection->create<RenderLineObjectDrawer>(_line_object_manager->drawer, objects_of(*reflection), shaders);

  _physics_world = physics->create_world(*_line_object_manager);

  _blender_manager = make_new<AnimationBlenderManager>(_animation_player, *jobs);
  _state_machine_manager = make_new<AnimationStateMachineManager>(*resources);
  // The request buffer is shared with the render side, which may let go of it after the world is
  // gone: it lives on the default allocator, not on the world's.
  _particle_world = make_new<ParticleWorld>(resources, jobs, reflection, *default_allocator());
  _particle_world->create_render_object();
  _sound_world = make_new<SoundWorld>(sound_disabled);
  _gui_world = make_new<GuiWorld>(*this, *reflection, resources, shaders);
}

World::~World() noexcept(false) {
  // Scripts are expected to destroy their viewports first; one left behind is no reason to stop
  // the program at the leak check.
  if (!_viewports.empty()) {
    log_warning("World", "%u viewports were not destroyed before their world; they go with it", _viewports.size());
    while (!_viewports.empty())
      destroy_viewport(_viewports.back());
  }
  for (Unit* unit : _units)
    make_delete(unit);
  _units.clear();

  make_delete(_gui_world);
  make_delete(_sound_world);
  _state_reflection->destroy(_particle_world->render_state());
  make_delete(_particle_world);
  _physics_sdk->destroy_world(_physics_world);

  _line_object_manager->destroy(_debug_lines);
  _line_object_manager->destroy(_particle_lines);
  _state_reflection->destroy(_line_object_manager->drawer);
  make_delete(_line_object_manager);

  make_delete(_blender_manager);
  make_delete(_state_machine_manager);

  _viewports.set_capacity(0);
  _moving_units.set_capacity(0);
  _awake_units.set_capacity(0);
  _linked_units.set_capacity(0);
  _units.set_capacity(0);
}

bool World::owns(const Unit* unit) const {
  for (const Unit* u : _units) {
    if (u == unit)
      return true;
  }
  return false;
}

bool World::check_owned(const Unit* unit, const char* operation) const {
  if (owns(unit))
    return true;
  XERROR("Cannot %s the unit %p: it is no live unit of this world", operation, static_cast<const void*>(unit));
  return false;
}

Unit* World::spawn_unit(IdString64 name, const Matrix4x4& pose) {
  ErrorContext context("While spawning unit:", name);
  static const IdString64 unit_type("unit");
  static const IdString64 material_type("material");
  if (UnitReference::count() >= i32(UnitReference::MAX_UNITS)) {
    XERROR("Unit %s not spawned: all %u unit references are taken", name.name_text(),
           UnitReference::MAX_UNITS);
    return nullptr;
  }
  auto* resource = static_cast<UnitResource*>(_resource_manager->get(unit_type, name));
  if (!resource)
    return nullptr;  // reported by the resource manager
  MaterialResource* material = _resource_manager->can_get(material_type, name)
                                   ? static_cast<MaterialResource*>(_resource_manager->get(material_type, name))
                                   : nullptr;
  Unit* unit = make_new<Unit>(resource, material, this, pose);
  _units.push_back(unit);
  if (unit->moving_state() & Unit::MOVING)
    set_unit_moving(unit, 1);
  // A body starts awake without a wake-up report: listed now, its fall is drawn from the start.
  if (unit->moving_state() & Unit::AWAKE)
    wake_unit(unit);
  return unit;
}

void World::remove_from(Vector<Unit*>& list, i32& index, i32 Unit::*member) {
  if (index < 0)
    return;
  const u32 i = u32(index);
  const u32 last_index = list.size() - 1;
  Unit* last = list.back();
  list[i] = last;
  last->*member = i32(i);
  list.pop_back();
  index = -1;
  // A callback of an update removed the unit after its scene-graph pass: the masks hold entries
  // for the units listed then (units listed later have none yet).
  if (Vector<ChangeMask>* changes = changes_of(list); changes && i < changes->size()) {
    if (last_index < changes->size()) {
      (*changes)[i] = (*changes)[last_index];
      changes->pop_back();
    } else {
      (*changes)[i] = ChangeMask{};
    }
  }
}

Vector<ChangeMask>* World::changes_of(const Vector<Unit*>& list) const {
  if (&list == &_moving_units)
    return _changes_moving;
  if (&list == &_awake_units)
    return _changes_awake;
  return nullptr;
}

void World::destroy_unit(Unit* unit) {
  u32 at = 0;
  while (at < _units.size() && _units[at] != unit)
    ++at;
  if (at == _units.size()) {
    check_owned(unit, "destroy");
    return;
  }
  // Children would go on following a node of freed memory: they stay where they are instead.
  // Unlinking swaps the last linked unit into the freed place, which was visited already.
  for (u32 i = _linked_units.size(); i-- > 0;) {
    if (i < _linked_units.size() && _linked_units[i]->_parent == unit)
      unlink_unit(_linked_units[i]);
  }
  _units.erase(_units.begin() + at);
  remove_from(_moving_units, unit->_moving_index, &Unit::_moving_index);
  remove_from(_awake_units, unit->_awake_index, &Unit::_awake_index);
  remove_from(_linked_units, unit->_linked_index, &Unit::_linked_index);
  make_delete(unit);
}

void World::link_unit(Unit* child, Unit* parent, u32 node) {
  if (!check_owned(child, "link") || !check_owned(parent, "link to"))
    return;
  // Linking below itself would make the link depth of the update never end.
  for (const Unit* u = parent; u; u = u->_parent) {
    if (u == child) {
      XERROR("Cannot link the unit %s to %s: %s", child->name(), parent->name(),
             u == parent ? "a unit cannot follow itself" : "the parent follows the unit already");
      return;
    }
  }
  if (node >= parent->_scene_graph.node_count()) {
    XERROR("Cannot link the unit %s to the node %u of %s, whose graph has %u nodes", child->name(), node,
           parent->name(), parent->_scene_graph.node_count());
    return;
  }
  if (child->_linked_index < 0) {
    child->_linked_index = i32(_linked_units.size());
    _linked_units.push_back(child);
  }
  SceneGraph& graph = child->_scene_graph;
  graph.local[0] = identity();
  graph.mark_dirty(0);
  const SceneGraphNodeRef link = parent->_scene_graph.node(node);
  graph.link_graph = link.graph;
  graph.link_node = link.index;
  graph.parents[0] = SceneGraph::LINKED;
  child->_parent = parent;
}

void World::unlink_unit(Unit* child) {
  if (!check_owned(child, "unlink") || child->_linked_index < 0)
    return;
  remove_from(_linked_units, child->_linked_index, &Unit::_linked_index);
  SceneGraph& graph = child->_scene_graph;
  graph.parents[0] = SceneGraph::ROOT;
  SceneGraphNodeRef{0, &graph}.set_local_pose(graph.world[0]);
  graph.link_graph = nullptr;
  child->_parent = nullptr;
}

// The test before the lock keeps the common case (a unit listed already) free of it.
void World::append_listed(Vector<Unit*>& list, Unit* unit, i32& place) {
  std::atomic_ref<i32> index(place);
  if (index.load(std::memory_order_relaxed) != -1)
    return;
  _lock.enter();
  // Tested again: another thread may have listed the unit since the test above.
  if (index.load(std::memory_order_relaxed) == -1) {
    index.store(i32(list.size()), std::memory_order_relaxed);
    list.push_back(unit);
  }
  _lock.leave();
}

void World::set_unit_moving(Unit* unit, u32 frames) {
  std::atomic_ref<u32>(unit->_moving_until).store(_frame + frames, std::memory_order_relaxed);
  append_listed(_moving_units, unit, unit->_moving_index);
}

void World::wake_unit(Unit* unit) { append_listed(_awake_units, unit, unit->_awake_index); }

void World::reload_units(UnitResource* old_resource, UnitResource* new_resource) {
  for (Unit* unit : _units) {
    if (unit->_resource != old_resource)
      continue;
    unit->reload(new_resource);
    if (unit->moving_state() & Unit::AWAKE)
      wake_unit(unit);
    // A child on a node the new graph lacks would read past its parent's matrices.
    for (u32 i = _linked_units.size(); i-- > 0;) {
      Unit* child = i < _linked_units.size() ? _linked_units[i] : nullptr;
      if (child && child->_parent == unit && u32(child->_scene_graph.link_node) >= unit->_scene_graph.node_count())
        unlink_unit(child);
    }
  }
}

void World::reload_materials(const MaterialResource* old_resource, MaterialResource* new_resource) {
  for (Unit* unit : _units)
    if (unit->_material_resource == old_resource)
      unit->_material_resource = new_resource;
}

LineObject* World::create_line_object() { return _line_object_manager->create(); }

void World::destroy_line_object(LineObject* object) { _line_object_manager->destroy(object); }

void World::dispatch_line_object(LineObject& object) { _line_object_manager->dispatch(object); }

AnimationBlender* World::create_blender(SceneGraph& graph, const Vector<String>& bones) {
  return _blender_manager->create(graph, bones);
}

void World::destroy_blender(AnimationBlender* blender) { _blender_manager->destroy(blender); }

AnimationStateMachine* World::create_state_machine(const Vector<state_machine_resource::Layer>& resource,
                                                   AnimationBlender& blender, void* owner) {
  return _state_machine_manager->create(resource, blender, owner);
}

void World::destroy_state_machine(AnimationStateMachine* machine) { _state_machine_manager->destroy(machine); }

Viewport* World::create_viewport(const ViewportTemplate& t, f32 aspect) {
  Viewport* viewport = make_new<Viewport>(t, *this, aspect);
  // The twin gets no resource set: the viewport's own is freed with it by destroy_viewport, while
  // the render thread releases the twin only later.
  _state_reflection->create<RenderViewport>(viewport->state, objects_of(*_state_reflection), t, nullptr, aspect);
  _viewports.push_back(viewport);
  return viewport;
}

void World::destroy_viewport(Viewport* viewport) {
  u32 at = 0;
  while (at < _viewports.size() && _viewports[at] != viewport)
    ++at;
  if (!XCHECK(at < _viewports.size()))
    return;
  for (auto& entry : viewport->materials)
    _state_reflection->destroy(entry.value.state);
  _state_reflection->destroy(viewport->state);
  make_delete(viewport);
  _viewports.erase_swap(_viewports.begin() + at);
}

void World::set_viewport_material(Viewport* viewport, IdString64 name) {
  // Looked up first: a missing resource leaves the viewport with the overrides it has.
  auto* resource = static_cast<MaterialResource*>(_resource_manager->get(IdString64("material"), name));
  if (!resource)
    return;
  for (auto& entry : viewport->materials)
    _state_reflection->destroy(entry.value.state);
  viewport->dispatch_materials(true);
  viewport->set_materials(*resource);
  ShaderManager& shaders = shaders_of(*_state_reflection);
  for (auto& entry : viewport->materials)
    _state_reflection->create<RenderMaterial>(entry.value.state, objects_of(*_state_reflection), entry.value, shaders);
  viewport->dispatch_materials(false);
}

}  // namespace tundra
