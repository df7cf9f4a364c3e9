#pragma once

#include <atomic>

#include "application/rendering/command_queue.h"
#include "engine/renderer/device_settings.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/collection/sort_map.h"
#include "foundation/collection/vector.h"
#include "foundation/config/const_config.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"
#include "foundation/window/window.h"
#include "platform/os/thread.h"

namespace tundra {

class JobManager;
class LayerManager;
class Profiler;
class RenderResourceSet;
struct ShaderLibrary;
class ShaderLibraryLoader;
class ShaderManager;
class RenderDevice;
class RenderResourceContext;
class RenderWorld;
class ResourceGenerator;
class ResourceManager;
class ResourcePackage;
class String;
struct ReloadEntry;
class ViewportTemplate;
class ThreadRegistry;
class World;

// What the render interface drives of a platform device beyond the render-device operations: the
// swap chains of attached windows, the record of what the device made into the render caps at
// set-up, and the release of every GPU object on the render thread before it ends. A device
// without it gets no swap chains and writes nothing back.
class SwapChainHost {
public:
  virtual u32 create_swap_chain(Window* window, bool fullscreen) = 0;
  virtual void resize_swap_chain(Window* window, i32 width, i32 height) = 0;
  // Main thread, while the render thread is idle.
  virtual void write_back_settings(DynamicConfigValue& render_caps, DynamicConfigValue& render_settings) = 0;
  virtual void release_gpu() = 0;

protected:
  // The device is deleted as a render device, never through this interface.
  ~SwapChainHost() = default;
};

// Makes the platform device on the render interface's allocator (the render interface deletes it).
using RenderDeviceFactory = RenderDevice* (*)(Allocator& allocator, JobManager* jobs, void* user);

// The services a render interface takes from the program. The job manager may be null: the render
// thread then never runs pool jobs. The resource manager may be null: no context provider is
// installed and no shader libraries are loaded, so there is no set-up either.
struct RenderInterfaceServices {
  Allocator* backing = nullptr;  // null: the default allocator
  ThreadRegistry* threads = nullptr;
  JobManager* jobs = nullptr;
  ResourceManager* resources = nullptr;
  Profiler* profiler = nullptr;
  RenderDeviceFactory make_device = nullptr;
  void* device_user = nullptr;
  // The settings file's root: its "render_settings" and "win_caps" objects override the render
  // configuration's values at set-up. Nil: no overrides.
  ConstConfigValue settings;
  // The program's resource packages, through which reloads replace the render configuration and
  // shader libraries. Null: nothing is reloaded, a reload applies what is online again.
  const Vector<ResourcePackage*>* packages = nullptr;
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
class WindowEventRouter final : public win32::WindowEventListener {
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
  // The same for a world updated again before it was rendered; while the render thread holds
  // more than MAX_SETS_IN_FLIGHT of the world's sets, waits until it is idle, so that a world
  // updated many times a frame keeps a bounded number of sets.
  static constexpr u32 MAX_SETS_IN_FLIGHT = 4;
  void deliver_world_state(World* world, f32 time, f32 delta_time);
  // `camera` and `viewport` are render handles (-1: no viewport).
  void render_world(World* world, u32 camera, u32 viewport, i32 swap_chain);
  // The render side of a world registered here, or null; what it holds may be read only while
  // the render thread is idle.
  RenderWorld* find_render_world(World* world) const;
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

  // Applies the render configuration, the "config" resource of that name, which must be online:
  // render settings and caps (with the settings file's overrides and what the device made),
  // texture channels, global resources, layer configurations, shader libraries (with `reload`
  // those the running set-up had are read anew through the packages once the rest built, each
  // checked whole by its load and against what is live), resource generators and viewport
  // templates. Everything
  // it replaces goes once the new set-up is built. Waits until the render thread is idle before
  // and after. The new set-up is built whole aside, every report of that kept, and applied only
  // when it built without one and fits what is live (the layer configurations and materials of
  // live viewports, the texture channels live materials set); otherwise nothing of it applies,
  // and with `refusal` the first report (naming the file and the key) is put there and false
  // returned, without it the same is a fatal error.
  bool setup(const IdString64& name, bool reload, String* refusal = nullptr);
  // The render settings' (`settings`) or render caps' member of that name once the render thread
  // is idle; null when there is none.
  DynamicConfigValue* render_config(bool settings, const char* name);
  // Fatal when the configuration has no such template.
  ViewportTemplate* viewport_template(IdString32 name);
  // The size of the current swap chain's back buffer, read once the render thread is idle (a
  // resize there replaces it).
  void back_buffer_size(i32& width, i32& height);
  // The console command "renderer" (context: the render interface).
  static void console_command(void* render_interface, DynamicConfigValue& message);
  // Reloads the render configuration of that name, checked whole before anything of it applies
  // (the running one stays otherwise); one console reply line says which.
  void reload_config(const char* config);
  // Reloads the shader library of that name in place of the running one, which stays when the
  // new one is damaged or is not one the live objects can draw with; one console reply line says
  // which.
  void reload_shader_library(const char* library);
  // What the program checks a shader library's new data against before a reload applies it: true
  // when what is live can draw with `fresh` in place of `running` (null when no library of the
  // name runs); otherwise false, with why in reason (it follows "Cannot reload shader library
  // <name>: ").
  using LibraryFits = bool (*)(void* context, const ShaderLibrary* running, const ShaderLibrary& fresh,
                               String& reason);
  void set_library_fits(LibraryFits fits, void* context) {
    _library_fits = fits;
    _library_fits_context = context;
  }

  // Releases the global render resources, the resource generators and the viewport templates
  // through the render thread and unloads the configuration's shader libraries.
  void shutdown();

  RenderDevice& device() { return *_device; }
  ShaderManager& shader_manager() { return *_shaders; }
  // Null without a resource manager.
  ShaderLibraryLoader* shader_library_loader() { return _loader; }
  LayerManager& layer_manager() { return *_layers; }
  ResourceGenerator& resource_generator() { return *_generators; }
  // The render configuration's root; nil before the set-up.
  ConstConfigValue config() const { return _config; }
  const IdString64& config_name() const { return _config_name; }
  const SortMap<IdString32, ViewportTemplate*>& viewport_templates() const { return _viewport_templates; }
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
  void carry_out(u32 type, const u8* message);
  void set_variable(const u8* message);
  void command(const DynamicConfigValue& message);
  bool loadable(const IdString64& type, const char* name);
  // Reads the shader library of that name anew through the packages into `reloaded`, checked
  // whole by its load and then, when a library of the name runs, by the program's LibraryFits:
  // false, with the file and why in reason, when either refuses it (what the list holds is the
  // caller's to restore).
  bool reload_library(const char* name, Vector<ReloadEntry>& reloaded, String& reason);
  // The same for every name of the array (which the build found a name array) but the skipped.
  bool reload_libraries(const ConstConfigValue& names, const Vector<String>& skipped, Vector<ReloadEntry>& reloaded,
                        String& reason);
  void unload_shader_libraries();
  void override_render_settings(bool settings, const ConstConfigValue& overrides);
  struct Built;
  void build(Built& built);
  void fits(const Built& built, const Vector<String>& channels_before, String& reason);
  void discard(Built& built);
  void swap_in(Built& built);
  // Releases the generators' and the resource set's GPU objects (either may be null) through the
  // render thread; the objects stay.
  void release_gpu_parts(ResourceGenerator* generators, RenderResourceSet* globals);
  void load_viewport_templates(const ConstConfigValue& viewports);
  void destroy_viewport_templates();
  const WorldRecord* main_world(World* world) const;
  template <class M> void post_message(u32 type, M m) {
    static_assert(sizeof(M) % 4 == 0 && sizeof(M) <= CommandQueue::MAX_MESSAGE_SIZE);
    m.head = {message_type(type), u32(sizeof(M))};
    post(&m);
  }
  // A set-up's work reaches the render thread too (the resources it makes, the shaders of the
  // libraries it loads, the render variables it sets): while the calling thread builds one, what it
  // posts carries CAPTURED_MESSAGE in its type, and the render thread carries such a message out with
  // its reports captured, the first kept in _render_thread_report for the set-up's refusal.
  static constexpr u32 CAPTURED_MESSAGE = 0x80000000u;
  u32 message_type(u32 type) const;
  class RenderThreadCapture {
  public:
    explicit RenderThreadCapture(RenderInterface& ri);
    ~RenderThreadCapture();
    RenderThreadCapture(const RenderThreadCapture&) = delete;
    RenderThreadCapture& operator=(const RenderThreadCapture&) = delete;
    // Once the render thread has carried out what was posted, the first report it captured ("" when
    // none).
    const char* report();

  private:
    RenderInterface* _ri;
    const RenderInterface* _outer;
  };

  ThreadRegistry* _threads;
  JobManager* _jobs;
  ResourceManager* _resources;
  Profiler* _profiler;
  ConstConfigValue _settings;
  const Vector<ResourcePackage*>* _packages;
  ConstConfigValue _config;
  IdString64 _config_name;
  RenderObjectManager* _objects;
  WindowEventRouter* _router;
  RenderDevice* _device;
  SwapChainHost* _swap_chains;
  RenderResourceSet* _global_resources;
  LayerManager* _layers;
  ResourceGenerator* _generators;
  SortMap<IdString32, ViewportTemplate*> _viewport_templates;
  ShaderManager* _shaders;
  ShaderLibraryLoader* _loader;
  LibraryFits _library_fits = nullptr;
  void* _library_fits_context = nullptr;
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
  // Written by the render thread while it carries out captured messages, read and cleared by the
  // building thread only while the render thread is idle.
  char _render_thread_report[1024] = {};
};

}  // namespace tundra
