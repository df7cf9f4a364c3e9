/*
 * Keeps the renderer's own set of world objects current and draws them from a camera each frame.
 * update_state applies the recorded state streams: the first one serially, with a resource
 * context, which is where objects are made and destroyed, then the rest as parallel jobs. render
 * then gathers moved transforms, culls lights and meshes in jobs, sorts what is left, records it
 * into several contexts in parallel and dispatches them together. Handles lead through
 * _handle_to_index to a slot in _objects, and cull records carry that slot as owner_handle. Slots
 * are not given out again, so a record's index stays valid.
 */
#include "application/world/render_world.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "application/particle/particle_world.h"
#include "application/gui/render_gui.h"
#include "engine/material/material.h"
#include "engine/renderer/camera.h"
#include "application/rendering/resource_generator/resource_generator.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/line_object_drawer.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/viewport.h"
#include "engine/scene/mesh_object.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"

namespace tundra {

namespace {

constexpr u32 NO_INDEX = 0xFFFFFFFFu;

// Enabled, and (for records that are not culled) inside the frustum for good.
constexpr u8 ENABLED = CullEntry::VISIBLE;
constexpr u8 ALWAYS_DRAWN = CullEntry::VISIBLE | CullEntry::IN_FRUSTUM;

// The index is the object's slot in _objects, not its state handle, although it goes into
// owner_handle. The padding is zeroed so that whole-record copies never carry uninitialised bytes.
CullEntry make_entry(u32 type, u32 index, const Matrix4x4& world, f32 radius, u8 flags) {
  CullEntry e;
  e.owner_type = type;
  e.owner_handle = index;
  e.world = world;
  e.radius = radius;
  e.flags = flags;
  memset(e.padding, 0, sizeof e.padding);
  return e;
}

Matrix4x4 identity_matrix() {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
  return m;
}

// These numbers are the input slots that update_state fills, so the two must change together.
enum UpdateStateStream : i32 { STREAMS = 0, WORLD = 1 };

// Each chunk applies its own streams; records for one object all lie in one stream, so no two
// chunks touch one object.
void update_state_kernel(WorkloadStreams streams) {
  const WorkloadStream& in = streams.input(STREAMS);
  RenderWorld* world = *static_cast<RenderWorld* const*>(streams.input(WORLD).data);
  for (u32 i = 0; i < streams.count(); ++i) {
    const CommandStream* s;
    memcpy(&s, static_cast<const u8*>(in.data) + i * in.stride, sizeof s);
    // The null context marks the parallel path: apply refuses to make or destroy objects without
    // one, which keeps _objects and the handle table fixed while chunks read them.
    world->apply_state_changes(*s, nullptr);
  }
}

// The slots render fills for the job. CONTEXTS holds one element per chunk; CAMERA, OBJECTS and
// DEVICE hold a single pointer that all chunks share.
enum RenderJobStream : i32 { RECORDS = 0, CAMERA = 1, OBJECTS = 2, CONTEXTS = 3, DEVICE = 4 };

// One chunk of the visible records, drawn into the chunk's own context; the objects, the camera
// and the records are only read.
void render_job_kernel(WorkloadStreams streams) {
  const WorkloadStream& records = streams.input(RECORDS);
  const RenderCamera& camera = **static_cast<const RenderCamera* const*>(streams.input(CAMERA).data);
  RenderObject* const* objects = *static_cast<RenderObject* const* const*>(streams.input(OBJECTS).data);
  RenderContext& context = **static_cast<RenderContext* const*>(streams.input(CONTEXTS).data);
  RenderDevice& device = **static_cast<RenderDevice* const*>(streams.input(DEVICE).data);
  for (u32 i = 0; i < streams.count(); ++i) {
    CullEntry e;
    memcpy(&e, static_cast<const u8*>(records.data) + i * records.stride, sizeof e);
    // owner_handle indexes the slot array directly, without the handle table, so objects must not
    // be added or removed while the job runs.
    RenderObject* o = objects[e.owner_handle];
    switch (e.owner_type) {
      case render_object_type::MESH_OBJECT:
        static_cast<RenderMeshObject*>(o)->render(context, camera, 0, nullptr);
        break;
      case render_object_type::LINE_OBJECT_DRAWER: static_cast<RenderLineObjectDrawer*>(o)->render(context, camera); break;
      case render_object_type::GUI: static_cast<RenderGui*>(o)->render(context, camera, device); break;
      default: break;
    }
  }
}

// The x, y and z of one matrix row: rows 0 to 2 are the axes and row 3 is the position.
Vector3 row(const Matrix4x4& m, u32 r) { return {m.v[r * 4], m.v[r * 4 + 1], m.v[r * 4 + 2]}; }

}  // namespace

// Packs the colour with a full top byte, then x, y and z, scaled so that the largest component
// comes near 255 and the proportions stay. (2, 1, 0) gives 0xFFFE7F00: the small term in the
// divisor and the truncation turn the largest into 254 here.
u32 debug_light_color(const Vector3& color) {
  f32 largest = color.x > color.y ? color.x : color.y;
  largest = largest > color.z ? largest : color.z;
  // Brightened to full scale for the gizmo; a black light's divisor stays off zero, a light with
  // nothing above zero stays black instead of turning its negative components bright, and what
  // any other odd colour gives is kept inside a byte.
  if (!(largest > 0.f))
    largest = 0.f;
  const f32 scale = 1.f / (largest + 0.000001f);
  auto byte = [&](f32 c) -> u32 {
    // NaN fails both comparisons below and becomes 0, so it never reaches the conversion to u32,
    // which would be undefined for it.
    const f32 v = c * scale * 255.f;
    return v >= 255.f ? 255u : v > 0.f ? u32(v) : 0u;
  };
  return 0xFF000000u | byte(color.x) << 16 | byte(color.y) << 8 | byte(color.z);
}

// Drops the records that lack either bit of ALWAYS_DRAWN and leaves the others in falling (type,
// index) order, in place. Callers must have waited for the cull job that fills the list.
void RenderWorld::keep_drawn(Vector<CullEntry>& records) {
  // Drawing order is by (type, index) from the highest (an object has one record; records that
  // tied would keep their list order). The kept records mostly run one way already (objects
  // listed as they were made, always-drawn ones after them, both by rising index), which costs a
  // reversal at most: only a mixed order is sorted, by key, and the 80-byte records moved once.
  _draw_order.clear();
  _draw_order.grow(records.size());
  bool falling = true, rising = true;
  u32 kept = 0;
  for (u32 i = 0; i < records.size(); ++i) {
    const CullEntry& e = records[i];
    if ((e.flags & ALWAYS_DRAWN) != ALWAYS_DRAWN)
      continue;
    // The type sits in the high half and outweighs any index: type 2 with index 0 still comes
    // before type 1 with index 900.
    const u64 key = u64(e.owner_type) << 32 | e.owner_handle;
    if (kept > 0) {
      // Both comparisons are strict, so two equal keys clear both flags and the list goes to the
      // sort, where position settles the tie.
      const u64 last = _draw_order[kept - 1].key;
      falling = falling && key < last;
      rising = rising && key > last;
    }
    _draw_order.push_back(DrawOrder{key, kept});
    if (kept != i)
      records[kept] = e;
    ++kept;
  }
  records.resize(kept);
  // An empty list or a single record still has both flags set and leaves here.
  if (falling)
    return;
  // Kept slots 2, 5, 9 of one type become 9, 5, 2 without a sort.
  if (rising) {
    std::reverse(records.begin(), records.end());
    return;
  }
  std::sort(_draw_order.begin(), _draw_order.end(), [](const DrawOrder& a, const DrawOrder& b) {
    return a.key > b.key || (a.key == b.key && a.position < b.position);
  });
  // position refers to the compacted order, so the records are read from a copy: writing them in
  // place would overwrite some that are still to be moved.
  _drawn_copy.resize(kept);
  memcpy(static_cast<void*>(_drawn_copy.data()), records.data(), kept * sizeof(CullEntry));
  for (u32 i = 0; i < kept; ++i)
    records[i] = _drawn_copy[_draw_order[i].position];
}

// _stream_allocator and the containers draw on _allocator, which therefore has to be declared, and
// so constructed, before them. jobs may be null for a world that takes only its serial stream, but
// render requires it.
RenderWorld::RenderWorld(Allocator& backing, ShaderManager* shaders, JobManager* jobs)
    : RenderObject(render_object_type::WORLD),
      _allocator("RenderWorld", backing),
      _stream_allocator("state_reflection", *_allocator.allocator),
      _lookup(*this),
      _shaders(shaders),
      _jobs(jobs),
      _pool(*_allocator.allocator, *_stream_allocator.allocator),
      _objects(*_allocator.allocator),
      _handle_to_index(*_allocator.allocator),
      _view_list(*_allocator.allocator),
      _shadow_caster_list(*_allocator.allocator),
      _light_list(*_allocator.allocator),
      _always_drawn(*_allocator.allocator),
      _visible(*_allocator.allocator),
      _visible_lights(*_allocator.allocator),
      _contexts(*_allocator.allocator),
      _draw_order(*_allocator.allocator),
      _drawn_copy(*_allocator.allocator),
      _guis(*_allocator.allocator),
      _scene_graphs(*_allocator.allocator) {}

// There is no resource context here, so release_resources is not called on what remains. Resources
// are given back through remove and release_debug_drawer, which have to run earlier for that.
RenderWorld::~RenderWorld() {
  if (_debug_drawer) {
    _debug_drawer->destroy_line_object(_debug_lines);
    _allocator.allocator->make_delete(_debug_drawer);
  }
  for (RenderObject* o : _objects) {
    // Slots of removed objects are null.
    if (o)
      _allocator.allocator->make_delete(o);
  }
}

// Needs a shader manager, and may run again only after release_debug_drawer. The line object
// belongs to the drawer, which also has to destroy it.
void RenderWorld::init_debug_drawer(RenderResourceContext& context) {
  XASSERT(!_debug_drawer && _shaders);
  _debug_drawer = _allocator.allocator->make_new<RenderLineObjectDrawer>(*_allocator.allocator, *_shaders);
  _debug_drawer->create_resources(context);
  _debug_lines = _debug_drawer->create_line_object();
}

void RenderWorld::release_debug_drawer(RenderResourceContext& context) {
  if (!_debug_drawer)
    return;
  // The lines go first, while their drawer still exists. Both pointers end up null, which is what
  // render tests before any debug drawing.
  _debug_drawer->destroy_line_object(_debug_lines);
  _debug_lines = nullptr;
  _debug_drawer->release_resources(context);
  _allocator.allocator->make_delete(_debug_drawer);
  _debug_drawer = nullptr;
}

// The serial stream is finished before the others start, so objects it creates can be found by the
// parallel records. With four used streams, stream 0 runs on this thread and streams 1 to 3 become
// three items of the job.
void RenderWorld::update_state(StateStreamSet& set, RenderResourceContext& context) {
  if (set.used_streams() == 0)
    return;
  apply_state_changes(set.stream(0), &context);
  TempAllocator ta;
  Vector<const CommandStream*> streams(ta);
  for (u32 i = 1; i < set.used_streams(); ++i)
    streams.push_back(&set.stream(i));
  if (!_jobs) {
    // A world made without a job manager (tools, tests) can only take its serial stream.
    XASSERT_MSG(streams.empty(), "A render world without a job manager got %u parallel streams", streams.size());
    return;
  }
  Workload w("update_state_job", 0);
  w.set_kernel(update_state_kernel);
  w.set_count(streams.size());
  RenderWorld* self = this;
  w.streams().set_input(STREAMS, {streams.data(), streams.size(), sizeof(const CommandStream*)});
  // A stride of 0 with one element gives all chunks the same world pointer.
  w.streams().set_input(WORLD, {&self, 1, 0});
  const WorkloadSplit split(w, 1);
  // The job reads the stream list, self and the split from this stack frame, so the function must
  // not return before it ends.
  _jobs->wait(_jobs->run(w, &split));
}

void RenderWorld::apply_state_changes(const CommandStream& stream, RenderResourceContext* context) {
  // Records are changed in place where a handle becomes its object: the stream is the world's
  // own until its set goes back to the pool.
  CommandStream& s = const_cast<CommandStream&>(stream);
  s.for_each_message(s.start(), s.write_position(), [&](const CommandStream::Header& h, const u8* payload) {
    apply(h.type, const_cast<u8*>(payload), context);
  });
}

// Routes one record. Those addressed to the world itself create or destroy an object; the others
// go to the object that owns the handle, and are dropped without an error if there is none, as
// when the object has already been removed.
void RenderWorld::apply(u32 message_type, u8* payload, RenderResourceContext* context) {
  StateMessageHead head;
  // The head and the create and destroy records are copied out instead of being read through a
  // cast pointer, so the payload needs no particular alignment.
  memcpy(&head, payload, sizeof head);
  if (head.receiver_type == render_object_type::WORLD) {
    if (message_type != render_world_message::CREATE && message_type != render_world_message::DESTROY)
      return;
    XASSERT_MSG(context, "Objects are made and destroyed only from the serial state stream");
    if (!context)
      return;
    if (message_type == render_world_message::CREATE) {
      CreateRecord r;
      memcpy(static_cast<void*>(&r), payload, sizeof r);
      add(r.handle, r.object, *context);
    } else {
      DestroyRecord r;
      memcpy(&r, payload, sizeof r);
      remove(r.handle, *context);
    }
    return;
  }
  RenderObject* object = find(head.handle);
  if (!object)
    return;
  XASSERT_MSG(object->type_id() == head.receiver_type, "A state record for render-object type %u reached one of type %u",
              head.receiver_type, object->type_id());
  // The switch below casts by the receiver type, so a record for another type must not get that
  // far even if the assertion does not stop the program.
  if (object->type_id() != head.receiver_type)
    return;
  switch (head.receiver_type) {
    case render_object_type::SCENE_GRAPH:
      // The pose's nodes are added to those changed since the last render's gather, which
      // clears them: a second pose between two renders must not hide the first one's nodes.
      static_cast<RenderSceneGraph*>(object)->apply_pose(payload);
      break;
    case render_object_type::MATERIAL:
      XASSERT(_shaders);
      if (_shaders)
        static_cast<RenderMaterial*>(object)->apply_change(message_type, payload, *_shaders);
      break;
    case render_object_type::MESH_OBJECT:
      if (message_type == 0) {
        // The lists are the mesh's own: the message's list word is not trusted to match them.
        const RenderMeshObject& mesh = *static_cast<const RenderMeshObject*>(object);
        // Byte 12 carries the new visibility, and any nonzero value shows the mesh. A mesh that is
        // in both lists is switched in both.
        const bool visible = payload[12] != 0;
        const u32 index = _handle_to_index[head.handle];
        if (mesh.visibility() & MeshObject::VIEW)
          _view_list.set_flag(index, visible);
        if (mesh.visibility() & MeshObject::SHADOWS)
          _shadow_caster_list.set_flag(index, visible);
      } else {
        object->update(message_type, payload);
      }
      break;
    case render_object_type::VIEWPORT:
      static_cast<RenderViewport*>(object)->apply_change(message_type, payload, _lookup);
      break;
    case render_object_type::PARTICLE_WORLD:
      // The context is null when the record came through a parallel stream.
      static_cast<RenderParticleWorld*>(object)->handle_message(message_type, payload, context);
      break;
    case render_object_type::GUI: static_cast<RenderGui*>(object)->submit(message_type, payload, *this); break;
    default: object->update(message_type, payload); break;
  }
}

// Takes ownership: the object is deleted by remove or by the destructor. Whatever an object looks
// up while it is resolved must have been added by an earlier record, because _lookup asserts on
// unknown handles.
void RenderWorld::add(u32 handle, RenderObject* object, RenderResourceContext& context) {
  XASSERT_MSG(!find(handle), "Handle %u is registered twice", handle);
  // The slot the object will take at the push_back below. The cull records are made with it
  // beforehand, so nothing in between may append to _objects.
  const u32 index = _objects.size();
  switch (object->type_id()) {
    case render_object_type::MESH_OBJECT: {
      RenderMeshObject& mesh = *static_cast<RenderMeshObject*>(object);
      mesh.resolve(_lookup);
      // The record starts enabled but outside the frustum, so the mesh is drawn only after a cull
      // has set the other bit.
      const CullEntry e = make_entry(render_object_type::MESH_OBJECT, index, mesh.world(), mesh.radius(), ENABLED);
      const CullOwner owner{mesh.scene_graph(), mesh.node()};
      if (mesh.visibility() & MeshObject::VIEW)
        _view_list.add(e, owner);
      if (mesh.visibility() & MeshObject::SHADOWS)
        _shadow_caster_list.add(e, owner);
      break;
    }
    case render_object_type::LINE_OBJECT_DRAWER:
      // There are no bounds to cull against, so the record carries both bits from the start and
      // skips the cull lists; the zero radius is not tested.
      _always_drawn.push_back(make_entry(object->type_id(), index, identity_matrix(), 0.f, ALWAYS_DRAWN));
      break;
    case render_object_type::CAMERA: static_cast<RenderCamera*>(object)->resolve(_lookup); break;
    case render_object_type::LIGHT: {
      RenderLight& light = *static_cast<RenderLight*>(object);
      light.resolve(_lookup);
      // A light is culled by its reach, with falloff_end as the radius. draw_light_gizmos reads
      // the same radius back as the light's range.
      _light_list.add(make_entry(render_object_type::LIGHT, index, light.world_matrix(), light.values.falloff_end, ENABLED),
                      {light.scene_graph, u32(light.node)});
      break;
    }
    case render_object_type::PARTICLE_WORLD:
      XASSERT(_particle_world == 0);
      _particle_world = object;
      static_cast<RenderParticleWorld*>(object)->set_render_world(this);
      break;
    case render_object_type::GUI:
      _always_drawn.push_back(make_entry(object->type_id(), index, identity_matrix(), 0.f, ALWAYS_DRAWN));
      _guis.push_back(object);
      break;
    case render_object_type::VIEWPORT: static_cast<RenderViewport*>(object)->resolve_materials(_lookup); break;
    case render_object_type::SCENE_GRAPH: _scene_graphs.push_back(static_cast<RenderSceneGraph*>(object)); break;
    default: break;
  }
  _objects.push_back(object);
  ++_live_objects;
  object->create_resources(context);
  // The table grows up to the handle, with the gaps marked empty: handle 7 in a table of 5 appends
  // entries 5, 6 and 7.
  while (_handle_to_index.size() <= handle)
    _handle_to_index.push_back(NO_INDEX);
  _handle_to_index[handle] = index;
}

// The last record fills the gap, which changes the list order; keep_drawn puts the records in
// order again each frame. Stopping at the first match is enough because add makes one always-drawn
// record per object.
void RenderWorld::remove_record(Vector<CullEntry>& records, u32 index) {
  for (u32 i = 0; i < records.size(); ++i) {
    if (records[i].owner_handle == index) {
      records[i] = records.back();
      records.pop_back();
      return;
    }
  }
}

// Undoes add. The object leaves the lists while it can still tell which ones it is in, then gives
// back its resources, and is deleted last. An unknown handle is ignored.
void RenderWorld::remove(u32 handle, RenderResourceContext& context) {
  RenderObject* object = find(handle);
  if (!object)
    return;
  const u32 index = _handle_to_index[handle];
  switch (object->type_id()) {
    case render_object_type::MESH_OBJECT: {
      const u32 visibility = static_cast<const RenderMeshObject*>(object)->visibility();
      if (visibility & MeshObject::VIEW)
        _view_list.remove(index);
      if (visibility & MeshObject::SHADOWS)
        _shadow_caster_list.remove(index);
      break;
    }
    case render_object_type::LIGHT: _light_list.remove(index); break;
    case render_object_type::LINE_OBJECT_DRAWER: remove_record(_always_drawn, index); break;
    case render_object_type::SCENE_GRAPH:
      // The particle world hears of it while the graph is still alive, before the deletion below.
      if (_particle_world)
        static_cast<RenderParticleWorld*>(_particle_world)->scene_graph_destroyed(static_cast<RenderSceneGraph*>(object));
      for (u32 i = 0; i < _scene_graphs.size(); ++i) {
        if (_scene_graphs[i] == object) {
          _scene_graphs[i] = _scene_graphs.back();
          _scene_graphs.pop_back();
          break;
        }
      }
      break;
    case render_object_type::PARTICLE_WORLD:
      XASSERT(_particle_world == object);
      _particle_world = nullptr;
      break;
    case render_object_type::GUI:
      remove_record(_always_drawn, index);
      for (u32 i = 0; i < _guis.size(); ++i) {
        if (_guis[i] == object) {
          // The later guis move down one place instead of the last one filling the gap, so they
          // stay in the order they were added.
          for (u32 j = i + 1; j < _guis.size(); ++j)
            _guis[j - 1] = _guis[j];
          _guis.pop_back();
          break;
        }
      }
      break;
    default: break;
  }
  object->release_resources(context);
  _allocator.allocator->make_delete(object);
  // The slot is emptied, not erased: erasing it would shift the indices held by the cull records
  // and the handle table.
  _objects[index] = nullptr;
  --_live_objects;
  _handle_to_index[handle] = NO_INDEX;
}

// The camera handle must name a camera, while the viewport is optional: without one, the
// \"default\" layer configuration and the back buffer's aspect are used.
void RenderWorld::render(const RenderParameters& p) {
  XASSERT(p.device && p.global_resources && p.layers && p.shaders && _jobs);
  RenderDevice& device = *p.device;
  RenderResourceSet& globals = *p.global_resources;

  RenderObject* camera_object = _lookup.lookup(p.camera);
  XASSERT_MSG(camera_object && camera_object->type_id() == render_object_type::CAMERA,
              "Handle %u is not a camera", p.camera);
  RenderCamera& camera = *static_cast<RenderCamera*>(camera_object);
  RenderViewport* viewport = nullptr;
  if (p.viewport != RenderStateObject::NOT_INITIALIZED) {
    RenderObject* v = _lookup.lookup(p.viewport);
    XASSERT_MSG(v && v->type_id() == render_object_type::VIEWPORT, "Handle %u is not a viewport", p.viewport);
    viewport = static_cast<RenderViewport*>(v);
  }
  const LayerConfiguration& layers =
      p.layers->layer_configuration(viewport ? viewport->layer_config : IdString32("default"));

  // The lines are collected anew each frame. Particles, culling and light gizmos add to them until
  // set_lines hands them to the drawer near the end.
  if (_debug_lines) {
    _debug_lines->reset();
    if (_particle_world)
      static_cast<RenderParticleWorld*>(_particle_world)->debug_draw(*_debug_lines);
  }

  RenderTarget* back_buffer =
      device.render_target(static_cast<RenderTarget*>(globals.lookup(IdString32("back_buffer"))), -1);
  const f32 width = f32(back_buffer->image.width), height = f32(back_buffer->image.height);
  // A viewport's aspect of -1 asks for the back buffer's, as no viewport does.
  camera.update_projection(width, height, viewport ? viewport->aspect : width / height);
  // Filled after update_projection, so the global constants carry the projection for this frame's
  // back buffer size.
  ViewCamera view_camera;
  view_camera.world = camera.world;
  view_camera.view = camera.view;
  view_camera.projection = camera.projection;
  view_camera.near_range = camera.values.near_range;
  view_camera.far_range = camera.values.far_range;
  p.shaders->update_global_constant_buffers({&view_camera, width, height, _time, _delta_time});

  {
    ProfilerScope scope("culling_state_update");
    _view_list.gather_visible_transforms();
    _shadow_caster_list.gather_visible_transforms();
    _light_list.gather_visible_transforms();
    // Changes are forgotten only once every list has its transforms: poses received since are
    // added to these marks, not put in their place.
    for (RenderSceneGraph* g : _scene_graphs)
      g->clear_changes();
  }

  // Makes room for the case where nothing is culled, plus the always-drawn records that are
  // appended after the wait.
  if (_visible.capacity() < _always_drawn.size() + _view_list.size())
    _visible.grow(_always_drawn.size() + _view_list.size());
  u32 light_culling, view_culling;
  {
    ProfilerScope scope("culling");
    // Both calls return while their jobs may still be running, so neither output list is complete
    // until its wait further down. The context setup and the resource generators use that time.
    light_culling = _light_list.frustum_cull(*_jobs, camera.planes, _visible_lights);
    view_culling = _view_list.frustum_cull(*_jobs, camera.planes, _visible);
  }
  if (_debug_lines && render_globals::debug_flag(render_globals::DEBUG_DRAW_CULLING)) {
    ProfilerScope scope("debug_draw_culling");
    _view_list.debug_draw(*_debug_lines);
  }

  _contexts.clear();
  RenderContext* first = device.alloc_context();
  first->set_layer_configuration(&layers, &globals);
  first->apply_resource_set(device, globals, layers);
  // Goes in first, so the context with the global resources stands ahead of the generators' and
  // the render job's contexts in the dispatch.
  _contexts.push_back(first);

  {
    ProfilerScope scope("wait_for_light_culling");
    // Only the lights are waited for here: the generators, which receive this world, and the
    // gizmos need a finished light list, while the view cull can go on.
    _jobs->wait(light_culling);
    keep_drawn(_visible_lights);
  }
  if (p.resource_generator) {
    ProfilerScope scope("run_resource_generators");
    ResourceGeneratorContext context;
    context.device = &device;
    context.job_manager = _jobs;
    context.render_contexts = &_contexts;
    context.resource_set = &globals;
    context.layers = &layers;
    context.camera = &camera;
    context.world = this;
    context.viewport = viewport;
    run_resource_generators(layers.layers, *p.resource_generator, context);
  }
  if (_debug_lines && render_globals::debug_flag(render_globals::DEBUG_DRAW_LIGHTS)) {
    ProfilerScope scope("debug_draw_lights");
    draw_light_gizmos();
  }
  {
    ProfilerScope scope("wait_for_culling");
    // The cull job fills _visible, so the always-drawn records can be appended only once it has
    // ended.
    _jobs->wait(view_culling);
    for (const CullEntry& e : _always_drawn)
      _visible.push_back(e);
  }
  {
    ProfilerScope scope("remove_visible&sort");
    keep_drawn(_visible);
  }
  // The render job only records: what the guis draw from is made here, on the render thread.
  for (RenderObject* g : _guis)
    static_cast<RenderGui*>(g)->prepare(device);
  {
    ProfilerScope scope("async_rendering");
    Workload w("render_job", 0);
    w.set_kernel(render_job_kernel);
    w.set_count(_visible.size());
    const WorkloadSplit split(w);
    const u32 chunks = split.num_chunks();
    // The generators were handed _contexts and may have added to it. If it holds 3 contexts by
    // now, the first chunk's context is number 3, counted from 0.
    const u32 first_chunk_context = _contexts.size();
    for (u32 i = 0; i < chunks; ++i) {
      RenderContext* c = device.alloc_context();
      c->set_layer_configuration(&layers, &globals);
      _contexts.push_back(c);
    }
    const RenderCamera* camera_pointer = &camera;
    RenderObject* const* objects = _objects.data();
    RenderDevice* device_pointer = &device;
    w.streams().set_input(RECORDS, {_visible.data(), _visible.size(), sizeof(CullEntry)});
    w.streams().set_input(CAMERA, {&camera_pointer, 1, 0});
    w.streams().set_input(OBJECTS, {&objects, 1, 0});
    // The address is taken after all the chunk contexts are in, since a push_back could move the
    // array.
    w.streams().set_input(CONTEXTS, {_contexts.data() + first_chunk_context, chunks, sizeof(RenderContext*)}, true);
    w.streams().set_input(DEVICE, {&device_pointer, 1, 0});
    // The inputs point at locals of this block, so the wait has to come before it closes. It also
    // completes the recording before more goes into the last context.
    _jobs->wait(_jobs->run(w, &split));
  }
  if (_debug_drawer) {
    ProfilerScope scope("debug_draw");
    // init_debug_drawer and release_debug_drawer set and clear both pointers together, so testing
    // the drawer covers the lines too. They are recorded into the last context, after whatever the
    // render job put there.
    _debug_drawer->set_lines(*_debug_lines);
    _debug_drawer->render(*_contexts.back(), camera);
  }
  if (_particle_world)
    static_cast<RenderParticleWorld*>(_particle_world)->render(*_contexts.back(), camera, device, globals);
  {
    ProfilerScope scope("dispatch rcs");
    device.dispatch(_contexts.size(), _contexts.data());
  }
  // Contexts go back to the device only after the dispatch that uses them.
  for (RenderContext* c : _contexts)
    device.release_context(c);
  _contexts.clear();
  for (RenderObject* g : _guis)
    static_cast<RenderGui*>(g)->reset();
}

// Draws each visible light's axes at a quarter of their length and the outline of its reach. It
// needs the debug lines to exist and _visible_lights to have been through keep_drawn.
void RenderWorld::draw_light_gizmos() {
  LineObject& lines = *_debug_lines;
  for (const CullEntry& e : _visible_lights) {
    const RenderLight& light = *static_cast<const RenderLight*>(_objects[e.owner_handle]);
    const u32 color = debug_light_color(light.values.color);
    const Vector3 position = row(e.world, 3);
    for (u32 axis = 0; axis < 3; ++axis) {
      const Vector3 r = row(e.world, axis);
      lines.add_line(color, position, {position.x + r.x * 0.25f, position.y + r.y * 0.25f, position.z + r.z * 0.25f});
    }
    const f32 range = e.radius;
    // Type 0 shows its range as a sphere and type 1 as a cone; other types keep just the axes.
    if (light.values.type == 0) {
      lines.add_sphere(color, position, range, 20, 2);
    } else if (light.values.type == 1) {
      const Vector3 d = row(light.world_matrix(), 1);
      const Vector3 base = {position.x + d.x * range, position.y + d.y * range, position.z + d.z * range};
      // The base radius is the range times the tangent of half the angle: a spot_angle_end of π/2
      // with a range of 10 gives a radius of about 10.
      lines.add_cone(color, position, base, std::tan(light.values.spot_angle_end * 0.5f) * range, 20, 10);
    }
  }
}

// Returns null for a handle past the end of the table, never added or already removed. It raises
// no assertion, so apply can drop late records.
RenderObject* RenderWorld::find(u32 handle) const {
  if (handle >= _handle_to_index.size() || _handle_to_index[handle] == NO_INDEX)
    return nullptr;
  return _objects[_handle_to_index[handle]];
}

// The times are kept for the global constants of the next render. Particles advance only when a
// context is passed.
void RenderWorld::set_time(f32 time, f32 delta_time, RenderResourceContext* context) {
  _time = time;
  _delta_time = delta_time;
  if (_particle_world && context)
    static_cast<RenderParticleWorld*>(_particle_world)->update(delta_time, *context);
}

// For handles that must resolve, unlike find: an uninitialised or unknown one is reported as an
// error.
RenderObject* RenderWorld::ObjectLookup::lookup(u32 h) {
  XASSERT_MSG(h != RenderStateObject::NOT_INITIALIZED, "Handle not initialized");
  RenderObject* object = _world.find(h);
  XASSERT_MSG(object, "No render object has handle %u", h);
  return object;
}

}  // namespace tundra
