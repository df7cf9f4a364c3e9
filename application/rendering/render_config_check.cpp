#include "application/rendering/render_config_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "application/rendering/shader_library_loader.h"
#include "application/rendering/shader_library_resource.h"
#include "application/world/unit_resource.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/viewport.h"
#include "engine/renderer/shader_library.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/captured_errors.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/filesystem/path.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {

namespace {

// The reasons are built in a fixed buffer.
class Checker {
public:
  Checker(const ConstConfigValue& config, ShaderLibraryAvailable available, void* user_data)
      : _config(config), _available(available), _user_data(user_data) {
    _reason[0] = 0;
  }

  bool run();
  const char* reason() const { return _reason; }

private:
  __attribute__((format(printf, 2, 3))) bool fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(_reason, sizeof _reason, format, args);
    va_end(args);
    return false;
  }
  bool plain_object(const char* member);
  bool names(const char* member, bool libraries);
  bool global_resources();
  bool layers();
  bool viewports();
  // Whether the resource sets and the layer configurations load, read by the code that reads them
  // at set-up (over a stand-in back buffer), with its reports captured.
  bool loads();
  // Whether name is "back_buffer", a global resource or a resource of a viewport.
  bool defined(const char* name) const;

  ConstConfigValue _config;
  ShaderLibraryAvailable _available;
  void* _user_data;
  char _reason[512];
};

bool Checker::run() {
  if (!_config.is_object())
    return fail("it is no render configuration: not an object");
  if (!_config["layer_configs"].is_object())
    return fail("it is no render configuration: it has no \"layer_configs\" object");
  if (!_config["resource_generators"].is_object())
    return fail("\"resource_generators\" is not an object");
  // The device reads this cap at every frame as a bool.
  const ConstConfigValue deferred = _config["win_caps"]["use_deferred_contexts"];
  if (_config["win_caps"].is_object() && !deferred.is_nil() && !deferred.is_bool())
    return fail("\"win_caps\" member \"use_deferred_contexts\" must be true or false");
  return plain_object("render_settings") && plain_object("win_caps") &&
         names("texture_channels", false) && names("shader_libraries", true) && global_resources() &&
         viewports() && layers() && loads();
}

bool Checker::loads() {
  TempAllocator scratch;
  CapturedErrors errors;
  {
    RenderTarget back_buffer(RenderResource::BACK_BUFFER);
    RenderResourceSet global(scratch);
    global.add(IdString32("back_buffer"), &back_buffer.header());
    global.load(_config["global_resources"]);
    global.unload();
  }
  const ConstConfigValue viewports = _config["viewports"];
  for (u32 i = 0; i < viewports.member_count() && !errors.any(); ++i) {
    ViewportTemplate viewport(scratch);
    viewport.load(viewports.member_value(i));
    viewport.unload();
  }
  if (!errors.any()) {
    LayerManager layers(scratch);
    layers.load(_config["layer_configs"]);
  }
  return !errors.any() || fail("%s", errors.message());
}

bool Checker::plain_object(const char* member) {
  const ConstConfigValue v = _config[member];
  if (!v.is_object())
    return fail("\"%s\" is not an object", member);
  for (u32 i = 0; i < v.member_count(); ++i) {
    const ConstConfigValue m = v.member_value(i);
    if (m.is_array() || m.is_object() || m.is_nil())
      return fail("\"%s\" member \"%s\" is not a bool, number or text", member, v.member_key(i));
  }
  return true;
}

bool Checker::names(const char* member, bool libraries) {
  const ConstConfigValue v = _config[member];
  if (!v.is_array())
    return fail("\"%s\" is not an array of names", member);
  for (u32 i = 0; i < v.size(); ++i) {
    const ConstConfigValue name = v[i32(i)];
    if (!name.is_string())
      return fail("\"%s\" element %u is not a name", member, i);
    if (libraries && _available && !_available(_user_data, name.to_string()))
      return fail("shader library %s is missing", name.to_string());
  }
  return true;
}

bool Checker::global_resources() {
  const ConstConfigValue resources = _config["global_resources"];
  if (!resources.is_object())
    return fail("\"global_resources\" is not an object");
  for (u32 i = 0; i < resources.member_count(); ++i) {
    const char* name = resources.member_key(i);
    const ConstConfigValue entry = resources.member_value(i);
    const ConstConfigValue type = entry["type"];
    if (!entry.is_object() || !type.is_string())
      return fail("global resource %s has no \"type\"", name);
    const bool target = strcmp(type.to_string(), "render_target") == 0;
    if (!target && strcmp(type.to_string(), "texture") != 0)
      return fail("global resource %s has the unknown type %s", name, type.to_string());
    const ConstConfigValue parent = entry["depends_on"];
    if (!target || parent.is_nil())
      continue;
    if (!parent.is_string())
      return fail("render target %s: \"depends_on\" is not a name", name);
    bool earlier = strcmp(parent.to_string(), "back_buffer") == 0;
    for (u32 k = 0; k < i && !earlier; ++k)
      earlier = strcmp(resources.member_key(k), parent.to_string()) == 0;
    if (!earlier)
      return fail("render target %s depends on %s, which is no render target declared before it",
                  name, parent.to_string());
  }
  return true;
}

bool Checker::defined(const char* name) const {
  if (strcmp(name, "back_buffer") == 0 || !_config["global_resources"][name].is_nil())
    return true;
  const ConstConfigValue viewports = _config["viewports"];
  if (!viewports.is_object())
    return false;
  for (u32 i = 0; i < viewports.member_count(); ++i)
    if (!viewports.member_value(i)["resources"][name].is_nil())
      return true;
  return false;
}

bool Checker::layers() {
  const ConstConfigValue configs = _config["layer_configs"];
  const ConstConfigValue generators = _config["resource_generators"];
  for (u32 c = 0; c < configs.member_count(); ++c) {
    const char* config = configs.member_key(c);
    const ConstConfigValue list = configs.member_value(c);
    if (!list.is_array())
      return fail("layer configuration %s is not an array of layers", config);
    for (u32 i = 0; i < list.size(); ++i) {
      const ConstConfigValue layer = list[i32(i)];
      const ConstConfigValue name = layer["name"];
      if (!name.is_string())
        return fail("layer %u of layer configuration %s has no \"name\"", i, config);
      const char* n = name.to_string();
      const ConstConfigValue targets = layer["render_targets"];
      const ConstConfigValue depth = layer["depth_stencil_target"];
      if (!targets.is_string())
        return fail("layer %s of %s: \"render_targets\" is not a text of names", n, config);
      if (!depth.is_string())
        return fail("layer %s of %s: \"depth_stencil_target\" is not a name", n, config);
      u32 count = 0;
      for (const char* t = targets.to_string(); *t;) {
        const char* space = strchr(t, ' ');
        const u32 length = u32(space ? space - t : strlen(t));
        if (length > 0) {
          char target[128];
          if (length >= sizeof target)
            return fail("layer %s of %s names a render target of %u characters", n, config, length);
          memcpy(target, t, length);
          target[length] = 0;
          if (++count >= MAX_RENDER_TARGETS)
            return fail("layer %s of %s names more than %u render targets", n, config,
                        MAX_RENDER_TARGETS - 1);
          if (!defined(target))
            return fail("layer %s of %s: render target %s is not defined", n, config, target);
        }
        t += length + (space ? 1 : 0);
      }
      if (depth.to_string()[0] && !defined(depth.to_string()))
        return fail("layer %s of %s: depth stencil target %s is not defined", n, config,
                    depth.to_string());
      const ConstConfigValue sort = layer["sort"];
      if (sort.is_string() && sort.to_string()[0] && strcmp(sort.to_string(), "FRONT_BACK") != 0 &&
          strcmp(sort.to_string(), "BACK_FRONT") != 0 && strcmp(sort.to_string(), "NOTHING") != 0)
        return fail("layer %s of %s has the unknown sort mode %s", n, config, sort.to_string());
      const ConstConfigValue generator = layer["resource_generator"];
      if (generator.is_string() && generator.to_string()[0] &&
          generators[generator.to_string()].is_nil())
        return fail("layer %s of %s: resource generator %s is not defined", n, config,
                    generator.to_string());
    }
  }
  return true;
}

bool Checker::viewports() {
  const ConstConfigValue viewports = _config["viewports"];
  if (!viewports.is_object())
    return fail("\"viewports\" is not an object");
  for (u32 i = 0; i < viewports.member_count(); ++i) {
    const char* name = viewports.member_key(i);
    const ConstConfigValue v = viewports.member_value(i);
    if (!v.is_object())
      return fail("viewport %s is not an object", name);
    if (!v["resources"].is_object())
      return fail("viewport %s: \"resources\" is not an object", name);
    for (const char* key : {"output_rt", "output_dst"})
      if (!v[key].is_string())
        return fail("viewport %s: \"%s\" is not a name", name, key);
    const ConstConfigValue layer_config = v["layer_config"];
    if (!layer_config.is_string() || _config["layer_configs"][layer_config.to_string()].is_nil())
      return fail("viewport %s: \"layer_config\" names no layer configuration", name);
  }
  return true;
}

}  // namespace

bool check_render_config(const ConstConfigValue& config, ShaderLibraryAvailable available,
                         void* user_data, String& reason) {
  Checker checker(config, available, user_data);
  if (checker.run())
    return true;
  reason = String(checker.reason());  // copied onto the reason's allocator
  return false;
}

void compile_checked_config(DataCompileParams& params, CompileOutput& out) {
  config_resource::compile(params, out);
  const ConstConfigValue root(out.data);
  if (!root["layer_configs"].is_object())
    return;
  const auto available = [](void* user_data, const char* library) {
    DataCompileParams& p = *static_cast<DataCompileParams*>(user_data);
    TempAllocator ta;
    String source(ta, library);
    source.append(String(".shaders"));
    return p.exists(source);
  };
  TempAllocator ta;
  String reason(ta);
  if (check_render_config(root, available, &params, reason))
    return;
  params.allocator().deallocate(out.data);
  out.data = nullptr;
  out.size = 0;
  XERROR("Render configuration %s: %s", params.source_path().c_str(), reason.c_str());
}

void check_material_names(DataCompiler& compiler, ExplodedDatabaseBuilder& builder) {
  // What the run defines: the shaders its libraries compile and the channels its render
  // configurations list. Each result is read as a load would, so a damaged one is refused.
  Vector<u32> shaders(compiler);
  Vector<String> channels(compiler);
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    const bool library = key.type == "shader_library";
    if (!library && key.type != "config")
      continue;
    if (library) {
      if (void* loaded = compiler.load_result(builder, key, shader_library_resource::load, compiler)) {
        for (const ShaderTemplate& t : static_cast<ShaderLibrary*>(loaded)->_templates)
          shaders.push_back(t.name.id());
        shader_library_resource::unload(nullptr, loaded, compiler, nullptr);
      }
    } else if (void* blob = compiler.load_result(builder, key, config_resource::load, compiler)) {
      const ConstConfigValue listed = ConstConfigValue(blob)["texture_channels"];
      if (ConstConfigValue(blob)["layer_configs"].is_object() && listed.is_array())
        for (u32 i = 0; i < listed.size(); ++i)
          if (listed[i32(i)].is_string())
            channels.push_back(String(compiler, listed[i32(i)].to_string()));
      config_resource::unload(nullptr, blob, compiler, nullptr);
    }
  }

  // The names as the material sources write them, so that a report can give them.
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    const String* source = key.type == "material" ? DataCompiler::source_of(builder, key) : nullptr;
    if (!source)
      continue;
    TempAllocator ta;
    u32 size = 0;
    char* text = compiler.read_source_file(*source, ta, &size);
    DynamicConfigValue root(ta);
    const SourceName named(*source, root);
    parse_simplified_json(text, text + size, root);
    for (const auto& material : root.to_object()) {
      const String& shader = material.value[String("shader")].to_string();
      if (std::find(shaders.begin(), shaders.end(), IdString32(shader).id()) == shaders.end())
        XERROR("%s: material %s: shader \"%s\" is compiled by no shader library", source->c_str(),
               material.key.c_str(), shader.c_str());
      if (!material.value.has(String("textures")))
        continue;
      for (const auto& texture : material.value[String("textures")].to_object())
        if (std::find(channels.begin(), channels.end(), texture.key) == channels.end())
          XERROR("%s: material %s: texture channel \"%s\" is listed in no render configuration's "
                 "\"texture_channels\"",
                 source->c_str(), material.key.c_str(), texture.key.c_str());
    }
  }
}

namespace {

// The deferred-shading modifiers of a modifier list, those of branches included.
template <class Visit> void each_deferred_shading(const ConstConfigValue& list, Visit&& visit) {
  for (u32 i = 0; list.is_array() && i < list.size(); ++i) {
    const ConstConfigValue m = list[i32(i)];
    const ConstConfigValue type = m["type"];
    if (!type.is_string())
      continue;
    if (strcmp(type.to_string(), "deferred_shading") == 0) {
      visit(m);
    } else if (strcmp(type.to_string(), "static_branch") == 0 || strcmp(type.to_string(), "dynamic_branch") == 0) {
      each_deferred_shading(m["pass_modifiers"], visit);
      each_deferred_shading(m["fail_modifiers"], visit);
    }
  }
}

}  // namespace

void check_render_config_data(DataCompiler& compiler, ExplodedDatabaseBuilder& builder) {
  char failure[512] = "";
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    if (failure[0] || key.type != "config")
      continue;
    void* blob = compiler.load_result(builder, key, config_resource::load, compiler);
    if (!blob)
      continue;
    const ConstConfigValue root(blob);
    const ConstConfigValue generators = root["resource_generators"];
    const String* source = DataCompiler::source_of(builder, key);
    const char* file = source ? source->c_str() : key.name.c_str();
    for (u32 g = 0; root["layer_configs"].is_object() && g < generators.member_count() && !failure[0]; ++g) {
      const char* generator = generators.member_key(g);
      each_deferred_shading(generators.member_value(g)["modifiers"], [&](const ConstConfigValue& m) {
        const ConstConfigValue proxy = m["proxy_geometry"];
        if (failure[0] || !proxy.is_string())
          return;
        const ExplodedDatabaseBuilder::Key* unit_key = nullptr;
        for (const ExplodedDatabaseBuilder::Key& k : builder.current())
          if (k.type == "unit" && k.name == String(proxy.to_string()))
            unit_key = &k;
        if (!unit_key) {
          snprintf(failure, sizeof failure, "%s: resource generator %s: \"proxy_geometry\" %s is made by no unit source",
                   file, generator, proxy.to_string());
          return;
        }
        auto* unit = static_cast<UnitResource*>(compiler.load_result(builder, *unit_key, unit_resource::load, compiler));
        if (!unit)
          return;
        const ConstConfigValue types = m["light_types"];
        for (u32 t = 0; types.is_array() && t < types.size() && !failure[0]; ++t) {
          const ConstConfigValue mesh = types[i32(t)]["proxy_mesh"];
          if (mesh.is_string() && !unit->mesh(IdString32(mesh.to_string())))
            snprintf(failure, sizeof failure,
                     "%s: resource generator %s: light type %u: \"proxy_mesh\" %s is no mesh of the unit %s", file,
                     generator, t, mesh.to_string(), proxy.to_string());
        }
        unit_resource::unload(nullptr, unit, compiler, nullptr);
      });
    }
    config_resource::unload(nullptr, blob, compiler, nullptr);
  }
  if (failure[0])
    XERROR("%s", failure);
}

}  // namespace tundra
