/*
 * Packs calls made on the main thread into message structs, copies them through the queue and
 * unpacks them again on the render thread, where carry_out makes the matching call on the device
 * or a render world. Data too large or too short-lived for the message bytes travels by pointer:
 * heap copies pass to the render thread, which frees them, while pointers to the caller's own data
 * need a fence wait before that data goes. Worlds are recorded twice, once per thread, so that
 * neither thread reads the other's list. Because messages are carried out in posting order, a
 * release or a fence takes effect after everything posted before it.
 */
#include "application/rendering/render_interface.h"

#include <charconv>
#include <cstring>

#include "application/rendering/resource_generator/resource_generator.h"
#include "application/rendering/shader_library_loader.h"
#include "application/world/render_world.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/collection/string.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/captured_errors.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/thread_registry.h"

namespace tundra {

namespace {

// Messages as they travel: pointers are copied with the message bytes, so every field keeps its
// natural place and the sizes grow with the pointers on 64-bit builds.
struct StopMessage {
  // The head comes first in every message struct, so dispatch can read type and size from the
  // bytes before it knows which struct they hold.
  QueueMessageHead head;
  u32 unused;
};
struct InitializeDeviceMessage {
  QueueMessageHead head;
  DeviceSettings settings;
};
struct SetWindowMessage {
  QueueMessageHead head;
  Window* window;
  // Points at a local of set_window, which stays valid because set_window waits for a fence posted
  // after this message.
  i32* result;
  bool fullscreen;
};
struct ResizeMessage {
  QueueMessageHead head;
  Window* window;
  i32 width;
  i32 height;
};
struct RegisterWorldMessage {
  QueueMessageHead head;
  World* world;
  RenderWorld* render_world;
  StateReflection* reflection;
};
struct ReleaseWorldMessage {
  QueueMessageHead head;
  World* world;
};
struct RenderWorldMessage {
  QueueMessageHead head;
  RenderWorld* render_world;
  u32 camera;
  u32 viewport;
  i32 swap_chain;
};
struct UpdateWorldMessage {
  QueueMessageHead head;
  StateReflection* reflection;
  RenderWorld* render_world;
  // The filled set, lent from the render world's pool; the render thread gives it back once it has
  // read it.
  StateStreamSet* set;
  f32 time;
  f32 delta_time;
};
struct PresentMessage {
  QueueMessageHead head;
  i32 swap_chain;
};
struct DispatchContextsMessage {
  QueueMessageHead head;
  // Owned by the message: the render thread deletes the vector, but not the contexts it lists.
  Vector<RenderResourceContext*>* contexts;
};
struct FenceMessage {
  QueueMessageHead head;
  // Points into the heap Fence. The sequence travels by value beside it, so the render thread
  // needs nothing of the Fence once it has set the event.
  Event* event;
  u64 sequence;
};
struct SetVariableMessage {
  // The three pointers are heap copies owned by the message. One of text and typed is null, and
  // which one decides how the value is applied.
  QueueMessageHead head;
  String* name;
  String* text;
  DynamicConfigValue* typed;
  u32 settings;
};

// Copies the struct out of the raw byte buffer instead of casting the pointer. M must be the
// struct that was posted under the message's type; the size in the head is not compared here.
template <class M> M read(const u8* message) {
  M m;
  memcpy(static_cast<void*>(&m), message, sizeof m);
  return m;
}

// The buffer the render thread copies each message into is no larger than this: every message
// must fit it.
constexpr u32 largest_message() {
  // A new message struct has to be added to this list by hand to count here; post_message checks
  // the size of the type it is given as well.
  u32 sizes[] = {sizeof(StopMessage),        sizeof(InitializeDeviceMessage), sizeof(SetWindowMessage),
                 sizeof(ResizeMessage),      sizeof(RegisterWorldMessage),    sizeof(ReleaseWorldMessage),
                 sizeof(RenderWorldMessage), sizeof(UpdateWorldMessage),      sizeof(PresentMessage),
                 sizeof(DispatchContextsMessage), sizeof(FenceMessage),       sizeof(SetVariableMessage)};
  u32 m = 0;
  for (u32 s : sizes)
    m = s > m ? s : m;
  return m;
}
static_assert(largest_message() <= CommandQueue::MAX_MESSAGE_SIZE);

// The render interface whose set-up the calling thread is building, if any.
thread_local const RenderInterface* t_building = nullptr;

}  // namespace

void WindowEventRouter::window_resized(Window* window, i32 width, i32 height) {
  // The pointer is null after detach, so a window that still has this router as its listener can
  // report a resize without reaching a render interface that is being torn down.
  if (_render_interface)
    _render_interface->resize(window, width, height);
}

// The order of the body matters: the device needs the allocator, the shader manager needs the
// device, and the render thread needs the message buffer and the queue from its first step.
RenderInterface::RenderInterface(const RenderInterfaceServices& services)
    : TraceAllocator("RenderInterface", services.backing ? *services.backing : *default_allocator()),
      _threads(services.threads),
      _jobs(services.jobs),
      _resources(services.resources),
      _profiler(services.profiler),
      _settings(services.settings),
      _packages(services.packages),
      _viewport_templates(*this),
      _windows(*this),
      _worlds(*this),
      _main_worlds(*this),
      _fences(*this),
      _retired(*this) {
  _objects = make_new<RenderObjectManager>(services.backing ? *services.backing : *default_allocator());
  _global_resources = make_new<RenderResourceSet>(*this);
  _layers = make_new<LayerManager>(*this);
  _generators = make_new<ResourceGenerator>(*this);
  _objects->assign_type_ids();
  _router = make_new<WindowEventRouter>(this);
  _device = services.make_device(*this, _jobs, services.device_user);
  // Null when the device does not implement SwapChainHost; the render thread tests it before each
  // swap chain call.
  _swap_chains = dynamic_cast<SwapChainHost*>(_device);
  if (_device->back_buffer())
    _global_resources->add(IdString32("back_buffer"), _device->back_buffer());
  // Shader resources are made and released on the render thread: the manager's contexts travel
  // there like any other, and it waits until they are carried out.
  _shaders = make_new<ShaderManager>(*_device, *this, [this](RenderResourceContext& context) {
    RenderResourceContext* c = &context;
    dispatch_resource_contexts(1, &c);
    wait_until_idle();
  });
  _loader = _resources ? make_new<ShaderLibraryLoader>(*this, *_resources, *_shaders) : nullptr;
  // One buffer serves every message, so the bytes handed to dispatch hold only until the next pop.
  _message = static_cast<u8*>(allocate(CommandQueue::MAX_MESSAGE_SIZE, 16));
  _queue = make_new<CommandQueue>(*this, QUEUE_CAPACITY);
  // The new thread may enter render_loop before this call returns, so whatever the loop reads at
  // once must be set above this line.
  _render_thread_id = _threads->create_thread("renderer", render_loop, this);
  _render_thread = _threads->thread_handle(_render_thread_id);
  // From here on the resource manager can ask for contexts, and returning one posts a message;
  // that is why the queue and the thread exist first.
  if (_resources)
    _resources->set_context_provider(this, acquire_context, release_context);
}

// Tears down in stages: first the sources of new messages are cut off, then the objects that still
// need the render thread go, then the thread ends, and only then is what it used freed.
RenderInterface::~RenderInterface() noexcept(false) {
  wait_until_idle();
  _router->detach();
  if (_resources)
    _resources->set_context_provider(nullptr, nullptr, nullptr);
  // Their GPU objects go through the render thread, which must still run for them.
  make_delete(_loader);
  // The loader was built on a reference to the shader manager, so it has gone before it.
  make_delete(_shaders);
  post_message(render_message::STOP, StopMessage{});
  wait_until_idle();
  // The render thread still leaves its loop and ends its profiler after signalling idle: nothing
  // it touches may go before it has ended.
  _threads->wait_for_exit(_render_thread);

  deallocate(_message);
  make_delete(_queue);
  make_delete(_device);
  make_delete(_objects);
  make_delete(_router);
  // Templates and generators left behind by a missing shutdown show as leaks of this allocator.
  _viewport_templates.clear();
  make_delete(_generators);
  make_delete(_layers);
  make_delete(_global_resources);
  // Slots whose fence was waited for hold null; what is left here are fences nobody waited for.
  for (Fence* f : _fences)
    make_delete(f);
  for (Fence* f : _retired)
    make_delete(f);
  // Worlds whose release never came: their render side goes with the render interface.
  for (const WorldRecord& r : _worlds) {
    // The render thread's own list may be read here because that thread has ended.
    make_delete(r.render_world);
    make_delete(r.reflection);
  }
}

// Must not run on the render thread: with a full ring it would wait for its own thread to empty
// the queue. The message may be a local of the caller, as it is in post_message.
void RenderInterface::post(const void* message) {
  if (_queue->push(message))
    return;
  wait_until_idle();
  const bool success = _queue->push(message);
  XASSERT_MSG(success, "[RenderInterface] Reposting of message failed!");
}

void RenderInterface::initialize_device(const DeviceSettings& settings) {
  InitializeDeviceMessage m{};
  m.settings = settings;
  post_message(render_message::INITIALIZE_DEVICE, m);
  // The fence is posted behind the initialise message, so its signal means that the device has
  // finished initialising.
  wait_for_fence(create_fence());
}

i32 RenderInterface::set_window(Window* window, bool fullscreen) {
  if (fullscreen) {
    window->set_mouse_focus(true);
    window->set_focus();
  }
  // Added before the wait, so wait_for_fence already updates this window while its swap chain is
  // being made.
  _windows.push_back(window);
  // Stays -1 in effect for a device without swap chains, since the render thread then writes -1 as
  // well.
  i32 result = -1;
  post_message(render_message::SET_WINDOW, SetWindowMessage{{}, window, &result, fullscreen});
  wait_for_fence(create_fence());
  return result;
}

void RenderInterface::resize(Window* window, i32 width, i32 height) {
  post_message(render_message::RESIZE, ResizeMessage{{}, window, width, height});
}

// Only makes the pair. Nothing is posted, and the world cannot be updated or rendered until
// register_world has recorded it.
void RenderInterface::create_world(RenderWorld*& render_world, StateReflection*& reflection) {
  render_world = make_new<RenderWorld>(*this, _shaders, _jobs);
  reflection = make_new<StateReflection>(*this, render_world->acquire_state_stream(), _shaders);
}

void RenderInterface::register_world(World* world, RenderWorld* render_world, StateReflection* reflection) {
  // This record serves lookups on the main thread at once; the render thread adds its own when it
  // carries the message out.
  _main_worlds.push_back({world, render_world, reflection});
  post_message(render_message::REGISTER_WORLD, RegisterWorldMessage{{}, world, render_world, reflection});
}

// The result points into the vector, so it holds only until a world is registered or released.
// Callers that go on to use several fields copy the record.
const RenderInterface::WorldRecord* RenderInterface::main_world(World* world) const {
  for (const WorldRecord& r : _main_worlds) {
    if (r.world == world)
      return &r;
  }
  return nullptr;
}

RenderWorld* RenderInterface::find_render_world(World* world) const {
  const WorldRecord* r = main_world(world);
  return r ? r->render_world : nullptr;
}

void RenderInterface::release_world(World* world) {
  // Has to come before the record is removed, because update_world finds the world through it.
  update_world(world, 0.f, 0.f);
  for (u32 i = 0; i < _main_worlds.size(); ++i) {
    if (_main_worlds[i].world == world) {
      // The last record fills the gap, so order is not kept: releasing A from A, B, C leaves C, B.
      _main_worlds[i] = _main_worlds.back();
      _main_worlds.pop_back();
      break;
    }
  }
  // The render thread deletes the render world and reflection when it reaches this message, after
  // the earlier messages that hold pointers to them.
  post_message(render_message::RELEASE_WORLD, ReleaseWorldMessage{{}, world});
}

void RenderInterface::update_world(World* world, f32 time, f32 delta_time) {
  const WorldRecord* r = main_world(world);
  // An unknown world gives an empty record with a null world, which the check below catches.
  const WorldRecord uw = r ? *r : WorldRecord{};
  XASSERT(uw.world);
  if (!uw.world)
    return;  // no world of this interface (the reporter returned)
  // The reflection gets an empty set to fill next and gives up the filled one. Sets are taken from
  // the pool on this thread and returned on the render thread.
  StateStreamSet* filled = uw.reflection->exchange_set(uw.render_world->acquire_state_stream());
  post_message(render_message::UPDATE_WORLD,
               UpdateWorldMessage{{}, uw.reflection, uw.render_world, filled, time, delta_time});
}

void RenderInterface::deliver_world_state(World* world, f32 time, f32 delta_time) {
  update_world(world, time, delta_time);
  // With MAX_SETS_IN_FLIGHT at 4 the wait starts at six sets in use: the current one and five with
  // the render thread. Once that is idle, each posted update has returned its set.
  const WorldRecord* r = main_world(world);
  // The world's current set is in use as well.
  if (r && r->render_world->state_stream_sets_in_use() > MAX_SETS_IN_FLIGHT + 1)
    wait_until_idle();
}

void RenderInterface::render_world(World* world, u32 camera, u32 viewport, i32 swap_chain) {
  const WorldRecord* r = main_world(world);
  const WorldRecord rw = r ? *r : WorldRecord{};
  XASSERT(rw.world);
  if (!rw.world)
    return;
  post_message(render_message::RENDER_WORLD, RenderWorldMessage{{}, rw.render_world, camera, viewport, swap_chain});
}

void RenderInterface::present_frame(i32 swap_chain) {
  post_message(render_message::PRESENT, PresentMessage{{}, swap_chain});
}

// Returns a slot, not the sequence number: slots are reused, sequence numbers only rise, starting
// at 1. The caller should wait on the slot once, since afterwards it may belong to another fence.
u32 RenderInterface::create_fence() {
  Fence* f = make_new<Fence>();
  f->sequence = ++_fence_sequence;
  u32 index;
  {
    ScopedLock lock(&_fence_lock);
    // Stops at the first empty slot: with slots f1, null, f3 the new fence takes slot 1, and with
    // f1, f2 it is appended as slot 2.
    for (index = 0; index < _fences.size() && _fences[index]; ++index) {
    }
    if (index == _fences.size())
      _fences.push_back(f);
    else
      _fences[index] = f;
  }
  // Posted outside the lock, since a full ring makes post wait for the render thread.
  post_message(render_message::FENCE, FenceMessage{{}, &f->event, f->sequence});
  return index;
}

void RenderInterface::wait_for_fence(u32 fence) {
  ProfilerScope scope("RI::wait_for_fence");
  Fence* f;
  {
    ScopedLock lock(&_fence_lock);
    f = fence < _fences.size() ? _fences[fence] : nullptr;
    XASSERT_MSG(f, "No fence waits in slot %u", fence);
    // Taking the fence out frees its slot at once, although the wait itself has yet to begin.
    _fences[fence] = nullptr;
  }
  // Without windows the thread can simply block. With them it wakes after each short wait to
  // update them, so they keep handling their events while the render thread works.
  if (_windows.empty()) {
    f->event.wait();
  } else {
    while (!f->event.wait(1)) {
      for (Window* w : _windows)
        w->update();
    }
  }
  // Not freed at once: the render thread may still be inside the signal that woke us.
  _retired.push_back(f);
  // Pairs with the release store after the signal. Fences are signalled in the order of their
  // numbers, so one number covers the earlier ones too: at 3, a retired fence 3 is freed while
  // fence 4 stays for a later call.
  const u64 signalled = _fences_signalled.load(std::memory_order_acquire);
  for (u32 i = 0; i < _retired.size();) {
    if (_retired[i]->sequence <= signalled) {
      make_delete(_retired[i]);
      // The last entry moves into this place, so i stays put and that entry is tested next.
      _retired[i] = _retired.back();
      _retired.pop_back();
    } else {
      ++i;
    }
  }
}

// Counts emptied slots too, so this tells how many fences were outstanding at once at the peak,
// not how many still wait.
u32 RenderInterface::fence_slots() {
  ScopedLock lock(&_fence_lock);
  return _fences.size();
}

// Unlike wait_for_fence, this does not update the windows while it blocks.
void RenderInterface::wait_until_idle() {
  ProfilerScope scope("RI::wait_until_idle");
  _queue->idle_event().wait();
}

void RenderInterface::dispatch_resource_contexts(u32 count, RenderResourceContext** contexts) {
  // The caller's array is often the address of a local, so the pointers are copied into a vector
  // that lives until the message is carried out.
  auto* v = make_new<Vector<RenderResourceContext*>>(*this);
  for (u32 i = 0; i < count; ++i) {
    // Set before posting: otherwise the render thread could clear the flag first, and the context
    // would stay busy after its work was done.
    contexts[i]->set_busy(true);
    v->push_back(contexts[i]);
  }
  post_message(render_message::DISPATCH_RESOURCE_CONTEXTS, DispatchContextsMessage{{}, v});
}

void* RenderInterface::acquire_context(void* self) {
  return static_cast<RenderInterface*>(self)->_device->create_resource_context();
}

// The recorded work is posted before the device takes the context back, and the context may still
// be marked busy at that moment.
void RenderInterface::release_context(void* self, void* context) {
  auto* ri = static_cast<RenderInterface*>(self);
  auto* c = static_cast<RenderResourceContext*>(context);
  ri->dispatch_resource_contexts(1, &c);
  ri->_device->release_resource_context(c);
}

// Both strings are copied to the heap, because the caller's text may be gone by the time the
// render thread reads it.
void RenderInterface::set_render_setting(bool settings, const char* name, const char* value) {
  post_message(render_message::SET_VARIABLE,
               SetVariableMessage{{}, make_new<String>(*this, name), make_new<String>(*this, value), nullptr, settings});
}

void RenderInterface::set_render_setting(bool settings, const char* name, const ConstConfigValue& value) {
  auto* typed = make_new<DynamicConfigValue>(*this);
  switch (value.type()) {
    case ConstConfigValue::BOOL: typed->set_bool(value.to_bool()); break;
    case ConstConfigValue::INTEGER: typed->set_integer(value.to_integer()); break;
    case ConstConfigValue::FLOAT: typed->set_float(value.to_float()); break;
    case ConstConfigValue::STRING: typed->set_string(value.to_string()); break;
    // Lists, objects and nil are refused. The copy is freed before the report, which might not
    // return, and nothing is posted.
    default: make_delete(typed); XERROR("Unknown type"); return;
  }
  post_message(render_message::SET_VARIABLE,
               SetVariableMessage{{}, make_new<String>(*this, name), nullptr, typed, settings});
}

// Gathers the releases in one context, so a single message carries them out in the order they were
// recorded. Does not wait for that message.
void RenderInterface::release_gpu_parts(ResourceGenerator* generators, RenderResourceSet* globals) {
  RenderResourceContext* c = _device->create_resource_context();
  // Modifiers may hold global resources: they go first.
  if (generators)
    generators->release(*c, _resources);
  if (globals) {
    globals->release_resources(*c);
    globals->unload();
  }
  dispatch_resource_contexts(1, &c);
  _device->release_resource_context(c);
}

void RenderInterface::shutdown() {
  // Rendering uses the generators and global resources through plain pointers, so posted frames
  // have to finish before these are released.
  wait_until_idle();
  release_gpu_parts(_generators, _global_resources);
  destroy_viewport_templates();
  unload_shader_libraries();
}

void RenderInterface::render_loop(void* data) {
  auto* ri = static_cast<RenderInterface*>(data);
  create_thread_profiler(*debug_allocator(), *ri->_profiler);
  // STOP sets the flag from inside dispatch, so it is seen right after that message, and whatever
  // was posted behind it is not carried out.
  while (!ri->_stop) {
    if (!ri->_queue->pop(ri->_message)) {
      // Only a pool member may help, and the program makes this thread one right after the
      // render interface is built, before it posts the first message.
      if (ri->_helping)
        ri->_jobs->pool().wait_and_help(ri->_queue->work_event());
      else
        (*ri->_queue->work_event())->wait();
      continue;
    }
    ri->dispatch(ri->_message);
    ri->_helping = ri->_jobs != nullptr;
  }
  // No further pop follows STOP, so the queue is reset here, while the destructor may be waiting
  // for it to become idle.
  ri->_queue->reset();
  destroy_thread_profiler(*debug_allocator());
}

// Waits before clearing the report, because the render thread may still be writing it for earlier
// messages. The previous t_building is kept so that captures can nest.
RenderInterface::RenderThreadCapture::RenderThreadCapture(RenderInterface& ri) : _ri(&ri), _outer(t_building) {
  _ri->wait_until_idle();
  _ri->_render_thread_report[0] = 0;
  t_building = _ri;
}

RenderInterface::RenderThreadCapture::~RenderThreadCapture() { t_building = _outer; }

// The text lives in the render interface's buffer and holds until the next capture clears it.
const char* RenderInterface::RenderThreadCapture::report() {
  _ri->wait_until_idle();
  return _ri->_render_thread_report;
}

// t_building is per thread and names one interface, so posts from other threads or to another
// interface stay unmarked. SET_VARIABLE, 12, becomes 0x8000000C.
u32 RenderInterface::message_type(u32 type) const {
  return t_building == this ? type | CAPTURED_MESSAGE : type;
}

void RenderInterface::dispatch(const u8* message) {
  QueueMessageHead head;
  memcpy(&head, message, sizeof head);
  if (!(head.type & CAPTURED_MESSAGE))
    return carry_out(head.type, message);
  // Part of a set-up being built: a report ends nothing here, the code that reported skips what
  // it could not do, and the set-up that posted it is refused with the first one.
  CapturedErrors errors;
  // Clears the mark again, so 0x8000000C reaches the switch as 12.
  carry_out(head.type & ~CAPTURED_MESSAGE, message);
  // An empty buffer means no report yet, so later ones do not replace the first. Text beyond 1023
  // characters is cut off.
  if (errors.any() && !_render_thread_report[0])
    snprintf(_render_thread_report, sizeof _render_thread_report, "%s", errors.message());
}

void RenderInterface::carry_out(u32 type, const u8* message) {
  switch (type) {
    case render_message::STOP:
      // The loop notices this only after the call returns, so the GPU objects are still released
      // on this thread.
      _stop = true;
      if (_swap_chains)
        _swap_chains->release_gpu();
      break;
    case render_message::INITIALIZE_DEVICE: {
      const auto m = read<InitializeDeviceMessage>(message);
      _device->initialize(&m.settings);
      break;
    }
    case render_message::DEVICE_RESERVED: _device->reserved(); break;
    case render_message::SET_WINDOW: {
      const auto m = read<SetWindowMessage>(message);
      // The listener is in place before the swap chain is made, so a resize that arrives meanwhile
      // is posted and carried out after this message.
      m.window->set_event_listener(_router);
      *m.result = _swap_chains ? i32(_swap_chains->create_swap_chain(m.window, m.fullscreen)) : -1;
      break;
    }
    case render_message::RESIZE: {
      const auto m = read<ResizeMessage>(message);
      if (_swap_chains)
        _swap_chains->resize_swap_chain(m.window, m.width, m.height);
      break;
    }
    case render_message::REGISTER_WORLD: {
      const auto m = read<RegisterWorldMessage>(message);
      // Already on the render thread, so the context goes straight to the device instead of
      // through the queue.
      RenderResourceContext* c = _device->create_resource_context();
      m.render_world->init_debug_drawer(*c);
      _device->update_resources(1, &c);
      _device->release_resource_context(c);
      _worlds.push_back({m.world, m.render_world, m.reflection});
      break;
    }
    case render_message::RELEASE_WORLD: {
      const auto m = read<ReleaseWorldMessage>(message);
      for (u32 i = 0; i < _worlds.size(); ++i) {
        if (_worlds[i].world != m.world)
          continue;
        const WorldRecord r = _worlds[i];
        _worlds[i] = _worlds.back();
        _worlds.pop_back();
        RenderResourceContext* c = _device->create_resource_context();
        // The drawer's GPU objects have to be released and carried out before the render world
        // that holds them is deleted.
        r.render_world->release_debug_drawer(*c);
        _device->update_resources(1, &c);
        _device->release_resource_context(c);
        // The set the reflection still holds belongs to the render world's pool.
        make_delete(r.render_world);
        make_delete(r.reflection);
        break;
      }
      break;
    }
    case render_message::RENDER_WORLD: {
      ProfilerScope scope("RI::render_world");
      const auto m = read<RenderWorldMessage>(message);
      // A swap chain of -1, as set_window returns without swap chains, reaches the device as
      // 4294967295.
      _device->set_current_swap_chain(u32(m.swap_chain));
      RenderWorld::RenderParameters p;
      p.device = _device;
      p.camera = m.camera;
      p.viewport = m.viewport;
      p.global_resources = _global_resources;
      p.layers = _layers;
      p.resource_generator = _generators;
      p.shaders = _shaders;
      m.render_world->render(p);
      break;
    }
    case render_message::UPDATE_WORLD: {
      ProfilerScope scope("RI::update_world");
      const auto m = read<UpdateWorldMessage>(message);
      RenderResourceContext* c = _device->create_resource_context();
      m.render_world->update_state(*m.set, *c);
      m.render_world->set_time(m.time, m.delta_time, c);
      // Carries out what update_state and set_time recorded in the context, before the context
      // goes back to the device.
      _device->update_resources(1, &c);
      _device->release_resource_context(c);
      // Comes last: from here the main thread may take this set again and refill it.
      m.render_world->release_state_stream(m.set);
      break;
    }
    case render_message::PRESENT: {
      ProfilerScope scope("RI::present_frame");
      _device->present(u32(read<PresentMessage>(message).swap_chain));
      break;
    }
    case render_message::DISPATCH_RESOURCE_CONTEXTS: {
      Vector<RenderResourceContext*>* v = read<DispatchContextsMessage>(message).contexts;
      _device->update_resources(v->size(), v->data());
      // Cleared only after the device has carried the contexts out. The owner may reuse a context
      // from then on, so it is not touched again.
      for (RenderResourceContext* c : *v)
        c->set_busy(false);
      make_delete(v);
      break;
    }
    case render_message::FENCE: {
      const auto m = read<FenceMessage>(message);
      // The event is set first and the number stored after, which tells the main thread that this
      // thread has left the signal and the Fence may be freed.
      m.event->set();
      _fences_signalled.store(m.sequence, std::memory_order_release);
      break;
    }
    case render_message::SET_VARIABLE: set_variable(message); break;
    default: break;
  }
}

// Runs on the render thread. Text is read according to the type the member already has, while a
// typed value replaces the member, type included. The message's copies are freed whichever way it
// goes.
void RenderInterface::set_variable(const u8* message) {
  const auto m = read<SetVariableMessage>(message);
  DynamicConfigValue& target = m.settings ? render_globals::render_settings() : render_globals::render_caps();
  XASSERT(target.is_object());
  const char* target_name = m.settings ? "RenderSettings" : "RenderCaps";
  // Only members that exist can be set; an unknown name is logged and not added.
  if (!target.has(*m.name)) {
    log_error("RenderInterface", "Could not find variable: %s in %s", m.name->c_str(), target_name);
  } else if (m.typed) {
    target[*m.name] = *m.typed;
  } else {
    DynamicConfigValue& v = target[*m.name];
    const char* text = m.text->c_str();
    const char* text_end = text + strlen(text);
    switch (v.type()) {
      case DynamicConfigValue::BOOL:
        // Only the exact words count: "1" or "True" is logged and the old value stays.
        if (strcmp(text, "true") != 0 && strcmp(text, "false") != 0)
          log_error("RenderInterface", "Could not read %s as true or false for %s in %s", text, m.name->c_str(), target_name);
        else
          v.set_bool(strcmp(text, "true") == 0);
        break;
      case DynamicConfigValue::STRING: v.set_string(text); break;
      case DynamicConfigValue::FLOAT: {
        // Read the same whatever the process's locale says a decimal point is.
        f32 f = 0.f;
        // The whole text must be used up: "1.5" is taken, "1.5x" stops early and is refused, and
        // so are a leading space or plus sign.
        const std::from_chars_result r = std::from_chars(text, text_end, f);
        if (r.ec != std::errc() || r.ptr != text_end)
          log_error("RenderInterface", "Could not read %s as a number for %s in %s", text, m.name->c_str(), target_name);
        else
          v.set_float(f);
        break;
      }
      case DynamicConfigValue::INTEGER: {
        i32 i = 0;
        // Decimal only: "0x10" stops at the x and is refused, and 2147483648 is out of range for
        // an i32. In both cases the member keeps its value.
        const std::from_chars_result r = std::from_chars(text, text_end, i, 10);
        if (r.ec != std::errc() || r.ptr != text_end)
          log_error("RenderInterface", "Could not read %s as an integer for %s in %s", text, m.name->c_str(), target_name);
        else
          v.set_integer(i);
        break;
      }
      // A list or a table is no value a console line sets.
      default:
        log_error("RenderInterface", "Could not set %s in %s from the console: it holds no number, text or true or false",
                  m.name->c_str(), target_name);
        break;
    }
  }
  // Reached by the failed branches as well; whichever of text and typed was not sent is null here.
  make_delete(m.name);
  make_delete(m.text);
  make_delete(m.typed);
}

}  // namespace tundra
