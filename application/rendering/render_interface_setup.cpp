#include <cstring>
#include <string>

#include "application/reload_answer.h"
#include "application/rendering/render_config_check.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/resource_generator/resource_generator.h"
#include "application/rendering/shader_library_loader.h"
#include "application/world/world.h"
#include "engine/material/material.h"
#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/viewport.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/error/captured_errors.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_database.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"

namespace tundra {

namespace {

const IdString64& config_type() {
  static const IdString64 type("config");
  return type;
}

const IdString64& shader_library_type() {
  static const IdString64 type("shader_library");
  return type;
}

// Whether the value read from the key has the form a step needs; when not, the report names the
// key and the form, and where the reporter returns the step is skipped rather than read through a
// wrong offset.
#define HAS_FORM(condition, key, form) XCHECK_MSG(condition, "\"%s\" must be %s", key, form)

bool is_name_array(const ConstConfigValue& names) {
  if (!HAS_FORM(names.is_array(), "shader_libraries", "an array of names"))
    return false;
  for (u32 i = 0; i < names.size(); ++i) {
    if (!HAS_FORM(names[i32(i)].is_string(), "shader_libraries", "an array of names"))
      return false;
  }
  return true;
}

// The console's usage lines, by subcommand.
const char* const RELOAD_SHADER_LIB_HELP = "reload_shader_lib <lib> - reloads a shader lib";
const char* const RELOAD_CONFIG_HELP = "reload_config <config> - reloads renderer configuration file";
const char* const SET_HELP = "set <variable> <value> - set render settings variable to value";
const char* const SETTINGS_HELP = "settings <variable> <value> - set render settings variable to value";
const char* const CAPS_HELP = "caps <variable> <value> - set render caps variable to value";

// Element i of the message's "arg" when it is a string; null otherwise.
const char* string_argument(const DynamicConfigValue& message, u32 i) {
  if (!message.is_object() || !message.has("arg"))
    return nullptr;
  const DynamicConfigValue& args = message["arg"];
  if (!args.is_array() || i >= args.size() || !args[i].is_string())
    return nullptr;
  return args[i].to_string().c_str();
}

// The render caps the device reads at every frame must be of the kind it reads them as, from the
// configuration and from a settings file's "win_caps" alike: one of another kind would end the
// frame that reads it.
void check_device_caps() {
  const DynamicConfigValue& caps = render_globals::render_caps();
  if (const char* fault = device_caps_fault([&caps](const char* key) {
        const DynamicConfigValue* v = caps.is_object() ? render_globals::find_member(caps, key) : nullptr;
        return !v || v->is_nil() ? CapKind::ABSENT : v->is_bool() ? CapKind::BOOL : CapKind::OTHER;
      }))
    XERROR("%s", fault);
}

// Puts the source file of the configuration before what is wrong in it: "NAME.config: reason".
// The text is built on the reason's own allocator (reason must be dynamic).
void in_file(const char* config, String& reason) {
  String text(*reason.allocator(), config);
  text.append(String(".config: "));
  text.append(reason);
  reason = text;
}

// "Cannot reload KIND NAME: reason; the running one stays".
void log_refused(const char* kind, const char* name, const char* reason) {
  TempAllocator scratch;
  String what(scratch, kind);
  what.append(String(" "));
  what.append(String(name));
  log_reload_refused(what.c_str(), reason);
}

}  // namespace

// What a set-up builds, aside from the running parts until it has built whole.
struct RenderInterface::Built {
  explicit Built(Allocator& a) : templates(a), added_libraries(a) {}
  LayerManager* layers = nullptr;
  RenderResourceSet* globals = nullptr;
  ResourceGenerator* generators = nullptr;
  SortMap<IdString32, ViewportTemplate*> templates;
  // Libraries the running set-up did not have, loaded for the new generators to find theirs.
  Vector<String> added_libraries;
};

bool RenderInterface::setup(const IdString64& name, bool reload, String* refusal) {
  ProfilerScope scope("RenderInterface::setup");
  XASSERT_MSG(_resources, "The render configuration needs a resource manager");
  if (!_resources)
    return false;
  wait_until_idle();
  void* blob = _resources->get(config_type(), name);
  if (!blob)
    return false;  // reported by the resource manager
  const ConstConfigValue previous_config = _config;
  const IdString64 previous_name = _config_name;
  _config = ConstConfigValue(blob);
  // The id alone: the text the caller named it with need not outlive the call.
  _config_name = IdString64(name.id());

  TempAllocator scratch;
  // The running render variables and channels, for a set-up that does not build to go back to.
  const DynamicConfigValue settings_before(render_globals::render_settings());
  const DynamicConfigValue caps_before(render_globals::render_caps());
  const bool channels_known = render_globals::texture_channels_known();
  Vector<String> channels_before(scratch);
  for (const IdString32& channel : render_globals::texture_channels())
    channels_before.push_back(String(scratch, channel.text() ? channel.text() : ""));

  Built built(scratch);
  String report(scratch);
  {
    // Every report of the building is kept, the first one answers; what the reporter returns
    // from is skipped by the code that reported it. That holds for the part the render thread
    // carries out as well: the device making the resources and shaders, the variables it sets.
    CapturedErrors errors;
    RenderThreadCapture render_thread(*this);
    render_globals::set_render_settings(_config["render_settings"]);
    override_render_settings(true, _settings["render_settings"]);
    // The render thread writes the settings while it applies those overrides: the caps and the
    // device's record of itself go in once it is done.
    wait_until_idle();
    render_globals::set_render_caps(_config["win_caps"]);
    if (_swap_chains)
      _swap_chains->write_back_settings(render_globals::render_caps(), render_globals::render_settings());
    override_render_settings(false, _settings["win_caps"]);
    wait_until_idle();
    check_device_caps();
    texture_channels::load(_config["texture_channels"]);
    build(built);
    const char* first = errors.any() ? errors.message() : render_thread.report();
    if (!*first)
      fits(built, channels_before, report);
    else
      one_line_report(first, report);
  }
  // Once it built and fits, a reload reads anew each library the running set-up had (those it
  // adds were loaded by the build), as the new channels resolve them: one whose load refuses its
  // data, or that what is live cannot draw with, refuses the set-up naming its own file.
  Vector<ReloadEntry> libraries(scratch);
  String library_refusal(scratch);
  const bool libraries_read = !report.empty() || !reload || !_packages ||
                              reload_libraries(_config["shader_libraries"], built.added_libraries, libraries,
                                               library_refusal);
  if (!report.empty() || !libraries_read) {
    discard(built);
    _config = previous_config;
    _config_name = previous_name;
    render_globals::render_settings() = settings_before;
    render_globals::render_caps() = caps_before;
    if (channels_known) {
      Vector<const char*> names(scratch);
      for (const String& channel : channels_before)
        names.push_back(channel.c_str());
      render_globals::set_texture_channels(names.data(), names.size());
    }
    // What resolved against the new libraries finds the running ones again, by the running channels.
    if (_packages)
      restore_reloaded_resources(*_packages, libraries);
    if (!libraries_read && !refusal)
      XERROR("Cannot set up config %s: %s", name.report_name(), library_refusal.c_str());
    else if (!libraries_read)
      *refusal = library_refusal;
    else if (!refusal)
      XERROR("Cannot set up config %s: %s.config: %s", name.report_name(), name.report_name(), report.c_str());
    else {
      *refusal = report;
      in_file(name.report_name(), *refusal);
    }
    return false;
  }
  swap_in(built);
  if (_packages)
    release_reloaded_resources(*_packages, libraries);
  return true;
}

bool RenderInterface::reload_libraries(const ConstConfigValue& names, const Vector<String>& skipped,
                                       Vector<ReloadEntry>& reloaded, String& reason) {
  for (u32 i = 0; names.is_array() && i < names.size(); ++i) {
    const char* name = names[i32(i)].to_string();
    bool skip = false;
    for (const String& s : skipped)
      skip = skip || s == String(name);
    if (!skip && !reload_library(name, reloaded, reason))
      return false;
  }
  return true;
}

bool RenderInterface::reload_library(const char* name, Vector<ReloadEntry>& reloaded, String& reason) {
  const IdString64 id(name);
  const u32 first = reloaded.size();
  reload_resources(*_packages, shader_library_type(), id, reloaded);
  // Read whole and checked by its load: damaged data did not load, and the running one is back.
  if (_resources->take_refusal(reason))
    return false;
  const ShaderLibrary* running = _loader ? _loader->library(String(name)) : nullptr;
  bool fresh = false;
  for (u32 i = first; i < reloaded.size(); ++i)
    fresh = fresh || (reloaded[i].name == id && reloaded[i].old_resource);
  if (!_library_fits || !running || !fresh)
    return true;
  const auto* library = static_cast<const ShaderLibrary*>(_resources->find_online(shader_library_type(), id));
  if (!library || _library_fits(_library_fits_context, running, *library, reason))
    return true;
  TempAllocator scratch;
  String file(scratch);
  if (ResourceDatabase* database = _resources->loader().database())
    database->file_path(shader_library_type(), id, file);
  if (!file.empty())
    reason = String(*reason.allocator(), (std::string(file.c_str()) + ": " + reason.c_str()).c_str());
  return false;
}

void RenderInterface::build(Built& built) {
  // Whatever the building stops at, what it wrote reaches the render thread and the context goes
  // back to the device.
  struct Dispatch {
    RenderInterface* ri;
    RenderResourceContext* c;
    ~Dispatch() noexcept(false) {
      ri->dispatch_resource_contexts(1, &c);
      ri->_device->release_resource_context(c);
    }
  } dispatch{this, _device->create_resource_context()};
  RenderResourceContext& c = *dispatch.c;
  built.layers = make_new<LayerManager>(*this);
  built.layers->load(_config["layer_configs"]);
  built.globals = make_new<RenderResourceSet>(*this);
  if (_device->back_buffer())
    built.globals->add(IdString32("back_buffer"), _device->back_buffer());
  built.globals->load(_config["global_resources"]);
  built.globals->create_resources(c);
  // The generators find their shaders among the libraries: one the running set-up lacks is
  // loaded now (and unloaded again should the set-up not apply); the others are loaded again
  // once it applies.
  const ConstConfigValue libraries = _config["shader_libraries"];
  if (is_name_array(libraries)) {
    for (u32 i = 0; i < libraries.size(); ++i) {
      const char* library = libraries[i32(i)].to_string();
      if (_loader->library(String(library)))
        continue;
      _loader->load(library, *built.layers);
      built.added_libraries.push_back(String(built.added_libraries.allocator(), library));
    }
  }
  built.generators = make_new<ResourceGenerator>(*this);
  built.generators->setup(_config["resource_generators"], *_shaders, c, _resources, *built.globals);
  const ConstConfigValue viewports = _config["viewports"];
  if (HAS_FORM(viewports.is_object(), "viewports", "an object")) {
    for (u32 i = 0; i < viewports.member_count(); ++i) {
      auto* t = make_new<ViewportTemplate>(*this);
      built.templates.insert(IdString32(viewports.member_key(i)), t);
      t->load(viewports.member_value(i));
    }
  }
  built.templates.sort();
}

// What the running program draws with must find its part in the new set-up: the layer
// configuration of every live viewport, "default" when worlds could draw without a viewport, the
// materials the generators take from those viewports, and every texture channel in use at its
// slot (live materials keep their textures by slot).
void RenderInterface::fits(const Built& built, const Vector<String>& channels_before, String& reason) {
  char why[512] = "";
  const auto has_layers = [&](IdString32 config, const char* user) {
    if (built.layers->configurations().has(config))
      return true;
    snprintf(why, sizeof why, "\"layer_configs\" has no layer configuration %s, which %s draws with",
             config.report_name(), user);
    return false;
  };
  bool fit = !_layers->configurations().has(IdString32("default")) ||
             has_layers(IdString32("default"), "a world without a viewport");
  for (u32 w = 0; fit && w < _main_worlds.size(); ++w) {
    for (const Viewport* v : _main_worlds[w].world->viewports()) {
      fit = has_layers(v->layer_config, "a live viewport") &&
            built.generators->finds_materials(built.layers->layer_configuration(v->layer_config).layers,
                                              &v->materials, why, sizeof why);
      if (!fit)
        break;
    }
  }
  // A live material keeps its textures by slot: each channel it sets must keep its slot.
  struct ChannelCheck {
    const Vector<String>* before;
    char* why;
    u32 size;
  } check{&channels_before, why, sizeof why};
  MaterialEditor::Live found;
  MaterialEditor* editor = render_globals::material_editor();
  if (fit && editor && editor->find_live(
                           [&check](const Material& m) {
                             if (!m.data())
                               return false;
                             const Vector<IdString32>& channels = render_globals::texture_channels();
                             for (const MaterialTexture& t : m.data()->textures) {
                               u32 slot = 0;
                               while (slot < check.before->size() && IdString32((*check.before)[slot]) != t.channel)
                                 ++slot;
                               if (slot < check.before->size() ? slot < channels.size() && channels[slot] == t.channel
                                                               : texture_channels::find(t.channel) >= 0)
                                 continue;
                               if (slot < check.before->size())
                                 snprintf(check.why, check.size,
                                          "\"texture_channels\" does not keep the texture channel %s at slot %u, "
                                          "where live materials set it",
                                          (*check.before)[slot].c_str(), slot);
                               else
                                 snprintf(check.why, check.size,
                                          "\"texture_channels\" lacks the texture channel %s, which live materials set",
                                          t.channel.report_name());
                               return true;
                             }
                             return false;
                           },
                           found))
    fit = false;
  // The boot package's materials come online before the first set-up names the channels; they
  // take their textures by the channels it names.
  const MaterialResource* waiting = nullptr;
  IdString32 channel;
  if (fit && editor && editor->find_waiting_without_channel(waiting, channel)) {
    snprintf(why, sizeof why, "\"texture_channels\" lacks the texture channel %s, which %s.material sets",
             channel.report_name(), waiting->name.c_str());
    fit = false;
  }
  if (!fit)
    reason = String(why);
}

void RenderInterface::discard(Built& built) {
  release_gpu_parts(built.generators, built.globals);
  make_delete(built.generators);
  make_delete(built.globals);
  make_delete(built.layers);
  for (auto& entry : built.templates) {
    entry.value->unload();
    make_delete(entry.value);
  }
  built.templates.clear();
  for (const String& library : built.added_libraries)
    _loader->unload(library);
  built.added_libraries.clear();
  wait_until_idle();
}

void RenderInterface::swap_in(Built& built) {
  release_gpu_parts(_generators, _global_resources);
  make_delete(_generators);
  make_delete(_global_resources);
  make_delete(_layers);
  _generators = built.generators;
  _global_resources = built.globals;
  _layers = built.layers;
  destroy_viewport_templates();
  for (auto& entry : built.templates)
    _viewport_templates.insert(entry.key, entry.value);
  _viewport_templates.sort();
  built.generators = nullptr;
  built.globals = nullptr;
  built.layers = nullptr;
  built.templates.clear();
  // Every library takes the sort keys of the new layers: those the running set-up had are loaded
  // again (a reload's fresh copies, read once the set-up built), the added ones have them already.
  const ConstConfigValue libraries = _config["shader_libraries"];
  for (u32 i = 0; libraries.is_array() && i < libraries.size(); ++i) {
    const char* library = libraries[i32(i)].to_string();
    bool added = false;
    for (const String& a : built.added_libraries)
      added = added || a == String(library);
    if (!added)
      _loader->load(library, *_layers);
  }
  built.added_libraries.clear();
  // Materials that came online before there were channels (the boot package's) look theirs up now.
  if (MaterialEditor* editor = render_globals::material_editor())
    editor->resolve_waiting(*_resources);
  wait_until_idle();
}

void RenderInterface::override_render_settings(bool settings, const ConstConfigValue& overrides) {
  if (!overrides.is_object())
    return;
  for (u32 i = 0; i < overrides.member_count(); ++i)
    set_render_setting(settings, overrides.member_key(i), overrides.member_value(i));
}

void RenderInterface::unload_shader_libraries() {
  if (_config.is_nil())
    return;  // never set up
  const ConstConfigValue libraries = _config["shader_libraries"];
  if (!is_name_array(libraries))
    return;
  for (u32 i = 0; i < libraries.size(); ++i)
    _loader->unload(libraries[i32(i)].to_string());
}

void RenderInterface::load_viewport_templates(const ConstConfigValue& viewports) {
  if (!XCHECK(viewports.is_object()))
    return;
  for (u32 i = 0; i < viewports.member_count(); ++i) {
    auto* t = make_new<ViewportTemplate>(*this);
    t->load(viewports.member_value(i));
    _viewport_templates.insert(IdString32(viewports.member_key(i)), t);
  }
  _viewport_templates.sort();
}

void RenderInterface::destroy_viewport_templates() {
  for (auto& entry : _viewport_templates) {
    entry.value->unload();
    make_delete(entry.value);
  }
  _viewport_templates.clear();
}

ViewportTemplate* RenderInterface::viewport_template(IdString32 name) {
  XASSERT_MSG(_viewport_templates.has(name), "Could not find viewport template");
  const auto* entry = _viewport_templates.find(name);
  return entry != _viewport_templates.end() ? entry->value : nullptr;
}

DynamicConfigValue* RenderInterface::render_config(bool settings, const char* name) {
  wait_until_idle();
  DynamicConfigValue& target = settings ? render_globals::render_settings() : render_globals::render_caps();
  if (!XCHECK(target.is_object()))
    return nullptr;
  const String key(name);
  return target.has(key) ? &target[key] : nullptr;
}

void RenderInterface::back_buffer_size(i32& width, i32& height) {
  width = height = 0;
  wait_until_idle();
  auto* back_buffer = static_cast<RenderTarget*>(_global_resources->lookup(IdString32("back_buffer")));
  if (!back_buffer)
    return;
  const RenderTarget* instance = _device->render_target(back_buffer, -1);
  width = i32(instance->image.width);
  height = i32(instance->image.height);
}

// A name that the resource manager cannot give is reported to the console rather than being
// left to the manager's fatal error.
bool RenderInterface::loadable(const IdString64& type, const char* name) {
  return _resources && _resources->can_get(type, IdString64(name));
}

// Reloads the shader library of that name, read anew through its packages and checked whole by its
// load, then against what is live; one line answers, whether it applied or why not (the running
// one stays).
void RenderInterface::reload_shader_library(const char* library) {
  if (!loadable(shader_library_type(), library))
    return log_command("No shader library %s is loaded", library);
  // What a reload cannot find would end the program: the running library stays instead.
  if (_packages && !_resources->can_reload(shader_library_type(), IdString64(library)))
    return log_refused("shader library", library, "the compiled data does not hold it");
  wait_until_idle();
  if (!_packages) {
    _loader->load(library, *_layers);
    return log_command("Reloaded %s", library);
  }
  TempAllocator scratch;
  Vector<ReloadEntry> reloaded(scratch);
  String reason(scratch);
  if (!reload_library(library, reloaded, reason)) {
    restore_reloaded_resources(*_packages, reloaded);
    return log_refused("shader library", library, reason.c_str());
  }
  // Its shaders are made on the render thread: one the device cannot make puts the running
  // library back in place, while the new one still lives.
  const char* report = nullptr;
  {
    RenderThreadCapture render_thread(*this);
    _loader->load(library, *_layers);
    report = render_thread.report();
  }
  ShaderLibrary* running = nullptr;
  for (const ReloadEntry& e : reloaded)
    if (e.type == shader_library_type() && e.name == IdString64(library) && e.old_resource)
      running = static_cast<ShaderLibrary*>(e.old_resource);
  if (!*report || !running) {
    release_reloaded_resources(*_packages, reloaded);
    return log_command("Reloaded %s", library);
  }
  one_line_report(report, reason);
  _loader->load(library, *running, *_layers);
  restore_reloaded_resources(*_packages, reloaded);
  wait_until_idle();
  log_refused("shader library", library, reason.c_str());
}

// Reloads the render configuration of that name, checked whole before anything of it applies;
// one line answers, whether it applied or why not (the running one stays).
void RenderInterface::reload_config(const char* config) {
  if (!loadable(config_type(), config))
    return log_command("No render configuration %s is loaded", config);
  const IdString64 name(config);
  if (_packages && !_resources->can_reload(config_type(), name))
    return log_refused("config", config, "the compiled data does not hold it");
  TempAllocator scratch;
  Vector<ReloadEntry> reloaded(scratch);
  if (_packages)
    reload_resources(*_packages, config_type(), name, reloaded);
  // A configuration whose data is damaged did not load: the running one is back in place.
  String refusal(scratch);
  if (_resources->take_refusal(refusal)) {
    if (_packages)
      restore_reloaded_resources(*_packages, reloaded);
    return log_refused("config", config, refusal.c_str());
  }
  // The new configuration is checked whole before anything of it is applied; one the set-up
  // would stop at goes back, and the running one stays.
  String reason(scratch);
  void* blob = _resources->get(config_type(), name);
  const auto available = [](void* user_data, const char* library) {
    RenderInterface* ri = static_cast<RenderInterface*>(user_data);
    // The set-up loads each library again from the compiled data.
    return ri->loadable(shader_library_type(), library) &&
           ri->_resources->can_reload(shader_library_type(), IdString64(library));
  };
  bool sound = blob && check_render_config(ConstConfigValue(blob), available, this, reason);
  if (!sound && blob)
    in_file(config, reason);
  // Then its libraries are read anew, it is built whole aside, and it applies only when every
  // library loaded whole, it built and all of it fits what is live.
  if (sound)
    sound = setup(name, true, &reason);
  if (!sound) {
    if (_packages)
      restore_reloaded_resources(*_packages, reloaded);
    return log_refused("config", config, blob ? reason.c_str() : "it did not load");
  }
  if (_packages)
    release_reloaded_resources(*_packages, reloaded);
  log_command("Reloaded %s", config);
}

void RenderInterface::console_command(void* render_interface, DynamicConfigValue& message) {
  static_cast<RenderInterface*>(render_interface)->command(message);
}

// A subcommand whose name or value is missing or not a string prints its usage and does
// nothing, and one naming a resource that is not there says so: the message comes from a console
// peer, which must not bring the program down.
void RenderInterface::command(const DynamicConfigValue& message) {
  const char* sub = string_argument(message, 0);
  const char* first = string_argument(message, 1);
  const char* second = string_argument(message, 2);
  if (!sub || strcmp(sub, "help") == 0) {
    log_command_text(RELOAD_SHADER_LIB_HELP);
    log_command_text(RELOAD_CONFIG_HELP);
    log_command_text(SET_HELP);
  } else if (strcmp(sub, "reload_shader_lib") == 0) {
    if (!first)
      return log_command_text(RELOAD_SHADER_LIB_HELP);
    reload_shader_library(first);
  } else if (strcmp(sub, "reload_config") == 0) {
    if (!first)
      return log_command_text(RELOAD_CONFIG_HELP);
    reload_config(first);
  } else if (strcmp(sub, "set") == 0) {
    if (!first || !second)
      return log_command_text(SET_HELP);
    static const struct {
      const char* name;
      render_globals::DebugFlag flag;
    } FLAGS[] = {{"debug_draw_lights", render_globals::DEBUG_DRAW_LIGHTS},
                 {"debug_draw_culling", render_globals::DEBUG_DRAW_CULLING}};
    for (const auto& f : FLAGS) {
      if (strcmp(first, f.name) != 0)
        continue;
      if (strcmp(second, "true") != 0 && strcmp(second, "false") != 0)
        return log_command("renderer set %s: the value must be true or false, not \"%s\"; nothing changed", first, second);
      render_globals::set_debug_flag(f.flag, strcmp(second, "true") == 0);
      return log_command("renderer set %s %s", first, second);
    }
    log_command("renderer set: no variable \"%s\"; the variables are debug_draw_lights and debug_draw_culling "
                "(\"settings\" and \"caps\" set the render settings and caps)", first);
  } else if (strcmp(sub, "settings") == 0 || strcmp(sub, "caps") == 0) {
    const bool settings = strcmp(sub, "settings") == 0;
    if (!first || !second)
      return log_command_text(settings ? SETTINGS_HELP : CAPS_HELP);
    set_render_setting(settings, first, second);
  } else {
    log_command("renderer: no sub-command \"%s\"; it takes reload_shader_lib, reload_config, set, settings and caps",
                sub);
  }
}

}  // namespace tundra
