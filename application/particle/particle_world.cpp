/*
 * Runs particle effects on two sides: a main-thread world that hands out ids and posts state
 * messages, and a render-side world that owns the systems those messages make. A creation carries
 * the effect, pose and material handles, counts as pending bytes from its posting until the render
 * side has handled it, and then joins the active list. A frame update moves linked systems, frees
 * those retired by the update before, retires expired or destroyed ones and hands the rest to the
 * jobs. Grid requests come back through a locked, reference-counted buffer and are answered with
 * another message. The main-thread worlds are also chained in a list, which unloads and effect
 * counts walk.
 */
#include "application/particle/particle_world.h"

#include <cstring>

#include "application/particle/particle_system.h"
#include "application/world/render_world.h"
#include "engine/material/material.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/variable_binders.h"
#include "engine/scene/scene_graph.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"

namespace tundra {

namespace {

// One switch for the whole process. It publishes no other data, so relaxed loads and stores are
// enough.
std::atomic<bool> g_debug_drawing{false};

// The live particle worlds, linked through themselves; main thread only.
ParticleWorld* g_first_world = nullptr;

Matrix4x4 matrix(const f32* v) {
  Matrix4x4 m;
  memcpy(m.v, v, sizeof m.v);
  return m;
}

// Copies a message record out from behind its StateMessageHead. The copy is bytewise, so the
// payload need not be aligned for Record's pointers.
template <class Record> Record read(const void* payload) {
  Record r;
  memcpy(static_cast<void*>(&r), static_cast<const u8*>(payload) + sizeof(StateMessageHead), sizeof r);
  return r;
}

// Erases one key at a time and starts again from begin(), so no iterator is used after the erase
// that may have invalidated it.
void clear(HashSet<u32>& set) {
  while (set.size() > 0) {
    for (auto it = set.begin(); it != set.end(); ++it) {
      set.erase(it->key);
      break;
    }
  }
}

}  // namespace

// ParticleRequests

ParticleRequests* ParticleRequests::create(Allocator& a) { return a.make_new<ParticleRequests>(a); }

namespace {
// The sum of the pending bytes of the ParticleRequests objects. Each object also keeps its own
// share, so that its last release can take back exactly what it added.
std::atomic<u64> g_pending_creation_bytes{0};
}  // namespace

void ParticleRequests::release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes the other holders' writes visible before the object is deleted.
  if (_references.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  // Creations posted but never made would otherwise count against the process-wide storage limit
  // for good.
  g_pending_creation_bytes.fetch_sub(_pending_creation_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  _allocator.make_delete(this);
}

// Pairs with creation_made, which must be called once with the same effect: the bytes are worked
// out from the effect again there, not stored with the entry.
void ParticleRequests::creation_posted(const void* effect) {
  const u64 bytes = ParticleSystem::storage_bytes(effect);
  {
    ScopedLock lock(&_lock);
    _pending_effects.push_back(effect);
  }
  _pending_creation_bytes.fetch_add(bytes, std::memory_order_relaxed);
  g_pending_creation_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void ParticleRequests::creation_made(const void* effect) {
  const u64 bytes = ParticleSystem::storage_bytes(effect);
  {
    ScopedLock lock(&_lock);
    for (const void*& e : _pending_effects) {
      if (e == effect) {
        // One entry goes per creation made, so an effect asked for twice and made once stays
        // pending once. The order of the entries carries no meaning, which makes the swap with the
        // last one harmless.
        _pending_effects.erase_swap(&e);
        break;
      }
    }
  }
  _pending_creation_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  g_pending_creation_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

u64 ParticleRequests::pending_creation_bytes() { return g_pending_creation_bytes.load(std::memory_order_relaxed); }

u32 ParticleRequests::pending_creations_of(const void* effect) {
  ScopedLock lock(&_lock);
  u32 n = 0;
  for (const void* e : _pending_effects)
    n += e == effect ? 1 : 0;
  return n;
}

bool ParticleRequests::append(u32 tag, const void* first, u32 first_size, const void* second, u32 second_size) {
  // A record is an 8-byte head and the two parts joined. With 100 bytes in the buffer, a first
  // part of 32 and no second, payload is 32, the record starts at 100 and the buffer grows to 140.
  const u32 payload = first_size + second_size;
  ScopedLock lock(&_lock);
  // The sum is taken in 64 bits so that it cannot wrap past the limit. A record is dropped whole,
  // never cut short, so a reader of the buffer can step from head to head.
  if (u64(_buffer.size()) + 8 + payload > MAX_BYTES) {
    if (!_warned) {
      _warned = true;
      log_warning("particles", "The world takes no particle requests: those past %u bytes are dropped", MAX_BYTES);
    }
    return false;
  }
  const u32 at = _buffer.size();
  _buffer.resize(at + 8 + payload);
  u8* out = _buffer.data() + at;
  memcpy(out, &payload, 4);
  memcpy(out + 4, &tag, 4);
  if (first_size)
    memcpy(out + 8, first, first_size);
  if (second_size)
    memcpy(out + 8 + first_size, second, second_size);
  return true;
}

// Copying and emptying happen under one lock, so a record appended meanwhile lands either in this
// batch or in the next, not in both and not in neither. Taking the buffer also rearms the overflow
// warning.
void ParticleRequests::take(Vector<u8>& out) {
  ScopedLock lock(&_lock);
  out.resize(_buffer.size());
  if (_buffer.size())
    memcpy(out.data(), _buffer.data(), _buffer.size());
  _buffer.clear();
  _warned = false;
}

// ParticleWorld

ParticleWorld::ParticleWorld(ResourceManager* resources, JobManager* jobs, StateReflection* reflection,
                             Allocator& backing)
    : _backing(backing),
      _resources(resources),
      _jobs(jobs),
      _reflection(reflection),
      _requests(ParticleRequests::create(backing)),
      _next(g_first_world) {
  // The world goes in at the head of the list; _next already holds the former head from the
  // initializer list.
  g_first_world = this;
}

ParticleWorld::~ParticleWorld() {
  // The render twin holds its own reference to the requests, so the buffer lives until both sides
  // have released it.
  if (_reflection)
    _reflection->destroy(_state);
  _requests->release();
  // Walks the links rather than the worlds, so the head pointer and a _next field are rewritten in
  // the same way, with no special case for the first world.
  for (ParticleWorld** w = &g_first_world; *w; w = &(*w)->_next) {
    if (*w == this) {
      *w = _next;
      break;
    }
  }
}

void ParticleWorld::unloaded_everywhere(const void* resource, std::atomic<u32>* waiting) {
  for (ParticleWorld* w = g_first_world; w; w = w->_next)
    w->resource_unloaded(resource, waiting);
}

void ParticleWorld::create_render_object() {
  XASSERT(_reflection);
  // The twin's constructor reads the allocator, job manager and request buffer from this world,
  // and retains the buffer.
  _reflection->create<RenderParticleWorld>(_state, *this);
}

u64 ParticleWorld::storage_bytes_in_use() {
  return ParticleSystem::live_storage_bytes() + ParticleRequests::pending_creation_bytes();
}

bool ParticleWorld::can_create(IdString64 name, u64& needed) const {
  needed = ParticleSystem::storage_bytes(_resources->get(IdString64("particles"), name));
  // The first test keeps the subtraction from wrapping below zero. With the limit of 512 MiB, an
  // effect needing 100 MiB fits while at most 412 MiB are in use.
  return needed <= MAX_STORAGE_BYTES && storage_bytes_in_use() <= MAX_STORAGE_BYTES - needed;
}

u32 ParticleWorld::effects_running(const void* resource) {
  // The creations asked for first: one made meanwhile is counted twice rather than not at all.
  u32 n = 0;
  for (ParticleWorld* w = g_first_world; w; w = w->_next)
    n += w->_requests->pending_creations_of(resource);
  return n + ParticleSystem::live_systems_of(resource);
}

u32 ParticleWorld::create_particles(IdString64 name, const Matrix4x4& pose) {
  const void* effect = _resources->get(IdString64("particles"), name);
  // The render side is told the twins, never the resource: the resource may be unloaded while
  // the systems run, its twins stay with the render world.
  TempAllocator ta;
  Vector<MaterialBinding> bindings(ta);
  const IdString64 material_type("material");
  // The "material" resource is optional: without it the table stays empty and the effect is posted
  // with a material_count of 0.
  if (_resources->is_online(material_type, name)) {
    MaterialResource* r = static_cast<MaterialResource*>(_resources->get(material_type, name));
    Allocator* objects = _reflection && _reflection->current_set() ? _reflection->current_set()->object_allocator() : nullptr;
    ShaderManager* shaders = _reflection ? static_cast<ShaderManager*>(_reflection->shader_manager()) : nullptr;
    for (auto& slot : r->materials) {
      Material& m = slot.value.material;
      // A twin is made only while its handle is NOT_INITIALIZED, so later effects of the same name
      // reuse it. Without a shader manager or a current set none can be made, and the test below
      // leaves that material out of the table.
      if (m.state.handle == RenderStateObject::NOT_INITIALIZED && shaders && objects)
        _reflection->create<RenderMaterial>(m.state, *objects, m, *shaders);
      if (m.state.handle != RenderStateObject::NOT_INITIALIZED)
        bindings.push_back({slot.key.id(), m.state.handle});
    }
  }
  // Incremented before use, so the first id is 1.
  const u32 id = ++_next_id;
  particle_world_message::Create m = {};
  m.effect = effect;
  memcpy(m.pose, pose.v, sizeof m.pose);
  m.effect_id = id;
  m.material_count = bindings.size();
  const u32 table = bindings.size() * sizeof(MaterialBinding);
  // The message is one block, the Create record and then the binding table. When post gives no
  // room nothing is sent and nothing is counted as pending, yet the caller still gets an id; it
  // names no system.
  if (void* out = _state.post(render_object_type::PARTICLE_WORLD, particle_world_message::CREATE, sizeof m + table)) {
    memcpy(out, &m, sizeof m);
    if (table)
      memcpy(static_cast<u8*>(out) + sizeof m, bindings.data(), table);
    _requests->creation_posted(effect);
  }
  return id;
}

void ParticleWorld::destroy_particles(u32 id) {
  const particle_world_message::Destroy m = {id};
  _state.post(render_object_type::PARTICLE_WORLD, particle_world_message::DESTROY, &m, sizeof m);
}

void ParticleWorld::link_particles(u32 id, u32 node, const SceneGraph& scene_graph, const Matrix4x4& local,
                                   LinkPolicy policy) {
  particle_world_message::Link m = {};
  m.effect_id = id;
  m.node = node;
  // The pointer spans the whole union, so clearing it first leaves no stray bytes beside the
  // 4-byte handle where pointers are 8 bytes wide.
  m.scene_graph.object = nullptr;
  m.scene_graph.handle = scene_graph.state.handle;
  memcpy(m.pose, local.v, sizeof m.pose);
  m.policy = u32(policy);
  _state.post(render_object_type::PARTICLE_WORLD, particle_world_message::LINK, &m, sizeof m);
}

void ParticleWorld::reload_resource(const void* old_resource, const void* new_resource) {
  const particle_world_message::Reload m = {old_resource, new_resource};
  _state.post(render_object_type::PARTICLE_WORLD, particle_world_message::RELOAD, &m, sizeof m);
}

// An unbound world returns before touching the counter, since no message would bring it down
// again. With three live worlds of which two are bound, unloaded_everywhere raises the counter by
// 2.
bool ParticleWorld::resource_unloaded(const void* resource, std::atomic<u32>* waiting) {
  if (!_state.bound())
    return false;
  // Counted up before the post: the render side's decrement must not be able to run ahead of this
  // increment.
  if (waiting)
    waiting->fetch_add(1, std::memory_order_relaxed);
  const particle_world_message::Unload m = {resource, waiting};
  _state.post(render_object_type::PARTICLE_WORLD, particle_world_message::UNLOAD, &m, sizeof m);
  return true;
}

void ParticleWorld::take_requests(Vector<u8>& out) { _requests->take(out); }

void ParticleWorld::answer_grid_sample(const GridSampleRequest& request, const f32* heights) {
  // Worked out in 64 bits because n is not yet checked. The largest accepted n, 256, gives 262144
  // bytes, which fits the u32 size passed to post.
  const u64 bytes = 4 * u64(request.n) * request.n;
  // The grids a system makes hold at most 256 x 256 points.
  if (request.n > 256)
    return;
  const particle_world_message::GridHeights m = {request.effect_id, request.cloud, request.record, request.n};
  void* out = _state.post(render_object_type::PARTICLE_WORLD, particle_world_message::GRID_HEIGHTS,
                          u32(sizeof m + bytes));
  if (!out)
    return;
  // The record goes first and the heights directly behind it, where the GRID_HEIGHTS case of
  // handle_message looks for them.
  memcpy(out, &m, sizeof m);
  memcpy(static_cast<u8*>(out) + sizeof m, heights, bytes);
}

// RenderParticleWorld

RenderParticleWorld::RenderParticleWorld(ParticleWorld& world)
    : RenderObject(render_object_type::PARTICLE_WORLD),
      _backing(world.backing()),
      _allocator(_backing.make_new<TraceAllocator>("particle_world", _backing)),
      _active(*_allocator),
      _retired(*_allocator),
      _pending_destruction(_backing),
      _links(*_allocator),
      _jobs(world.job_manager()),
      _requests(world.requests()) {
  // This side's own reference, released in the destructor, so the systems can go on using the
  // buffer after the ParticleWorld has dropped its own.
  _requests->retain();
}

RenderParticleWorld::~RenderParticleWorld() {
  for (ParticleSystem* s : _active)
    _allocator->make_delete(s);
  for (ParticleSystem* s : _retired)
    _allocator->make_delete(s);
  // The vectors' storage came from _allocator, which is deleted below, while the members
  // themselves are destroyed only after this body. Their memory must therefore go back now. The
  // set of pending destructions uses the backing allocator and needs no such step.
  _active.set_capacity(0);
  _retired.set_capacity(0);
  _links.set_capacity(0);
  _requests->release();
  // A leak is reported by the trace allocator; the render world's destructor must not throw.
  try {
    _backing.make_delete(_allocator);
  } catch (...) {
  }
}

void RenderParticleWorld::release_resources(RenderResourceContext& rc) {
  // Retired systems are left out because they released their resources when update retired them.
  for (ParticleSystem* s : _active)
    s->release_resources(rc);
}

// Searches the active systems only, so a retired system is no longer found by links, policies or
// grid answers. Null when the id runs nothing.
ParticleSystem* RenderParticleWorld::find(u32 effect_id) const {
  for (ParticleSystem* s : _active) {
    if (s->effect_id() == effect_id)
      return s;
  }
  return nullptr;
}

void RenderParticleWorld::handle_message(u32 type, const void* payload, RenderResourceContext* rc) {
  using namespace particle_world_message;
  switch (type) {
    case CREATE:
      XASSERT_MSG(rc, "Particle effects are made only from the serial state stream");
      if (rc)
        create(payload, *rc);
      // Runs whether or not a system was made, so the bytes added by creation_posted are taken off
      // once per message. Coming after create, it leaves no gap in which the effect is neither
      // pending nor running.
      _requests->creation_made(read<particle_world_message::Create>(payload).effect);
      break;
    case RELOAD:
      XASSERT_MSG(rc, "Particle effects are reloaded only from the serial state stream");
      if (rc)
        reload(payload, *rc);
      break;
    case DESTROY: {
      const Destroy m = read<Destroy>(payload);
      _pending_destruction.make_room();
      // Only noted here; the next update retires the system. An id that matches none is forgotten
      // when that update clears the set.
      _pending_destruction.insert(m.effect_id);
      break;
    }
    case LINK: {
      Link link = {};
      const particle_world_message::Link m = read<particle_world_message::Link>(payload);
      link.effect_id = m.effect_id;
      link.node = m.node;
      // The handle becomes the render world's scene graph; a handle that names none (or another
      // kind of object) leaves the link without one, and it is treated as destroyed.
      RenderObject* o = _render_world ? _render_world->find(m.scene_graph.handle) : nullptr;
      link.scene_graph = o && o->type_id() == render_object_type::SCENE_GRAPH ? static_cast<const RenderSceneGraph*>(o)
                                                                                : nullptr;
      link.pose = matrix(m.pose);
      link.policy = LinkPolicy(m.policy);
      // The link is not stored, so update_links and scene_graph_destroyed can count on a non-null
      // scene graph in each entry of _links.
      if (!link.scene_graph) {
        apply_policy(link);
        break;
      }
      _links.push_back(link);
      break;
    }
    case GRID_HEIGHTS: {
      const GridHeights m = read<GridHeights>(payload);
      const f32* heights = reinterpret_cast<const f32*>(static_cast<const u8*>(payload) + sizeof(StateMessageHead) + sizeof m);
      // The system may have gone while the main thread sampled the grid; the heights are then
      // dropped.
      if (ParticleSystem* s = find(m.effect_id))
        s->fill_grid(m.cloud, m.record, m.n, heights);
      break;
    }
    case UNLOAD:
      XASSERT_MSG(rc, "Particle effects are unloaded only from the serial state stream");
      if (rc)
        unload(payload, *rc);
      break;
    default: break;
  }
}

void RenderParticleWorld::create(const void* payload, RenderResourceContext& rc) {
  const particle_world_message::Create m = read<particle_world_message::Create>(payload);
  // The bindings follow at a 4-byte aligned place: they are plain words.
  const MaterialBinding* materials = reinterpret_cast<const MaterialBinding*>(
      static_cast<const u8*>(payload) + sizeof(StateMessageHead) + sizeof m);
  // The system comes from the trace allocator, so whatever removes it from the lists must delete
  // it through that same allocator.
  ParticleSystem* s = _allocator->make_new<ParticleSystem>(*_allocator, m.effect, matrix(m.pose), m.effect_id, &rc,
                                                           materials, m.material_count, _render_world, _requests);
  _active.push_back(s);
}

void RenderParticleWorld::reload(const void* payload, RenderResourceContext& rc) {
  const particle_world_message::Reload m = read<particle_world_message::Reload>(payload);
  // In place, so the list keeps its order and a reload onto the same resource ends.
  for (ParticleSystem*& slot : _active) {
    ParticleSystem* old = slot;
    if (old->effect() != m.old_effect)
      continue;
    // The new system is built before the old one goes, because it takes its pose, id and material
    // bindings from it. Keeping the id means existing links go on working.
    slot = _allocator->make_new<ParticleSystem>(*_allocator, m.new_effect, old->pose(), old->effect_id(), &rc,
                                                old->materials().data(), old->materials().size(), _render_world,
                                                _requests);
    old->release_resources(rc);
    _allocator->make_delete(old);
  }
}

void RenderParticleWorld::unload(const void* payload, RenderResourceContext& rc) {
  const particle_world_message::Unload m = read<particle_world_message::Unload>(payload);
  auto uses = [&](const ParticleSystem* s) { return s->effect() == m.resource; };
  for (u32 i = 0; i < _active.size();) {
    ParticleSystem* s = _active[i];
    if (!uses(s)) {
      ++i;
      continue;
    }
    // The last system moves into slot i, so i stays put and that system is tested next.
    _active.erase_swap(&_active[i]);
    s->release_resources(rc);
    _allocator->make_delete(s);
  }
  for (u32 i = 0; i < _retired.size();) {
    ParticleSystem* s = _retired[i];
    if (!uses(s)) {
      ++i;
      continue;
    }
    _retired.erase_swap(&_retired[i]);
    // No release_resources here, unlike the loop above: a retired system has already given its
    // render resources back and only its memory is left.
    _allocator->make_delete(s);
  }
  // Comes after both loops. The release order lets a thread that reads the counter with acquire
  // see the systems' destruction as finished.
  if (m.waiting)
    m.waiting->fetch_sub(1, std::memory_order_release);
}

// DESTROY only queues the id for the next update, while STOP acts at once on a system that is
// active. UNLINK falls to the default and changes nothing, so the effect keeps its last pose.
void RenderParticleWorld::apply_policy(const Link& link) {
  switch (link.policy) {
    case LinkPolicy::DESTROY:
      _pending_destruction.make_room();
      _pending_destruction.insert(link.effect_id);
      break;
    case LinkPolicy::STOP:
      if (ParticleSystem* s = find(link.effect_id))
        s->set_spawning(false);
      break;
    default: break;
  }
}

void RenderParticleWorld::scene_graph_destroyed(const RenderSceneGraph* graph) {
  // Applied now rather than at the next update: the link would otherwise keep the address of a
  // freed graph, which a graph made before that update could take over.
  for (u32 i = 0; i < _links.size();) {
    if (_links[i].scene_graph != graph) {
      ++i;
      continue;
    }
    // A link can outlive its effect until update_links drops it; such a link is removed without
    // queuing its id for destruction.
    if (find(_links[i].effect_id))
      apply_policy(_links[i]);
    _links.erase_swap(&_links[i]);
  }
}

void RenderParticleWorld::update_links() {
  for (u32 i = 0; i < _links.size();) {
    const Link& l = _links[i];
    ParticleSystem* s = find(l.effect_id);
    // A node past the graph's nodes names nothing to follow.
    if (!s || l.node >= l.scene_graph->node_count()) {
      // A link ends here without its policy being applied: the policy belongs to the scene graph's
      // destruction, not to a vanished effect or a bad node index. The last link takes slot i and
      // is looked at next.
      _links.erase_swap(&_links[i]);
      continue;
    }
    // The link's pose is local to the node, so it is combined with the node's current world matrix
    // at each update.
    s->set_pose(binder_math::multiply(l.pose, l.scene_graph->world(l.node)));
    ++i;
  }
}

void RenderParticleWorld::destroy_system(ParticleSystem* s) { _allocator->make_delete(s); }

void RenderParticleWorld::update(f32 dt, RenderResourceContext& rc) {
  ProfilerScope scope("RenderParticleWorld::update");
  // Links come first so that the systems are updated below at this frame's poses.
  update_links();
  // These were retired by the previous update: a system retired in update 10 has its memory freed
  // at the start of update 11.
  for (ParticleSystem* s : _retired)
    destroy_system(s);
  _retired.clear();
  for (u32 i = 0; i < _active.size();) {
    ParticleSystem* s = _active[i];
    if (!s->is_expired() && !_pending_destruction.has(s->effect_id())) {
      ++i;
      continue;
    }
    // Leaves the active list at once, so it is neither updated nor drawn again, but its memory
    // stays until the next update.
    _active.erase_swap(&_active[i]);
    s->release_resources(rc);
    _retired.push_back(s);
  }
  // Cleared only after the whole scan, since the ids were needed for each active system. Ids that
  // matched nothing go too.
  clear(_pending_destruction);
  // The jobs get the bare array, so this comes after the last change to _active in this update.
  particle_world_job::run(_jobs, _active.data(), _active.size(), dt);
}

void RenderParticleWorld::render(RenderContext& context, const RenderCamera& camera, RenderDevice& device,
                                 const RenderResourceSet& resources) {
  ProfilerScope scope("RenderParticleWorld::render");
  for (ParticleSystem* s : _active)
    s->render(context, camera, device, resources);
}

void RenderParticleWorld::debug_draw(LineObject& lines) {
  ProfilerScope scope("RenderParticleWorld::debug_draw");
  // Tested here, so callers may call this each frame whatever the state of the switch.
  if (!debug_drawing())
    return;
  for (ParticleSystem* s : _active)
    s->debug_draw(lines);
}

bool RenderParticleWorld::debug_drawing() { return g_debug_drawing.load(std::memory_order_relaxed); }
void RenderParticleWorld::set_debug_drawing(bool on) { g_debug_drawing.store(on, std::memory_order_relaxed); }

void RenderParticleWorld::console_command(void*, DynamicConfigValue& message) {
  const char* argument = "help";
  // "help" stands unless the message is an object whose "arg" is a non-empty array starting with a
  // string; a message of another shape just prints the help line.
  if (message.is_object() && message.to_object().has("arg")) {
    const DynamicConfigValue& args = static_cast<const DynamicConfigValue&>(message)["arg"];
    if (args.is_array() && args.size() > 0 && args[0].is_string())
      argument = args[0].to_string().c_str();
  }
  if (strcmp(argument, "debug") == 0) {
    const bool on = !debug_drawing();
    set_debug_drawing(on);
    log_command("debug drawing: %s", on ? "on" : "off");
    return;
  }
  // An unknown word is reported first and then falls through to the help line, which "help"
  // reaches directly.
  if (strcmp(argument, "help") != 0)
    log_command("particles: no sub-command \"%s\"", argument);
  log_command("debug        - toggles debug drawing");
}

}  // namespace tundra
