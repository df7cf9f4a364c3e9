#include "application/application.h"

#include <optional>

#include "application/command_line.h"
#include "application/exit_request.h"
#include "application/lap_time.h"
#include "application/particle/particle_world.h"
#include "application/particle/particles_resource.h"
#include "application/platform_render_device.h"
#include "application/rendering/render_interface.h"
#include "application/resource_users.h"
#include "application/rendering/shader_library_loader.h"
#include "application/rendering/shader_library_resource.h"
#include "application/gui/font_resource.h"
#include "application/script/lua_resource.h"
#include "application/sound/wav_resource.h"
#include "application/settings_keys.h"
#include "application/system_info.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/image/texture_resource.h"
#include "engine/input/input_manager.h"
#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/viewport.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/error/log.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/memory_report.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/file_replacement.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/utility/id_string_repository.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/thread_registry.h"
#include "foundation/window/window.h"
#include "platform/net/socket.h"
#include "platform/os/termination.h"

namespace tundra {

namespace {

// The full path of the settings file: the ini's name in the bundle directory, or the data
// directory when there is none.
void settings_path(const CommandLine& command_line, String& out) {
  TempAllocator ta;
  const String& root = command_line._bundle_dir.empty() ? command_line._data_dir : command_line._bundle_dir;
  FileSystem(String(ta, root.c_str())).full_path(String(ta, command_line._ini.c_str()), out);
}

// A text the settings must give: otherwise a report naming the settings file and the key.
const char* required_setting(const ConstConfigValue& settings, const char* key, const CommandLine& command_line) {
  const ConstConfigValue value = settings[key];
  if (value.is_string())
    return value.to_string();
  TempAllocator ta;
  String path(ta);
  settings_path(command_line, path);
  XASSERT_SOURCE(value.is_string(), "Settings file %s: \"%s\" must be a string", path.c_str(), key);
  return "";
}

// A resource the settings name under the key, which compiled data must hold: otherwise a report
// naming the settings file, the key and the resource, before anything loads it (bundles are
// named by their own file when they lack it).
void require_named_resource(ExplodedDatabase* database, const char* type, const char* key, const char* name,
                            const CommandLine& command_line) {
  if (!database || database->has(IdString64(type), IdString64(name)))
    return;
  TempAllocator ta;
  String path(ta);
  settings_path(command_line, path);
  report_error(__LINE__, __FILE__, "Settings file %s: \"%s\" names the %s %s, which the compiled data does not hold",
               path.c_str(), key, type, name);
}

// The window's events, forwarded to the input manager (the listeners' user data).
void forward_key_down(void* input, u32 key, u32 repeat_count, bool flags_present, bool extended_key,
                      bool previous_key_state) {
  static_cast<InputManager*>(input)->on_key_down(key, repeat_count, flags_present, extended_key,
                                                 previous_key_state);
}
void forward_key_up(void* input, u32 key, bool flags_present) {
  static_cast<InputManager*>(input)->on_key_up(key, flags_present);
}
void forward_button_down(void* input, u32 button) { static_cast<InputManager*>(input)->on_button_down(button); }
void forward_button_up(void* input, u32 button) { static_cast<InputManager*>(input)->on_button_up(button); }
void forward_wheel(void* input, const Vector3& v) { static_cast<InputManager*>(input)->on_wheel(v); }
void forward_raw_move(void* input, const Vector3& v) { static_cast<InputManager*>(input)->on_raw_move(v); }

template <class F> void remove_listener(Vector<WindowListener<F>>& listeners, const WindowListener<F>& entry) {
  for (u32 i = 0; i < listeners.size();) {
    if (listeners[i] == entry)
      listeners.erase(&listeners[i]);
    else
      ++i;
  }
}

void receive_command(void* application, DynamicConfigValue& message) {
  static_cast<Application*>(application)->execute_command(message);
}

void profiler_command(void* profiler, DynamicConfigValue& message) {
  static_cast<Profiler*>(profiler)->command(message);
}

void memory_command(void*, DynamicConfigValue&) { log_memory_report(); }

// Threading parameters have nothing to control yet: the peer is told so.
void thread_command(void*, DynamicConfigValue&) { log_command("thread: there are no threading parameters to control"); }

// The member of an object message, or null when the message is no object or lacks it.
const DynamicConfigValue* member(const DynamicConfigValue& message, const char* key) {
  return message.is_object() ? render_globals::find_member(message, key) : nullptr;
}

// Whether an editor message sets a material's shader to one that no loaded shader library has, or
// to one of another kind: its render twin could make nothing to draw with. Such a message is
// answered and changes nothing.
bool sets_unusable_shader(RenderInterface* renderer, ResourceManager& resources, const DynamicConfigValue& data) {
  const DynamicConfigValue* command = member(data, "command");
  const DynamicConfigValue* shader = member(data, "shader");
  if (!command || !command->is_string() || command->to_string() != "set_shader" || !shader || !shader->is_string())
    return false;
  const ShaderLibraryLoader* loader = renderer ? renderer->shader_library_loader() : nullptr;
  if (!loader)
    return false;
  if (!loader->library_with_template(IdString32(shader->to_string()))) {
    log_error("MaterialEditor", "\"set_shader\": no loaded shader library has the shader \"%s\"; nothing changed",
              shader->to_string().c_str());
    return true;
  }
  // A shader of another kind (a compute shader) cannot draw a material's geometry; nor can one
  // that draws in no layer draw a material that draws in the layers (a mesh's, a gui's).
  const DynamicConfigValue* material = member(data, "material");
  const DynamicConfigValue* resource = member(data, "resource");
  const auto* materials =
      resource && resource->is_string()
          ? static_cast<const MaterialResource*>(resources.find_online(IdString64("material"), IdString64(resource->to_string())))
          : nullptr;
  const bool in_layers = materials && material && material->is_string() &&
                         materials->has_material(IdString32(material->to_string())) &&
                         loader->draws_in_layers(materials->material(IdString32(material->to_string())).shader());
  char what[160];
  if (loader->draws_geometry(IdString32(shader->to_string()), what, sizeof what, in_layers))
    return false;
  log_error("MaterialEditor", "\"set_shader\": the shader \"%s\" is %s, which cannot draw the material \"%s\" of \"%s\"; "
            "nothing changed", shader->to_string().c_str(), what,
            material && material->is_string() ? material->to_string().c_str() : "",
            resource && resource->is_string() ? resource->to_string().c_str() : "");
  return true;
}

const IdString64 PACKAGE_TYPE("package");
const IdString64 CONFIG_TYPE("config");

}  // namespace

Application::Application(const CommandLine* command_line, GameFactory create_game)
    : Application(command_line, *default_allocator(), *application_static_allocator(), create_game) {}

Application::Application(const CommandLine* command_line, Allocator& backing, Allocator& static_backing,
                         GameFactory create_game)
    : TraceAllocator("Application", backing, true), _statics("Application statics", static_backing, true),
      _command_line(command_line), _system_info(nullptr), _settings_blob(nullptr),
      _thread_registry(nullptr), _thread_pool(nullptr), _job_manager(nullptr), _render_interface(nullptr),
      _fence(-1), _swap_chain(-1), _render_globals(false), _window(nullptr),
      _database(nullptr), _bundle_file_system(nullptr), _resource_loader(nullptr),
      _resource_manager(nullptr), _packages(nullptr), _input_manager(nullptr), _profiler(nullptr),
      _commands(*this), _command_help(*this), _command_receiver(false), _commands_ready(false),
      _early_commands(*this), _quit(false),
      _last_counter(0), _delta_time(0.0f), _boot_package(nullptr), _worlds(*this), _raw_effects(*this),
      _create_game(create_game) {
  clear_exit_request();
}

// The command tables go with the members, then "Application statics" and last this object's own
// trace allocator, each checking that everything came back.
Application::~Application() noexcept(false) { shutdown(); }

const char* Application::required_setting(const char* key) const {
  return tundra::required_setting(_settings, key, *_command_line);
}

void Application::run() {
  init();
  while (_started && update()) {
  }
  note_shutdown_started();
}

void Application::init() {
  _took_termination_requests = catch_termination_requests();
  // A report repeated every frame (a script's render function that raises) is counted rather than
  // written again, until the program ends.
  set_log_repeats_collapsed(true);
  // Made once per process: the program makes one Application, tests and benchmarks many.
  if (!thread_allocator())
    create_thread_allocator();
  _thread_registry = _statics.make_new<ThreadRegistry>("main");
  _profiler = debug_allocator()->make_new<Profiler>(*debug_allocator(), _thread_registry);
  create_thread_profiler(*debug_allocator(), *_profiler);
  // Each step ends with what it made in place, so shutdown can take it down from there.
  const auto asked_to_end = [] { return termination_requested(); };
  load_settings();
  setup_timer();
  setup_console();
  if (asked_to_end())
    return;
  _system_info = _statics.make_new<SystemInfo>();
  setup_thread_pool();
  setup_resources();
  _physics_sdk = _statics.make_new<PhysicsSDK>(_job_manager, backing());
  if (asked_to_end())
    return;
  setup_window();
  setup_renderer();
  if (asked_to_end())
    return;
  load_boot_package();
  if (asked_to_end())
    return;
  setup_render_config();
  setup_input();
  if (asked_to_end())
    return;
  // Last: the game's scripts may use every other service from their start on.
  if (_create_game)
    _game = _create_game(*this, *this);
  register_commands();
  _started = true;
}

void Application::load_settings() {
  TempAllocator ta;
  const String& root = _command_line->_bundle_dir.empty() ? _command_line->_data_dir : _command_line->_bundle_dir;
  FileSystem fs(String(ta, root.c_str()));
  // A compile killed while it put its bundles in place left them to be finished: the program
  // starts on that run's bundles whole, never on a mix of two runs.
  finish_interrupted_switch(fs, ta, DATA_REPLACEMENT_WAIT_SECONDS);
  const String name(ta, _command_line->_ini.c_str());
  String path(ta);
  settings_path(*_command_line, path);
  const ErrorContext context("While reading settings:", path);
  InputArchive archive(fs.open_input(name, ta, false), ta);
  const u32 size = u32(archive.size());
  char* text = static_cast<char*>(ta.allocate(size + 1, 1));
  archive.read(text, size);
  text[size] = 0;
  DynamicConfigValue parsed(ta);
  // The compile checked the settings source; a file written or changed since is checked here:
  // text that does not parse, and what cannot be kept (an array mixing kinds, under any key), is
  // named by the file and its place.
  const SourceName named(path, parsed);
  parse_simplified_json(text, text + size, parsed);
  u32 blob_size = 0;
  {
    key_table::check(parsed, settings_keys::table(), path.c_str(), "Application");
    _settings_blob = make_const_config(parsed, blob_size, _statics);
  }
  if (_settings_blob)
    _settings = ConstConfigValue(_settings_blob);
}

void Application::setup_timer() {
  const ConstConfigValue mask = _settings["win32"]["query_performance_counter_affinity_mask"];
  set_lap_time_affinity_mask(mask.is_integer() ? u32(mask.to_integer()) : 1);
  lap_time(_last_counter);
  _delta_time = 0.0f;
}

void Application::setup_console() {
  const ConstConfigValue port = _settings["console_port"];
  // The console runs what its peers send, so it answers only this machine unless the settings
  // open it to every address.
  const ConstConfigValue open = _settings["console_listen_on_all_addresses"];
  init_network();
  const bool port_fits = port.is_integer() && port.to_integer() >= 0 && port.to_integer() <= 65535;
  create_console_server(port_fits ? u32(port.to_integer()) : CONSOLE_PORT,
                        open.is_bool() && open.to_bool());
  // Before the wait: a tool that connects sends its commands at once, and they are kept until
  // the commands exist.
  console_server()->register_receiver("command", receive_command, this);
  _command_receiver = true;
  console_server()->wait_for_connection(_command_line->_wait);
}

void Application::setup_thread_pool() {
  const u32 processors = _system_info->number_of_processors();
  const u32 workers = processors > 2 ? processors - 2 : 0;
  _thread_pool = _statics.make_new<ThreadPool>(workers, *_thread_registry, *_profiler);
  _thread_pool->add_thread(u32(current_thread_id()));
  _job_manager = _statics.make_new<JobManager>(*_thread_pool);
}

void Application::setup_resources() {
  if (!_command_line->_bundle_dir.empty())
    _bundle_file_system = _statics.make_new<FileSystem>(_command_line->_bundle_dir);
  else
    _database = _statics.make_new<ExplodedDatabase>(FileSystem(_command_line->_data_dir), *this);
  // The compile run's names, so that reports name the resources that ids stand for.
  if (_database)
    load_id_string_names(FileSystem(_command_line->_data_dir), String("strings.txt"), _statics);
  _resource_loader = _statics.make_new<ResourceLoader>(*_thread_registry, _database);
  _resource_manager = _statics.make_new<ResourceManager>(*_resource_loader);
  _packages = _statics.make_new<Vector<ResourcePackage*>>(*this);

  // The runtime's types in their order; each load callback runs on the loader thread.
  const struct {
    IdString64 type;
    ResourceLoadFunction load;
    ResourceUnloadFunction unload;
    ResourceResolveFunction resolve;
    ResourceNamesFunction names_present = nullptr;
  } types[] = {
      {CONFIG_TYPE, config_resource::load, config_resource::unload, nullptr},
      {IdString64("shader_library"), shader_library_resource::load, shader_library_resource::unload, nullptr},
      {IdString64("texture"), texture_resource::load, texture_resource::unload, nullptr},
      {IdString64("material"), material_resource::load, material_resource::unload, material_resource::resolve,
       material_resource::names_present},
      {PACKAGE_TYPE, package_resource::load, package_resource::unload, nullptr},
      {IdString64("lua"), lua_resource::load, lua_resource::unload, nullptr},
      {IdString64("animation"), animation_resource::load, animation_resource::unload, nullptr},
      {IdString64("bones"), bones_resource::load, bones_resource::unload, nullptr},
      {IdString64("camera_animation"), camera_animation_resource::load, camera_animation_resource::unload, nullptr},
      {IdString64("state_machine"), state_machine_resource::load, state_machine_resource::unload, nullptr,
       state_machine_resource::names_present},
      {IdString64("particles"), particles_resource::load, particles_resource::unload, nullptr},
      {IdString64("font"), font_resource::load, font_resource::unload, nullptr},
      {IdString64("wav"), wav_resource::load, wav_resource::unload, nullptr},
  };
  for (const auto& t : types) {
    ResourceTypeCallbacks callbacks;
    // A package's load checks the types it lists against the registered ones.
    if (t.type == PACKAGE_TYPE)
      callbacks.user_data = _resource_manager;
    callbacks.load = t.load;
    callbacks.unload = t.unload;
    callbacks.resolve = t.resolve;
    callbacks.names_present = t.names_present;
    _resource_manager->register_type(t.type, callbacks);
  }
  _resource_manager->register_type("physics_properties",
                                   {nullptr, physics_properties::load, physics_properties::unload,
                                    physics_properties::online, physics_properties::offline, nullptr});
  _resource_manager->register_type(unit_resource::TYPE, unit_resource::callbacks(this));
}

void Application::setup_window() {
  _window = _statics.make_new<Window>();
  if (_command_line->_window != 0) {
    _window->create_child(NativeWindowId(u32(_command_line->_window)));
    return;
  }
  u32 width = 800, height = 600;
  const ConstConfigValue resolution = _settings["screen_resolution"];
  // Checked with the settings; where that report returns, a size the window cannot take is the
  // default's.
  const auto side = [&](u32 i) {
    return resolution.is_array() && resolution.size() == 2 && resolution[i].is_integer() &&
           resolution[i].to_integer() >= 1 && resolution[i].to_integer() <= settings_keys::MAX_SCREEN_SIZE;
  };
  if (side(0) && side(1)) {
    width = u32(resolution[0].to_integer());
    height = u32(resolution[1].to_integer());
  }
  const ConstConfigValue title = _settings["window_name"];
  _window->create(title.is_string() ? title.to_string() : "Application", width, height);
}

void Application::setup_renderer() {
  render_globals::init(_statics, *debug_allocator());
  _render_globals = true;
  RenderInterfaceServices services;
  services.backing = &backing();
  services.threads = _thread_registry;
  services.jobs = _job_manager;
  services.resources = _resource_manager;
  services.profiler = _profiler;
  services.make_device = make_platform_render_device;
  services.settings = _settings;
  services.packages = _packages;
  _render_interface = _statics.make_new<RenderInterface>(services);
  _thread_pool->add_thread(_render_interface->render_thread_id());
  DeviceSettings device;
  const ConstConfigValue adapter = _settings["adapter_index"];
  const ConstConfigValue output = _settings["fullscreen_output"];
  const ConstConfigValue debug = _settings["d3d_debug"];
  device.adapter_index = adapter.is_integer() ? i32(adapter.to_integer()) : 0;
  device.output_index = output.is_integer() ? i32(output.to_integer()) : 0;
  device.sample_count = 1;
  device.sample_quality = 0;
  device.debug_device = debug.is_bool() && debug.to_bool();
  _render_interface->initialize_device(device);
}

void Application::setup_render_config() {
  // A shader library's reload applies only data that what is live can draw with.
  _render_interface->set_library_fits(resource_users::shader_library_fits, this);
  const char* render_config = required_setting("render_config");
  require_named_resource(_database, "config", "render_config", render_config, *_command_line);
  _render_interface->setup(IdString64(render_config), false);
  const ConstConfigValue fullscreen = _settings["fullscreen"];
  _swap_chain = _render_interface->set_window(_window, fullscreen.is_bool() && fullscreen.to_bool());
}

void Application::load_boot_package() {
  const char* boot_package = required_setting("boot_package");
  require_named_resource(_database, "package", "boot_package", boot_package, *_command_line);
  const IdString64 name(boot_package);
  // From bundles, the bundle's file comes first in a report: what to mend or replace.
  TempAllocator ta;
  String bundle_path(ta);
  std::optional<ErrorContext> from_bundle;
  if (_bundle_file_system) {
    char file[BUNDLE_FILE_NAME_SIZE];
    bundle_file_name(name, file);
    _bundle_file_system->full_path(String(file), bundle_path);
    from_bundle.emplace("From bundle:", bundle_path);
  }
  const ErrorContext context("While loading package:", name);
  _boot_package = make_new<ResourcePackage>(*this, *_resource_manager);
  if (_bundle_file_system) {
    _boot_package->use_bundle(_bundle_file_system, name);
  } else {
    _resource_manager->load(PACKAGE_TYPE, name, nullptr, *this);
    _resource_manager->flush();
    const auto* list = static_cast<const Vector<ResourcePair>*>(_resource_manager->get(PACKAGE_TYPE, name));
    for (const ResourcePair& pair : *list)
      _boot_package->add(pair.type, pair.name);
  }
  _boot_package->load();
  _boot_package->flush();
  _packages->push_back(_boot_package);
}

void Application::setup_input() {
  _input_manager = _statics.make_new<InputManager>(_settings["input"]);
  void* input = _input_manager;
  _window->key_down_listeners.push_back({input, forward_key_down});
  _window->key_up_listeners.push_back({input, forward_key_up});
  _window->button_down_listeners.push_back({input, forward_button_down});
  _window->button_up_listeners.push_back({input, forward_button_up});
  _window->wheel_listeners.push_back({input, forward_wheel});
  _window->raw_mouse_move_listeners.push_back({input, forward_raw_move});
}

void Application::register_commands() {
  // What each command reads of its message, then what it does. Every argument is text.
  add_command("help", this, print_help, nullptr, "Print this help text");
  add_command("profiler", _profiler, profiler_command, "\"arg\": [\"start\" | \"stop\" | \"pause\" | \"unpause\"]",
              "Control the profiler");
  add_command("memory", nullptr, memory_command, nullptr, "Print memory tree usage");
  add_command("reload", this, reload_command, "\"arg\": [type, name]",
              "Reload the compiled resources of the type with the name (without a name, all of the type)");
  add_command("renderer", _render_interface, RenderInterface::console_command,
              "\"arg\": [\"reload_shader_lib\", library | \"reload_config\", config | \"set\", variable, value | "
              "\"settings\", variable, value | \"caps\", variable, value]",
              "Control the renderer");
  add_command("thread", this, thread_command, nullptr, "Controls threading parameters");
  add_command("editor", this, editor_command, "\"data\": {\"editor_type\": \"material\", ...}",
              "Communication with editor interface");
  add_command("particles", nullptr, RenderParticleWorld::console_command, "\"arg\": [\"debug\"]",
              "Communication with particles interface");
  add_command("physics", _physics_sdk, PhysicsSDK::console_command,
              "\"arg\": [\"debug\" | \"debug_raycasts\" | \"scale\", scale | \"show\", parameter | \"hide\", parameter | "
              "\"connect\", host, port | \"disconnect\"]",
              "Control physics parameters");
  _commands_ready = true;
  if (_early_commands.is_array()) {
    // Taken out first: a command may pump the console, which would append to the list.
    DynamicConfigValue early(*this);
    early = _early_commands;
    _early_commands = DynamicConfigValue(*this);
    for (u32 i = 0; i < early.size(); ++i)
      execute_command(early[i]);
  }
}

// "help" lists every command: its name, what it reads of its message (when anything) and what it
// does.
void Application::add_command(const char* name, void* context, ConsoleCommandFunction handler, const char* arguments,
                              const char* help) {
  _commands[name] = {context, handler};
  String text(*this, arguments ? arguments : "");
  if (arguments)
    text.append(" - ");
  text.append(help);
  _command_help.insert(name)->value = text;
}

bool Application::update() {
  {
    ProfilerScope scope("Application::update");
    console_server()->update();
    write_due_repeat_counts();
    _delta_time = f32(lap_time(_last_counter));
    _window->update();
    if (_window->is_closed() || termination_requested() || exit_requested())
      _quit = true;
    _input_manager->update();
    if (_game)
      _game->update(_delta_time);
    if (_fence != -1) {
      _render_interface->wait_for_fence(u32(_fence));
      particles_resource::fence_passed();
      unit_resource::fence_passed();
    }
    // The wait pumps the window, which may have been closed meanwhile; the game may have asked to
    // exit.
    if (_window->is_closed() || exit_requested())
      _quit = true;
    _resource_manager->update();
    if (_game)
      _game->render();
    _render_interface->present_frame(_swap_chain);
    _fence = i32(_render_interface->create_fence());
    particles_resource::fence_created();
    unit_resource::fence_created();
  }
  _profiler->update();
  return !_quit;
}

void Application::execute_command(DynamicConfigValue& message) {
  if (!_commands_ready) {
    _early_commands.push_back() = message;
    return;
  }
  const DynamicConfigValue* name = nullptr;
  if (message.is_object() && message.to_object().has("command"))
    name = &static_cast<const DynamicConfigValue&>(message)["command"];
  if (!name || !name->is_string()) {
    log_command("Usage: {\"type\": \"command\", \"command\": name, \"arg\": [arguments]}; "
                "\"help\" lists the commands");
    return;
  }
  const u32 i = _commands.find(name->to_string());
  if (i == _commands.END_OF_LIST) {
    log_command("Unknown command %s", name->to_string().c_str());
    return;
  }
  // Every argument is text: of a command that reads "arg", other "arg" is answered with its usage
  // before its handler sees it.
  const auto help = _command_help.find(name->to_string());
  const bool reads_arg = help != _command_help.end() && strncmp(help->value.c_str(), "\"arg\"", 5) == 0;
  const DynamicConfigValue* args = reads_arg ? member(message, "arg") : nullptr;
  bool texts = !args || args->is_array();
  for (u32 a = 0; texts && args && a < args->size(); ++a)
    texts = (*args)[a].is_string();
  if (!texts) {
    log_command("%s: \"arg\" must be an array of texts; usage: %s", name->to_string().c_str(), help->value.c_str());
    return;
  }
  const ConsoleCommand command = _commands.entry(i).value;
  command.handler(command.context, message);
}

void Application::print_help(void* application, DynamicConfigValue&) {
  const Map<String, String>& help = static_cast<Application*>(application)->_command_help;
  for (auto it = help.begin(); it != help.end(); ++it)
    log_command("%-10s %s", it->key.c_str(), it->value.c_str());
}

void Application::editor_command(void* application, DynamicConfigValue& message) {
  const DynamicConfigValue* data = member(message, "data");
  const DynamicConfigValue* type = data ? member(*data, "editor_type") : nullptr;
  if (!type || !type->is_string()) {
    log_command("Usage: {\"type\": \"command\", \"command\": \"editor\", \"data\": "
                "{\"editor_type\": \"material\", ...}}");
    return;
  }
  // Other editors have no counterpart in the runtime: their messages are answered and change
  // nothing.
  if (type->to_string() != "material") {
    log_command("editor: the runtime has no \"%s\" editor; it takes \"editor_type\": \"material\"; nothing changed",
                type->to_string().c_str());
    return;
  }
  Application& app = *static_cast<Application*>(application);
  if (!sets_unusable_shader(app._render_interface, *app._resource_manager, *data)) {
    if (MaterialEditor* editor = render_globals::material_editor())
      editor->handle_command(*data, *app._resource_manager);
  }
}

// "reload" with the type and the name of the resources as the texts of "arg" 0 and 1; without a
// name, every resource of the type. A reload without a type, or of a type no resource has, is
// answered with the types there are.
void Application::reload_command(void* application, DynamicConfigValue& message) {
  Application& app = *static_cast<Application*>(application);
  const DynamicConfigValue* args = member(message, "arg");
  const auto text = [&](u32 i) -> const char* {
    if (args && args->is_array() && i < args->size() && (*args)[i].is_string())
      return (*args)[i].to_string().c_str();
    return "";
  };
  const IdString64 type(text(0));
  const IdString64 name(text(1));
  if (type.id() == 0 || !app._resource_manager->knows_type(type)) {
    TempAllocator ta;
    String types(ta);
    app._resource_manager->type_names(types);
    if (type.id() == 0)
      log_command("reload: \"arg\": [type, name] needs a type; the types are %s", types.c_str());
    else
      log_command("Cannot reload %s: there is no resource type \"%s\"; the types are %s", text(0), text(0),
                  types.c_str());
    return;
  }
  // A compile run since the start may have named new things (a material a reloaded unit draws
  // with): the reload's reports name them too.
  if (app._database)
    load_id_string_names(FileSystem(app._command_line->_data_dir), String("strings.txt"), app._statics);
  if (app._game)
    app._game->reload(type, name);
}

World* Application::new_world() {
  RenderWorld* render_world = nullptr;
  StateReflection* reflection = nullptr;
  _render_interface->create_world(render_world, reflection);
  const ConstConfigValue disabled = _settings["sound"]["disabled"];
  World* world = make_new<World>(_resource_manager, _job_manager, reflection, _physics_sdk,
                                 disabled.is_bool() && disabled.to_bool());
  _render_interface->register_world(world, render_world, reflection);
  _worlds.push_back(world);
  warn_growth("Application", _worlds.size(), WORLDS_TOLD, "worlds", "Application.release_world");
  return world;
}

void Application::add_script_package(ResourcePackage* package) {
  _packages->push_back(package);
  // The boot package is the program's own.
  warn_growth("Application", _packages->size() - (_boot_package ? 1 : 0), PACKAGES_TOLD, "resource packages of the scripts",
              "Application.release_resource_package");
}

void Application::release_world(World* world) {
  u32 at = 0;
  while (at < _worlds.size() && _worlds[at] != world)
    ++at;
  if (at == _worlds.size()) {
    XERROR("Cannot release the world %p: it is no live world of this application", static_cast<void*>(world));
    return;
  }
  // Destroyed first: what it gives back to the render side is written into its current state
  // set, which the render interface delivers before the render world goes.
  make_delete(world);
  _render_interface->release_world(world);
  _worlds.erase(_worlds.begin() + at);
}

Viewport* Application::create_viewport(World* world, IdString32 template_name) {
  const ConstConfigValue setting = _settings["aspect_ratio"];
  const f32 aspect = setting.is_float() ? setting.to_float() : setting.is_integer() ? f32(setting.to_integer()) : -1.f;
  const ViewportTemplate* t = _render_interface->viewport_template(template_name);
  return t ? world->create_viewport(*t, aspect) : nullptr;
}

void Application::destroy_viewport(World* world, Viewport* viewport) { world->destroy_viewport(viewport); }

// A world left by the scripts would outlive the physics, the render interface and the resources
// it uses: each is reported and released while they still stand.
void Application::release_leftover_worlds() {
  while (!_worlds.empty()) {
    log_error("Application", "The world %p was never released; it is released at shutdown",
              static_cast<void*>(_worlds[0]));
    release_world(_worlds[0]);
  }
}

void Application::keep_raw_effect(const IdString64& name) {
  for (const IdString64& kept : _raw_effects)
    if (kept == name)
      return;
  _raw_effects.push_back(name);
}

// What the scripts left loaded goes while the worlds are gone and the render interface and the
// physics still stand: the effects made from source text, then every package made and never
// released, each named in a warning. The packages are the scripts' own, made on the default
// allocator.
void Application::release_script_resources() {
  static const IdString64 particles_type("particles");
  if (_resource_manager)
    for (const IdString64& name : _raw_effects)
      if (_resource_manager->is_online(particles_type, name))
        _resource_manager->unload(particles_type, name, *default_allocator());
  _raw_effects.set_capacity(0);
  if (!_packages)
    return;
  for (u32 i = 0; i < _packages->size();) {
    ResourcePackage* package = (*_packages)[i];
    if (package == _boot_package) {
      ++i;
      continue;
    }
    char text[256];
    log_warning("Application", "The resource package %s was never released; it is released at shutdown",
                package->describe(text, sizeof text));
    if (package->state() != ResourcePackage::CREATED && package->state() != ResourcePackage::UNLOADED)
      package->unload();
    _packages->erase(_packages->begin() + i);
    default_allocator()->make_delete(package);
  }
}

void Application::shutdown() {
  // First, so that no command runs against what goes next while a fatal report pumps the console.
  if (_command_receiver) {
    console_server()->unregister_receiver("command");
    _command_receiver = false;
  }
  if (_game) {
    make_delete(_game);
    _game = nullptr;
  }
  // No script runs from here on.
  release_leftover_worlds();
  release_script_resources();
  if (_resource_manager)
    _resource_manager->unload_autoloaded();
  shutdown_input();
  if (_render_interface)
    _render_interface->shutdown();
  // The boot package's units give their physics meshes back to the SDK as they unload.
  unload_boot_package();
  destroy_static(_physics_sdk);
  // Its destructor stops the render thread, after which no particle system reads an effect.
  destroy_static(_render_interface);
  particles_resource::free_unloaded();
  unit_resource::free_unloaded();
  _fence = -1;
  _swap_chain = -1;
  if (_render_globals) {
    render_globals::shutdown();
    _render_globals = false;
  }
  destroy_static(_window);
  shutdown_resources();
  destroy_static(_job_manager);
  destroy_static(_thread_pool);
  destroy_static(_system_info);
  // The counts of repeated reports, while the console's peers are there to receive them.
  set_log_repeats_collapsed(false);
  if (console_server()) {
    destroy_console_server();
    shutdown_network();
  }
  _statics.deallocate(_settings_blob);
  _settings_blob = nullptr;
  _settings = ConstConfigValue();
  if (has_thread_profiler())
    destroy_thread_profiler(*debug_allocator());
  debug_allocator()->make_delete(_profiler);
  _profiler = nullptr;
  destroy_static(_thread_registry);
  if (_took_termination_requests)
    release_termination_requests();
  _took_termination_requests = false;
}

void Application::shutdown_input() {
  if (_window && _input_manager) {
    void* input = _input_manager;
    remove_listener(_window->key_down_listeners, {input, forward_key_down});
    remove_listener(_window->key_up_listeners, {input, forward_key_up});
    remove_listener(_window->button_down_listeners, {input, forward_button_down});
    remove_listener(_window->button_up_listeners, {input, forward_button_up});
    remove_listener(_window->wheel_listeners, {input, forward_wheel});
    remove_listener(_window->raw_mouse_move_listeners, {input, forward_raw_move});
  }
  destroy_static(_input_manager);
}

void Application::unload_boot_package() {
  if (_boot_package) {
    if (_boot_package->state() != ResourcePackage::CREATED)
      _boot_package->unload();
    _packages->erase(_boot_package);
    make_delete(_boot_package);
    _boot_package = nullptr;
  }
  // The package's list was loaded into "Application". It goes offline through the resource
  // manager, so that no online entry is left pointing at freed memory; a load still under way
  // (start-up stopped by a fatal error) is waited for first.
  const ConstConfigValue name = _settings["boot_package"];
  if (_database && _resource_manager && name.is_string()) {
    const IdString64 id(name.to_string());
    _resource_manager->flush();
    if (_resource_manager->is_online(PACKAGE_TYPE, id))
      _resource_manager->unload(PACKAGE_TYPE, id, *this);
  }
}

void Application::shutdown_resources() {
  if (_packages) {
    _packages->set_capacity(0);
    destroy_static(_packages);
  }
  destroy_static(_bundle_file_system);
  destroy_static(_resource_manager);
  particles_resource::free_unloaded();
  unit_resource::free_unloaded();
  destroy_static(_resource_loader);
  destroy_static(_database);
  unload_id_string_names();
}

}  // namespace tundra
