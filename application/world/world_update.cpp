#include <algorithm>
#include <cstring>

#include "application/gui/gui_world.h"
#include "application/particle/particle_world.h"
#include "application/sound/sound_world.h"
#include "application/world/collision_grid.h"
#include "application/world/unit.h"
#include "application/world/world.h"
#include "engine/animation/animation_blender.h"
#include "engine/physics/physics_report.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/line_object.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"

namespace tundra {

namespace {

// Uids of the reflection workload's input streams.
enum ReflectionStream : i32 { MOVING_CHANGES = 0, AWAKE_CHANGES = 1, UNITS = 2, CHUNK_STREAMS = 3, LINKED_CHANGES = 4 };

// One record of an event buffer: [u32 payload size][u32 kind][payload].
struct Record {
  u32 kind;
  u32 size;
  const u8* start;  // the header
  const u8* payload;
};

// The record at `offset`, moving `offset` past it. False at the end, and for a record whose header
// or payload runs past the buffer: nothing after it can be found.
bool next_record(const u8* data, u32 size, u32& offset, Record& r) {
  if (size < 8 || offset > size - 8)
    return false;
  const u8* p = data + offset;
  std::memcpy(&r.size, p, 4);
  std::memcpy(&r.kind, p + 4, 4);
  if (r.size > size - offset - 8)
    return false;
  r.start = p;
  r.payload = p + 8;
  offset += 8 + r.size;
  return true;
}

template <class T> T read_at(const u8* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// ORs entry `index` of the masks into `mask`, when there is such an entry.
void add_changes(u8* mask, const ChangeMask* masks, u32 count, i32 index) {
  if (!masks || index < 0 || u32(index) >= count)
    return;
  for (u32 b = 0; b < sizeof(ChangeMask::dirty); ++b)
    mask[b] |= masks[index].dirty[b];
}

// The payload of a state machine's trigger record: the marker's name id and text, its owner.
constexpr u32 TRIGGER_NAME_AT = 0;
constexpr u32 TRIGGER_OWNER_AT = 4 + sizeof(void*);

// A moving list's units: `bit` of their moving state keeps them listed.
void expire(World& world, const Vector<Unit*>& list, u32& cursor, u32 bit, void (*remove)(World&, Unit*)) {
  const u32 visits = std::min(list.size(), World::EXPIRY_VISITS);
  for (u32 i = 0; i < visits && !list.empty(); ++i) {
    cursor %= list.size();
    Unit* unit = list[cursor];
    if (unit->moving_state() & bit)
      ++cursor;
    else
      remove(world, unit);
  }
}

}  // namespace

void World::update(LuaEnvironment* env, f32 dt) {
  // A callback that updates its own world would walk the buffers being walked.
  if (_changes_moving) {
    log_error("World", "A world cannot be updated while its update runs (from an event callback)");
    return;
  }
  ProfilerScope scope("World::update");
  TempAllocator ta;
  Vector<ChangeMask> changes_moving(ta);
  Vector<ChangeMask> changes_awake(ta);
  // While the update runs, units that callbacks take out of a list take their masks with them.
  struct Holding {
    World& world;
    ~Holding() { world._changes_moving = world._changes_awake = nullptr; }
  } holding{*this};
  _changes_moving = &changes_moving;
  _changes_awake = &changes_awake;

  ++_frame;
  _delta_time = dt;
  _time += dt;
  {
    ProfilerScope player("animation_player");
    _animation_player.update();
  }
  _state_machine_manager->update(_delta_time);
  _blender_manager->update(_delta_time);
  dispatch_animation_events(env);
  _scene_graph_manager.update(_moving_units, changes_moving);
  _physics_world->update(dt);
  dispatch_physics_events(env);
  process_particle_requests(env);
  _scene_graph_manager.update(_awake_units, changes_awake);

  // Units listed by callbacks after their list's pass have no changes of it.
  changes_moving.resize(_moving_units.size());
  Vector<ChangeMask> changes_linked(ta);
  changes_linked.resize(_linked_units.size());
  update_linked_units(changes_moving, changes_awake, changes_linked);
  {
    ProfilerScope reflection("World::reflection");
    reflect(changes_moving, changes_awake, changes_linked);
  }
  expire_moving_units();
  _gui_world->update(dt);
  _sound_world->update();
  _line_object_manager->dispatch(*_debug_lines);
  _line_object_manager->dispatch(*_particle_lines);
  _debug_lines->reset();
  _physics_world->dispatch_line_objects();
  _state_reflection->count_update();
}

void World::update_linked_units(Vector<ChangeMask>& moving, Vector<ChangeMask>& awake, Vector<ChangeMask>& linked) {
  ProfilerScope scope("World::update_linked_units");
  struct Linked {
    u32 depth;
    Unit* unit;
  };
  TempAllocator ta;
  Vector<Linked> order(ta);
  order.grow(_linked_units.size());
  for (Unit* unit : _linked_units) {
    u32 depth = 0;
    for (const Unit* u = unit->_parent; u; u = u->_parent)
      ++depth;
    order.push_back({depth, unit});
  }
  std::sort(order.begin(), order.end(), [](const Linked& a, const Linked& b) { return a.depth < b.depth; });
  for (const Linked& l : order) {
    SceneGraph& graph = l.unit->_scene_graph;
    graph.update_link_transform();
    ChangeMask changes;
    graph.update_world(&changes);
    // A unit in neither moving list still follows its parent on screen: its changes go out by
    // its place among the linked units.
    ChangeMask* into = &linked[u32(l.unit->_linked_index)];
    if (l.unit->_moving_index >= 0 && u32(l.unit->_moving_index) < moving.size())
      into = &moving[u32(l.unit->_moving_index)];
    else if (l.unit->_awake_index >= 0 && u32(l.unit->_awake_index) < awake.size())
      into = &awake[u32(l.unit->_awake_index)];
    for (u32 i = 0; i < sizeof changes.dirty; ++i)
      into->dirty[i] |= changes.dirty[i];
    into->changed |= changes.changed;
  }
}

void World::reflect(const Vector<ChangeMask>& moving, const Vector<ChangeMask>& awake,
                    const Vector<ChangeMask>& linked) {
  const u32 n = _units.size();
  _reflection_workload.set_count(n);
  const u32 chunks = WorkloadSplit(_reflection_workload).num_chunks();
  StateStreamSet& set = *_state_reflection->current_set();
  const u32 first = set.used_streams();
  set.use_streams(first + chunks);
  TempAllocator ta;
  Vector<CommandStream*> streams(ta);
  streams.resize(chunks);
  for (u32 k = 0; k < chunks; ++k)
    streams[k] = &set.stream(first + k);

  WorkloadStreams s = _reflection_workload.streams();
  s.set_input(MOVING_CHANGES, {const_cast<ChangeMask*>(moving.data()), moving.size(), 0});
  s.set_input(AWAKE_CHANGES, {const_cast<ChangeMask*>(awake.data()), awake.size(), 0});
  s.set_input(LINKED_CHANGES, {const_cast<ChangeMask*>(linked.data()), linked.size(), 0});
  s.set_input(UNITS, {_units.data(), n, sizeof(Unit*)});
  s.set_input(CHUNK_STREAMS, {streams.data(), chunks, sizeof(CommandStream*)}, true);
  _job_manager->wait(_job_manager->run(_reflection_workload));
}

void World::reflection_kernel(WorkloadStreams streams) {
  const WorkloadStream& moving = streams.input(MOVING_CHANGES);
  const WorkloadStream& awake = streams.input(AWAKE_CHANGES);
  const WorkloadStream& linked = streams.input(LINKED_CHANGES);
  const WorkloadStream& units_stream = streams.input(UNITS);
  const WorkloadStream& out = streams.input(CHUNK_STREAMS);
  if (!units_stream.data || !out.data)
    return;  // a stream was missing (reported)
  const auto* moving_masks = static_cast<const ChangeMask*>(moving.data);
  const auto* awake_masks = static_cast<const ChangeMask*>(awake.data);
  const auto* linked_masks = static_cast<const ChangeMask*>(linked.data);
  Unit* const* units = static_cast<Unit* const*>(units_stream.data);
  CommandStream& stream = **static_cast<CommandStream* const*>(out.data);
  const u32 count = streams.count();
  for (u32 i = 0; i < count; ++i) {
    const Unit& unit = *units[i];
    // The nodes any pass changed: a unit has entries only in the lists that hold it.
    u8 mask[sizeof(ChangeMask::dirty)] = {};
    add_changes(mask, moving_masks, moving.count, unit._moving_index);
    add_changes(mask, awake_masks, awake.count, unit._awake_index);
    add_changes(mask, linked_masks, linked.count, unit._linked_index);
    write_pose_message(stream, unit._scene_graph, mask);
  }
}

void World::dispatch_animation_events(LuaEnvironment* env) {
  ProfilerScope scope("World::dispatch_animation_events");
  Vector<u8>& source = _state_machine_manager->trigger_stream();
  if (source.empty())
    return;
  // Taken out first: callbacks that fire state-machine events may append to the stream.
  TempAllocator ta;
  Vector<u8> records(ta);
  records.resize(source.size());
  std::memcpy(records.data(), source.data(), source.size());
  source.clear();

  // Callbacks may destroy units that later records name: each record's unit is held by its
  // reference from before the first callback.
  struct Pending {
    u32 offset;
    IdString32 name;
    UnitReference unit;
  };
  Vector<Pending> pending(ta);
  u32 offset = 0;
  Record r;
  while (next_record(records.data(), records.size(), offset, r)) {
    if (r.kind != TRIGGER_RECORD_TYPE || r.size < TRIGGER_RECORD_PAYLOAD)
      continue;
    const auto* unit = read_at<const Unit*>(r.payload + TRIGGER_OWNER_AT);
    if (!unit || unit->_tag != Unit::TAG || unit->_world != this)
      continue;
    pending.push_back({u32(r.start - records.data()), IdString32(read_at<u32>(r.payload + TRIGGER_NAME_AT)),
                       unit->_reference});
  }
  for (const Pending& p : pending) {
    if (Unit* unit = UnitReference::resolve(p.unit))
      unit->handle_script_event(env, p.name, records.data() + p.offset);
  }
}

void World::dispatch_physics_events(LuaEnvironment* env) {
  ProfilerScope scope("World::dispatch_physics_events");
  {
    TempAllocator ta;
    Vector<Actor*> lost(ta);
    _physics_world->take_lost_actors(lost);
    for (const Actor* a : lost)
      log_error("Physics",
                "The actor %s of the unit %s left the range the simulation holds (beyond 1e6 m from the origin along "
                "an axis, or its bounds, swept over a sub-step, reached 1e6 m: too large, or too fast; or its motion "
                "was no longer a number); it stays where it is, no longer simulated",
                a->name.report_name(), a->unit ? a->unit->_resource->name.report_name() : "(none)");
  }
  // The stream handed over stays put while it is walked; destroying an actor or a mover blanks
  // the records naming it in place, and records that callbacks cause go to the next one.
  const Vector<u8>& events = _physics_world->take_events();
  u32 offset = 0;
  Record r;
  while (next_record(events.data(), events.size(), offset, r)) {
    PhysicsEvent e;
    e.type = r.kind;
    e.size = r.size;
    e.payload = r.payload;
    switch (r.kind) {
    case PHYSICS_EVENT_WAKE: {
      if (r.size < WAKE_EVENT_SIZE)
        break;
      const WakeEvent w = read_wake_event(e);
      if (w.actor && w.actor->unit)
        wake_unit(w.actor->unit);
      break;
    }
    case PHYSICS_EVENT_TRIGGER: {
      if (r.size < TRIGGER_EVENT_SIZE)
        break;
      const TriggerEvent t = read_trigger_event(e);
      if (!t.trigger || !t.trigger->unit || t.kind > TRIGGER_STAYED)
        break;
      const IdString32 names[] = {t.trigger->trigger_enter, t.trigger->trigger_leave, t.trigger->trigger_stay};
      if (names[t.kind].id())
        t.trigger->unit->handle_script_event(env, names[t.kind], r.start);
      break;
    }
    case PHYSICS_EVENT_CONTACT: {
      if (r.size < CONTACT_EVENT_SIZE)
        break;
      const u32 kind = read_contact_event(e).kind;
      if (kind > CONTACT_END)
        break;
      for (u32 i = 0; i < 2; ++i) {
        // Read again for the second actor: the first callback may have destroyed either.
        if (read_at<u32>(r.start + 4) != PHYSICS_EVENT_CONTACT)
          break;
        const Actor* actor = read_contact_event(e).actors[i];
        if (!actor || !actor->unit)
          continue;
        const IdString32 name = kind == CONTACT_START ? actor->start_touch : actor->end_touch;
        if (name.id())
          actor->unit->handle_script_event(env, name, r.start);
      }
      break;
    }
    case PHYSICS_EVENT_MOVER_HIT_SHAPE: {
      if (r.size < MOVER_HIT_SHAPE_EVENT_SIZE)
        break;
      const Mover* mover = read_mover_hit_shape_event(e).mover;
      if (mover && mover->unit && mover->actor_hit.id())
        mover->unit->handle_script_event(env, mover->actor_hit, r.start);
      break;
    }
    case PHYSICS_EVENT_MOVER_HIT_MOVER: {
      if (r.size < MOVER_HIT_MOVER_EVENT_SIZE)
        break;
      const Mover* mover = read_mover_hit_mover_event(e).mover;
      if (mover && mover->unit && mover->mover_hit.id())
        mover->unit->handle_script_event(env, mover->mover_hit, r.start);
      break;
    }
    default:
      break;  // blanked or unknown
    }
  }
}

void World::process_particle_requests(LuaEnvironment*) {
  ProfilerScope scope("World::process_particle_requests");
  TempAllocator ta;
  Vector<u8> requests(ta);
  _particle_world->take_requests(requests);
  u32 offset = 0;
  Record r;
  while (next_record(requests.data(), requests.size(), offset, r)) {
    if (r.kind == particle_request::GRID_SAMPLE && r.size >= sizeof(GridSampleRequest)) {
      const auto request = read_at<GridSampleRequest>(r.payload);
      // The particle systems make grids of 2 to 256 points a side.
      if (request.n < 2 || request.n > 256)
        continue;
      TempAllocator grid_memory;
      auto* grid = static_cast<CollisionGrid*>(grid_memory.allocate(u32(CollisionGrid::bytes(request.n)), 4));
      grid->x0 = request.x0;
      grid->y0 = request.y0;
      grid->cell = request.cell;
      grid->n = request.n;
      f32* heights = reinterpret_cast<f32*>(grid + 1);
      std::memcpy(grid->heights_address, &heights, sizeof heights);
      CollisionGrid::sample(*grid, _physics_world, request.height);
      _particle_world->answer_grid_sample(request, heights);
    } else if (r.kind == particle_request::DEBUG_LINES && r.size >= 4) {
      const u32 n = read_at<u32>(r.payload);
      const u32 room = (r.size - 4) / (2 * sizeof(Vector3));
      const u32 count = std::min(n, room);
      for (u32 i = 0; i < count; ++i) {
        if (_particle_lines->lines.size() >= PARTICLE_LINE_LIMIT) {
          if (!_particle_lines_warned) {
            _particle_lines_warned = true;
            log_warning("World", "The particles' debug lines reached %u: further lines are dropped",
                        PARTICLE_LINE_LIMIT);
          }
          break;
        }
        const u8* segment = r.payload + 4 + i * 2 * sizeof(Vector3);
        _particle_lines->add_line(PARTICLE_LINE_COLOR, read_at<Vector3>(segment),
                                  read_at<Vector3>(segment + sizeof(Vector3)));
      }
    }
  }
}

void World::expire_moving_units() {
  ProfilerScope scope("World::expire_moving_units");
  expire(*this, _moving_units, _moving_cursor, Unit::MOVING,
         [](World& w, Unit* u) { w.remove_from(w._moving_units, u->_moving_index, &Unit::_moving_index); });
  expire(*this, _awake_units, _awake_cursor, Unit::AWAKE,
         [](World& w, Unit* u) { w.remove_from(w._awake_units, u->_awake_index, &Unit::_awake_index); });
}

}  // namespace tundra
