#pragma once

#include "foundation/collection/hash_map.h"
#include "foundation/collection/map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/config/const_config.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"
#include "application/game.h"

namespace tundra {

class CommandLine;
class DynamicConfigValue;
class ExplodedDatabase;
class FileSystem;
class InputManager;
class JobManager;
class PhysicsSDK;
class Profiler;
class RenderInterface;
class ResourceLoader;
class ResourceManager;
class ResourcePackage;
class SystemInfo;
class ThreadPool;
class ThreadRegistry;
class Viewport;
class Window;
class World;

// A console command: its handler reads its arguments from the whole message itself (most from
// the array "arg").
using ConsoleCommandFunction = void (*)(void* context, DynamicConfigValue& message);
struct ConsoleCommand {
  void* context;
  ConsoleCommandFunction handler;
};

// The runtime's root object on the main thread. It owns every long-lived service of the runtime,
// builds them in a fixed order in init, runs the frame loop in update and destroys them in the
// reverse order in its destructor.
//
// The object is itself the trace allocator "Application" (thread-safe, over the default
// allocator), which holds the console-command tables, the boot package and its list;
// "Application statics" (over the application static arena) holds every service object. Both
// check at destruction that everything came back. The profiler lives on "debug_allocator".
//
// Start-up order: the thread allocator "thread", the thread registry (this thread as "main"),
// the profiler and this thread's profiler, the settings, the frame timer, network and the console
// server (with the wait of "-wait"), the system information, the thread pool (processor count - 2
// workers, none below that, plus this thread) and the job manager, the resource system (the
// exploded database of the data directory, or the bundles of the bundle directory, the loader
// thread and the resource manager with the runtime types), the window, the render globals and the
// render interface with its render thread and device, the boot package (loaded and flushed), the
// render configuration and the window's swap chain, the input manager on the window's listeners,
// the game (when a game factory was given) and the console commands. Shutdown runs them down in
// reverse, the console's "command" receiver first and the game next.
//
// A frame pumps the console and the window, updates input, updates the game, waits for the render
// thread to finish the previous frame, brings finished loads online, lets the game render,
// presents and leaves a fence for the next frame: the render thread works at most one frame
// behind.
//
// Settings: the simplified-JSON file of the command line's settings name (in the bundle
// directory when there is one, else in the data directory) as a const config. "boot_package"
// must be a string (a fatal "is_string()" when the boot package loads), and "screen_resolution",
// when present, two integers; every other key the Application reads takes its default when absent
// or of another type: "win32"."query_performance_counter_affinity_mask" (1), "console_port"
// (14030), "window_name" ("Application"), "input" (nil), "adapter_index" (0), "fullscreen_output"
// (0), "d3d_debug" (false), "fullscreen" (false). "render_config" must be a string too (a fatal
// "is_string()" after the boot package has loaded).
//
// Worlds: scripts make them with new_world and give them back with release_world. A world still
// held at shutdown is reported by name and released before the services it uses go.
//
// A SIGTERM or SIGINT ends the frame loop after the frame that sees it, as a closed window does.
//
// Main thread only.
class Application : public TraceAllocator {
public:
  // Creates nothing yet. "Application" is made over the default allocator, "Application statics"
  // over the application static arena. Without a game factory the frames run without a game.
  explicit Application(const CommandLine* command_line, GameFactory create_game = nullptr);
  Application(const CommandLine* command_line, Allocator& backing, Allocator& static_backing,
              GameFactory create_game = nullptr);
  // Shuts down what init made, then checks both trace allocators.
  ~Application() noexcept(false) override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Start-up; once. A request to end the program (SIGTERM, Ctrl-C) that comes meanwhile stops it
  // after the step under way: what was made goes again at shutdown, and the frames never start.
  void init();
  // init ran to its end.
  bool started() const { return _started; }
  // init, then update until it returns false.
  void run();
  // One frame; false when the program is to end.
  bool update();

  // The root of the settings.
  ConstConfigValue settings() const { return _settings; }
  // A setting that must be a text; otherwise a fatal report naming the settings file and the key,
  // and the empty text.
  const char* required_setting(const char* key) const;
  f32 delta_time() const { return _delta_time; }
  bool quit() const { return _quit; }
  // Ends the frame loop after the current frame: update returns false, as for a closed window.
  void request_quit() { _quit = true; }

  // The services, null before init makes them.
  ThreadRegistry* thread_registry() const { return _thread_registry; }
  Profiler* profiler() const { return _profiler; }
  SystemInfo* system_info() const { return _system_info; }
  ThreadPool* thread_pool() const { return _thread_pool; }
  JobManager* job_manager() const { return _job_manager; }
  Window* window() const { return _window; }
  ExplodedDatabase* database() const { return _database; }
  FileSystem* bundle_file_system() const { return _bundle_file_system; }
  ResourceLoader* resource_loader() const { return _resource_loader; }
  ResourceManager* resource_manager() const { return _resource_manager; }
  Vector<ResourcePackage*>* packages() const { return _packages; }
  ResourcePackage* boot_package() const { return _boot_package; }
  InputManager* input_manager() const { return _input_manager; }
  PhysicsSDK* physics_sdk() const { return _physics_sdk; }
  RenderInterface* render_interface() const { return _render_interface; }
  // The game, null without a factory and outside init and shutdown.
  Game* game() const { return _game; }
  // The window's swap chain, presented every frame.
  i32 swap_chain() const { return _swap_chain; }
  // The fence of the last frame, -1 before the first.
  i32 fence() const { return _fence; }
  const void* settings_blob() const { return _settings_blob; }

  // A new world on "Application", with its render side made and registered; silent when the
  // setting "sound"/"disabled" is true.
  World* new_world();
  // Destroys the world, then has the render interface deliver the records its destruction wrote
  // and release its render side. A world this Application does not hold (never made here, or
  // released already) is reported naming it, and nothing is released.
  void release_world(World* world);
  // A viewport of the render configuration's template, with the setting "aspect_ratio" (a number;
  // -1 when absent). A missing template is reported and gives null.
  Viewport* create_viewport(World* world, IdString32 template_name);
  void destroy_viewport(World* world, Viewport* viewport);
  // The live worlds in the order they were made.
  const Vector<World*>& worlds() const { return _worlds; }
  // A particle effect that a script made from its source text under that name: online until the
  // program ends, when it is unloaded.
  void keep_raw_effect(const IdString64& name);

  // The receiver of console messages of type "command": runs the command that the message's
  // "command" names, or logs "Unknown command %s". A message without a command name logs how a
  // command is written; a peer's message is never a fatal error. Messages received before the
  // commands are registered (during start-up) are kept and run, in order, once they are.
  void execute_command(DynamicConfigValue& message);

private:
  void load_settings();
  void setup_timer();
  void setup_console();
  void setup_thread_pool();
  void setup_resources();
  void setup_window();
  void setup_renderer();
  void load_boot_package();
  void setup_render_config();
  void setup_input();
  void register_commands();
  void add_command(const char* name, void* context, ConsoleCommandFunction handler, const char* arguments,
                   const char* help);

  void shutdown();
  void release_leftover_worlds();
  void release_script_resources();
  void shutdown_input();
  void unload_boot_package();
  void shutdown_resources();

  // Destroys an object of "Application statics" and clears the member; nothing when null.
  template <class T> void destroy_static(T*& object) {
    _statics.make_delete(object);
    object = nullptr;
  }

  static void print_help(void* application, DynamicConfigValue& message);
  static void editor_command(void* application, DynamicConfigValue& message);
  static void reload_command(void* application, DynamicConfigValue& message);

  TraceAllocator _statics;
  const CommandLine* _command_line;
  SystemInfo* _system_info;
  ConstConfigValue _settings;
  void* _settings_blob;  // on "Application statics"
  ThreadRegistry* _thread_registry;
  ThreadPool* _thread_pool;
  JobManager* _job_manager;
  RenderInterface* _render_interface;
  i32 _fence;       // -1: none
  i32 _swap_chain;  // -1 until the window has one
  bool _render_globals;  // render_globals::init has run
  Window* _window;
  ExplodedDatabase* _database;         // null when running from bundles
  FileSystem* _bundle_file_system;     // null when running from the data directory
  ResourceLoader* _resource_loader;
  ResourceManager* _resource_manager;
  Vector<ResourcePackage*>* _packages;  // the vector on the statics, its storage on "Application"
  PhysicsSDK* _physics_sdk = nullptr;
  InputManager* _input_manager;
  Profiler* _profiler;
  HashMap<String, ConsoleCommand> _commands;
  Map<String, String> _command_help;  // in name order
  bool _command_receiver;             // "command" is registered with the console server
  bool _commands_ready;               // the commands are registered: messages run at once
  // "command" messages received during start-up (a tool connects while the program waits for it
  // or is still loading), run in order once the commands are registered. An array on "Application".
  DynamicConfigValue _early_commands;
  bool _quit;
  u64 _last_counter;
  f32 _delta_time;
  ResourcePackage* _boot_package;  // on "Application"
  Vector<World*> _worlds;          // on "Application", in the order they were made
  Vector<IdString64> _raw_effects;  // on "Application": names of effects scripts made from text
  GameFactory _create_game;
  Game* _game = nullptr;  // on "Application"
  // init ran to its end (a request to end the program during start-up stops it early).
  bool _started = false;
  // init took the requests to end the program over (the program had not, first thing): shutdown
  // gives them back. Taken by the program, they stay with it until the process ends.
  bool _took_termination_requests = false;
};

}  // namespace tundra
