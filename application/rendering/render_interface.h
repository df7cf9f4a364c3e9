#pragma once

#include <atomic>

#include "application/rendering/command_queue.h"
#include "engine/renderer/device_settings.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/window/window.h"
#include "platform/os/thread.h"

namespace tundra {

class JobManager;
class LayerManager;
class Profiler;
class RenderResourceSet;
class ShaderLibraryLoader;
class ShaderManager;
class RenderDevice;
class RenderResourceContext;
class RenderWorld;
class ResourceManager;
class ConstConfigValue;
class String;
class ThreadRegistry;
class World;

// What the render interface drives of a platform device beyond the render-device operations: the
// swap chains of attached windows, and the release of every GPU object on the render thread
// before it ends. A device without it gets no swap chains.
class SwapChainHost {
public:
  virtual u32 create_swap_chain(Window* window, bool fullscreen) = 0;
  virtual void resize_swap_chain(Window* window, i32 width, i32 height) = 0;
  virtual void release_gpu() = 0;

protected:
  // The device is deleted as a render device, never through this interface.
  ~SwapChainHost() = default;
};

// Makes the platform device on the render interface's allocator (the render interface deletes it).
using RenderDeviceFactory = RenderDevice* (*)(Allocator& allocator, JobManager* jobs, void* user);

// The services a render interface takes from the program. The job manager may be null: the render
// thread then never runs pool jobs. The resource manager may be null: no context provider is
// installed and no shader libraries are loaded.
struct RenderInterfaceServices {
  Allocator* backing = nullptr;  // null: the default allocator
  ThreadRegistry* threads = nullptr;
  JobManager* jobs = nullptr;
  ResourceManager* resources = nullptr;
  Profiler* profiler = nullptr;
  RenderDeviceFactory make_device = nullptr;
  void* device_user = nullptr;
};

// Render-interface message types.
namespace render_message {
enum : u32 {
  STOP = 0,
  INITIALIZE_DEVICE = 1,
  DEVICE_RESERVED = 2,
  SET_WINDOW = 3,
  RESIZE = 4,
  REGISTER_WORLD = 5,
  RELEASE_WORLD = 6,
  RENDER_WORLD = 7,
  UPDATE_WORLD = 8,
  PRESENT = 9,
  DISPATCH_RESOURCE_CONTEXTS = 10,
  FENCE = 11,
  SET_VARIABLE = 12,
};
}

class RenderInterface;

// Turns window resizes into resize messages while its render interface lives.
class WindowEventRouter : public win32::WindowEventListener {
public:
  explicit WindowEventRouter(RenderInterface* ri) : _render_interface(ri) {}
  void window_resized(Window* window, i32 width, i32 height) override;
  void detach() { _render_interface = nullptr; }

private:
  RenderInterface* _render_interface;
};

// The one object through which the main thread drives rendering. It owns the render thread
// "renderer" and the device; the main thread posts messages into a ring that the render thread
// carries out in posting order, and synchronises with it only through the queue's idle event,
// fences and the busy events of resource contexts. Every operation here runs on the main thread.
class RenderInterface : public TraceAllocator {
public:
  static constexpr u32 QUEUE_CAPACITY = 10240;

  // Starts the render thread. The caller then makes that thread a pool member (render_thread_id).
  explicit RenderInterface(const RenderInterfaceServices& services);
  // Stops and joins the render thread and frees everything; shutdown must have run first.
  ~RenderInterface() noexcept(false) override;

  void initialize_device(const DeviceSettings& settings);
  // Attaches a window and returns its swap chain index.
  i32 set_window(Window* window, bool fullscreen);

  // Makes a world's render side on the calling thread: its render world and its state reflection,
  // whose current set comes from the render world's pool.
  void create_world(RenderWorld*& render_world, StateReflection*& reflection);
  void register_world(World* world, RenderWorld* render_world, StateReflection* reflection);
  // Delivers the world's last state, then releases its render side on the render thread.
  void release_world(World* world);
  // Hands the world's filled state set to the render thread and gives the world a fresh one.
  void update_world(World* world, f32 time, f32 delta_time);
  // `camera` and `viewport` are render handles (-1: no viewport).
  void render_world(World* world, u32 camera, u32 viewport, i32 swap_chain);
  void present_frame(i32 swap_chain);
  void resize(Window* window, i32 width, i32 height);

  u32 create_fence();
  // Waits for a fence once; waiting on a slot that holds no fence is fatal.
  void wait_for_fence(u32 fence);
  void wait_until_idle();

  // Posts the contexts for dispatch on the render thread; each is busy until it is dispatched.
  void dispatch_resource_contexts(u32 count, RenderResourceContext** contexts);
  // Changes a render setting (`settings`) or render cap on the render thread, from text; the
  // member keeps its type.
  void set_render_setting(bool settings, const char* name, const char* value);
  // The same with a typed value, which gives the member its type.
  void set_render_setting(bool settings, const char* name, const ConstConfigValue& value);

  // Releases the global render resources through the render thread.
  void shutdown();

  RenderDevice& device() { return *_device; }
  ShaderManager& shader_manager() { return *_shaders; }
  // Null without a resource manager.
  ShaderLibraryLoader* shader_library_loader() { return _loader; }
  LayerManager& layer_manager() { return *_layers; }
  // The global render resources, the back buffer's template among them as "back_buffer".
  RenderResourceSet& global_resources() { return *_global_resources; }
  u32 render_thread_id() const { return _render_thread_id; }
  WindowEventRouter& router() { return *_router; }
  CommandQueue& queue() { return *_queue; }
  u32 fence_slots();

  // Posts a message (type and size first). A full ring waits until the render thread has emptied
  // it and tries once more.
  void post(const void* message);

private:
  struct WorldRecord {
    World* world;
    RenderWorld* render_world;
    StateReflection* reflection;
  };
  struct Fence {
    Event event{Event::AUTO_RESET};
    u64 sequence = 0;
  };

  static void render_loop(void* self);
  static void* acquire_context(void* self);
  static void release_context(void* self, void* context);
  void dispatch(const u8* message);
  void set_variable(const u8* message);
  const WorldRecord* main_world(World* world) const;
  template <class M> void post_message(u32 type, M m) {
    static_assert(sizeof(M) % 4 == 0 && sizeof(M) <= CommandQueue::MAX_MESSAGE_SIZE);
    m.head = {type, u32(sizeof(M))};
    post(&m);
  }

  ThreadRegistry* _threads;
  JobManager* _jobs;
  ResourceManager* _resources;
  Profiler* _profiler;
  RenderObjectManager* _objects;
  WindowEventRouter* _router;
  RenderDevice* _device;
  SwapChainHost* _swap_chains;
  RenderResourceSet* _global_resources;
  LayerManager* _layers;
  ShaderManager* _shaders;
  ShaderLibraryLoader* _loader;
  CommandQueue* _queue;
  u8* _message;
  Vector<Window*> _windows;
  bool _stop = false;
  bool _helping = false;  // render thread only
  Vector<WorldRecord> _worlds;       // render thread only
  Vector<WorldRecord> _main_worlds;  // main thread only
  Vector<Fence*> _fences;
  CriticalSection _fence_lock;
  // A waited fence is freed only once the render thread has certainly left its signalling: it
  // notes the sequence number of each fence after signalling it.
  Vector<Fence*> _retired;  // main thread only
  u64 _fence_sequence = 0;   // main thread only
  std::atomic<u64> _fences_signalled{0};
  u32 _render_thread_id;
  ThreadHandle _render_thread;
};

}  // namespace tundra
