/*
 * Refuses render configurations, materials and settings whose parts do not fit together, while
 * data is being compiled. One configuration goes through compile_checked_config, which holds the
 * source text against a key table and the compiled value against Checker, whose tests build on one
 * another and stop at the first failure. The other checks span a whole run: they walk the
 * builder's current keys, load the compiled results they need, compare names and kinds between
 * them and unload them again, so those results must exist by then. Where a check keeps its failure
 * in a fixed buffer, a non-empty buffer also means that the search is over.
 */
#include "application/rendering/render_config_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "application/rendering/resource_generator/resource_generator.h"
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
#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/captured_errors.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/error/log.h"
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
    // An empty reason until fail() writes one, so reason() is a terminated text even when run()
    // succeeds.
    _reason[0] = 0;
  }

  bool run();
  const char* reason() const { return _reason; }

private:
  // Formats the reason and returns false, so that a check can end with "return fail(...)". The
  // attribute counts the implicit this as argument 1, which makes the format argument 2 and the
  // first value argument 3. A reason longer than the buffer is cut at 511 characters and still
  // terminated.
  __attribute__((format(printf, 2, 3))) bool fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(_reason, sizeof _reason, format, args);
    va_end(args);
    return false;
  }
  bool plain_object(const char* member);
  // With `libraries` set, each name must also be accepted by the availability callback; a null
  // callback skips that part.
  bool names(const char* member, bool libraries);
  bool global_resources();
  bool layers();
  bool viewports();
  // Whether the resource sets and the layer configurations load, read by the code that reads them
  // at set-up (over a stand-in back buffer), with its reports captured.
  bool loads();
  // What a name stands for: "back_buffer", a global resource or a resource of a viewport, as a
  // render target or a texture; NONE when nothing defines it.
  enum Kind { NONE, TARGET, TEXTURE };
  Kind kind_of(const char* name) const;
  // Whether a layer's slot name is a render target, said in the failure when not.
  bool layer_target(const char* layer, const char* config, const char* key, const char* name);

  ConstConfigValue _config;
  ShaderLibraryAvailable _available;
  void* _user_data;
  char _reason[512];
};

// Checks the shape first and the meaning afterwards, and stops at the first failure, so the reason
// describes one fault only. The objects that later steps index without asking again
// ("layer_configs", "resource_generators") are tested here at the top.
bool Checker::run() {
  if (!_config.is_object())
    return fail("it is no render configuration: not an object");
  if (!_config["layer_configs"].is_object())
    return fail("it is no render configuration: it has no \"layer_configs\" object");
  if (!_config["resource_generators"].is_object())
    return fail("\"resource_generators\" is not an object");
  // The caps are read before plain_object("win_caps") has run, so they may still be something
  // other than an object; each cap then counts as absent, and the wrong shape is reported by
  // plain_object below.
  const ConstConfigValue caps = _config["win_caps"];
  if (const char* fault = device_caps_fault([&caps](const char* key) {
        const ConstConfigValue v = caps.is_object() ? caps[key] : ConstConfigValue();
        return v.is_nil() ? CapKind::ABSENT : v.is_bool() ? CapKind::BOOL : CapKind::OTHER;
      }))
    return fail("%s", fault);
  // The order matters: global_resources() has verified every global entry's type before layers()
  // asks kind_of() about names, and loads() comes last because it hands the configuration to the
  // real loaders, whose reports are less specific than the ones above.
  return plain_object("render_settings") && plain_object("win_caps") &&
         names("texture_channels", false) && names("shader_libraries", true) && global_resources() &&
         viewports() && layers() && loads();
}

bool Checker::loads() {
  TempAllocator scratch;
  // Constructed before any loader runs, so that their reports land here and can become the reason
  // instead of going out directly.
  CapturedErrors errors;
  {
    // Declared before the set that refers to its header, so it is destroyed after the set. It has
    // to be added before load(), because a target's "depends_on" may name "back_buffer".
    RenderTarget back_buffer(RenderResource::BACK_BUFFER);
    RenderResourceSet global(scratch);
    global.add(IdString32("back_buffer"), &back_buffer.header());
    global.load(_config["global_resources"]);
    global.unload();
  }
  const ConstConfigValue viewports = _config["viewports"];
  // Each viewport template is loaded and unloaded on its own; the loop ends at the first one that
  // reports, so the captured message belongs to the earliest failure.
  for (u32 i = 0; i < viewports.member_count() && !errors.any(); ++i) {
    ViewportTemplate viewport(scratch);
    viewport.load(viewports.member_value(i));
    viewport.unload();
  }
  if (!errors.any()) {
    LayerManager layers(scratch);
    layers.load(_config["layer_configs"]);
  }
  // The message is copied into the reason buffer here, while the captured errors are still alive;
  // they go when this function returns.
  return !errors.any() || fail("%s", errors.message());
}

// Accepts a flat object only: a nested array, a nested object or a nil member is refused by name,
// and an empty object passes.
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

// An empty array passes. Every element must be a text, and its index is given in the report
// because an element that is no text has no name to show.
bool Checker::names(const char* member, bool libraries) {
  const ConstConfigValue v = _config[member];
  if (!v.is_array())
    return fail("\"%s\" is not an array of names", member);
  for (u32 i = 0; i < v.size(); ++i) {
    const ConstConfigValue name = v[i32(i)];
    if (!name.is_string())
      return fail("\"%s\" element %u is not a name", member, i);
    // The callback is asked only after the element is known to be a text, since it is given the
    // name as a C string.
    if (libraries && _available && !_available(_user_data, name.to_string()))
      return fail("shader library %s is missing", name.to_string());
  }
  return true;
}

// Checks each entry's type, then that a render target's parent comes earlier in the object. A
// texture's "depends_on" is not looked at here.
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
    // "back_buffer" needs no declaration. Any other parent is searched among the entries before
    // this one only: with the entries a, b, c and b depending on c, the search at i = 1 looks at a
    // alone and b is refused. A target naming itself is refused the same way.
    bool earlier = strcmp(parent.to_string(), "back_buffer") == 0;
    for (u32 k = 0; k < i && !earlier; ++k)
      earlier = strcmp(resources.member_key(k), parent.to_string()) == 0;
    if (!earlier)
      return fail("render target %s depends on %s, which is no render target declared before it",
                  name, parent.to_string());
  }
  return true;
}

// Looks in a fixed order, the back buffer, the global resources, then the viewports in turn, and
// the first definition decides. A resource of any viewport counts, whichever layer configuration
// that viewport uses.
Checker::Kind Checker::kind_of(const char* name) const {
  if (strcmp(name, "back_buffer") == 0)
    return TARGET;
  // Only the type "texture" makes a texture; every other entry is taken as a target. Viewport
  // resources have not had their types checked at this point, since loads() reads them later.
  const auto kind = [](const ConstConfigValue& entry) {
    const ConstConfigValue type = entry["type"];
    return type.is_string() && strcmp(type.to_string(), "texture") == 0 ? TEXTURE : TARGET;
  };
  if (!_config["global_resources"][name].is_nil())
    return kind(_config["global_resources"][name]);
  const ConstConfigValue viewports = _config["viewports"];
  for (u32 i = 0; viewports.is_object() && i < viewports.member_count(); ++i)
    if (!viewports.member_value(i)["resources"][name].is_nil())
      return kind(viewports.member_value(i)["resources"][name]);
  return NONE;
}

// Every layer binds its targets and its depth stencil target by name at every frame: each name
// must stand for a render target.
bool Checker::layer_target(const char* layer, const char* config, const char* key, const char* name) {
  // The key as the file spells it, turned into the singular words of the report.
  const char* what = strcmp(key, "render_targets") == 0 ? "render target" : "depth stencil target";
  switch (kind_of(name)) {
  case TARGET:
    return true;
  case TEXTURE:
    return fail("layer %s of %s: %s %s is a texture, not a render target", layer, config, what, name);
  case NONE:
    break;
  }
  return fail("layer %s of %s: %s %s is not defined", layer, config, what, name);
}

// Walks every layer of every layer configuration, including those no viewport uses. Names are
// resolved through kind_of(), and resource generators by a lookup in "resource_generators", which
// run() has found to be an object.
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
      // Splits the text at single spaces; an empty piece between two spaces is skipped. For "a  b"
      // the pieces have the lengths 1, 0 and 1, and t moves from 0 to 2, to 3 and then to 4, the
      // terminator. An empty text gives no pieces, so a layer without render targets passes.
      for (const char* t = targets.to_string(); *t;) {
        const char* space = strchr(t, ' ');
        const u32 length = u32(space ? space - t : strlen(t));
        if (length > 0) {
          char target[128];
          // The copy needs room for its terminator, so a name may have 127 characters at most; a
          // longer one is refused before the memcpy.
          if (length >= sizeof target)
            return fail("layer %s of %s names a render target of %u characters", n, config, length);
          memcpy(target, t, length);
          target[length] = 0;
          // Counts before comparing, so one name fewer than MAX_RENDER_TARGETS is allowed: with a
          // limit of 4, the third name gives 3 and passes, the fourth gives 4 and is refused.
          if (++count >= MAX_RENDER_TARGETS)
            return fail("layer %s of %s names more than %u render targets", n, config,
                        MAX_RENDER_TARGETS - 1);
          if (!layer_target(n, config, "render_targets", target))
            return false;
        }
        // Steps over the separating space only when there was one; after the last name the pointer
        // must stop on the terminator and not behind it.
        t += length + (space ? 1 : 0);
      }
      // Caught ahead of layer_target(), which would otherwise report an undefined target with an
      // empty name.
      if (!depth.to_string()[0])
        return fail("layer %s of %s: \"depth_stencil_target\" names no target, and every layer binds one", n,
                    config);
      if (!layer_target(n, config, "depth_stencil_target", depth.to_string()))
        return false;
      const ConstConfigValue sort = layer["sort"];
      // An absent or empty "sort" passes; only a non-empty text is compared with the three known
      // modes.
      if (sort.is_string() && sort.to_string()[0] && strcmp(sort.to_string(), "FRONT_BACK") != 0 &&
          strcmp(sort.to_string(), "BACK_FRONT") != 0 && strcmp(sort.to_string(), "NOTHING") != 0)
        return fail("layer %s of %s has the unknown sort mode %s", n, config, sort.to_string());
      // A layer may do without a generator: an absent or empty name is skipped, and only a
      // non-empty one has to be defined.
      const ConstConfigValue generator = layer["resource_generator"];
      if (generator.is_string() && generator.to_string()[0] &&
          generators[generator.to_string()].is_nil())
        return fail("layer %s of %s: resource generator %s is not defined", n, config,
                    generator.to_string());
    }
  }
  return true;
}

// Checks the members a viewport needs and that its "layer_config" is defined. The content of
// "resources" is left to loads(), which runs the viewport template loader over it.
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

// Leaves `reason` untouched on success. On failure the text has to be copied out, because it lives
// in the checker's own buffer, which ends with this call.
bool check_render_config(const ConstConfigValue& config, ShaderLibraryAvailable available,
                         void* user_data, String& reason) {
  Checker checker(config, available, user_data);
  if (checker.run())
    return true;
  reason = String(checker.reason());  // copied onto the reason's allocator
  return false;
}

namespace {

using key_table::Key;
using key_table::Kind;

// The members below each key are the set-up's to check (any members here).
constexpr key_table::Table ANY = {.format = "render configuration entry", .open = true};
// The eight top-level members that Checker reads, for checking and describing the source text. A
// member that Checker comes to require needs its entry here too, so that the table and the check
// agree.
constexpr Key RENDER_CONFIG_KEYS[] = {
    {.key = "render_settings", .kind = Kind::OBJECT, .members = &ANY, .default_words = "required",
     .meaning = "setting name to a plain value; the settings file's \"render_settings\" override them"},
    {.key = "win_caps", .kind = Kind::OBJECT, .members = &ANY, .default_words = "required",
     .meaning = "cap name to a plain value (\"use_deferred_contexts\": true or false); the settings file's "
                "\"win_caps\" override them"},
    {.key = "texture_channels", .kind = Kind::STRINGS, .default_words = "required",
     .meaning = "the texture channels materials may set"},
    {.key = "shader_libraries", .kind = Kind::STRINGS, .default_words = "required",
     .meaning = "the \"shader_library\" resources the renderer loads"},
    {.key = "global_resources", .kind = Kind::NAMED, .default_words = "required",
     .meaning = "resource name to `{type = \"render_target\" or \"texture\" ...}`; a target's \"depends_on\" "
                "names \"back_buffer\" or a target declared before it"},
    {.key = "layer_configs", .kind = Kind::OBJECT, .members = &ANY, .default_words = "required",
     .meaning = "layer configuration name to its array of layers"},
    {.key = "resource_generators", .kind = Kind::NAMED, .default_words = "required",
     .meaning = "generator name to `{modifiers = [...]}`"},
    {.key = "viewports", .kind = Kind::NAMED, .default_words = "required",
     .meaning = "viewport name to `{resources layer_config output_rt output_dst}`"},
};
constexpr key_table::Table RENDER_CONFIG = key_table::table("render configuration", RENDER_CONFIG_KEYS);

}  // namespace

// The table is a constant of static lifetime, so the reference may be kept.
const key_table::Table& render_config_keys() { return RENDER_CONFIG; }

// Compiles any config, but checks further only one whose "layer_configs" is an object; every other
// config leaves here as compiled. A render configuration is then checked twice, as source text
// against the key table and as compiled value by check_render_config. When the latter refuses it,
// the output is dropped.
void compile_checked_config(DataCompileParams& params, CompileOutput& out) {
  config_resource::compile(params, out);
  // Reads the compiled blob that `out` holds, so it must not be used once that data is deallocated
  // below.
  const ConstConfigValue root(out.data);
  if (!root["layer_configs"].is_object())
    return;
  // Its members, against the format's table, in the source's words.
  {
    TempAllocator ta;
    u32 size = 0;
    const char* text = params.read(&size);
    DynamicConfigValue source(ta);
    const SourceName named(params.source_path(), source);
    // The source is parsed a second time, into a dynamic value, because the key table check works
    // on that form and not on the compiled blob. Everything it needs ends with this block.
    parse_simplified_json(text, text + size, source);
    key_table::check(source, RENDER_CONFIG, params.source_path().c_str(), "Compiler");
  }
  // Captures nothing and gets the compile parameters through user_data, the form the checker's
  // callback takes. A library counts as available when its source exists: the name "core" asks for
  // "core.shaders".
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
  // A refused configuration leaves neither data nor size behind. The reason may quote names out of
  // this blob, but it is a copy on its own allocator and can still be reported after the blob is
  // gone.
  params.allocator().deallocate(out.data);
  out.data = nullptr;
  out.size = 0;
  XERROR("Render configuration %s: %s", params.source_path().c_str(), reason.c_str());
}

namespace {

// A constant-buffer variable a shader template of a run's libraries reads.
struct VariableRead {
  // A flat pairing: a shader that reads three variables has three entries with the same name, and
  // a lookup scans the whole list.
  IdString32 shader;
  ShaderVariable variable;
};

// What a shader's variable of the type is, as a report names it.
const char* shader_variable_words(u32 type) {
  switch (type) {
    case SHADER_VARIABLE_SCALAR: return "a scalar";
    case SHADER_VARIABLE_VECTOR2: return "a vector2";
    case SHADER_VARIABLE_VECTOR3: return "a vector3";
    case SHADER_VARIABLE_MATRIX: return "a 4x4 matrix, which no material variable is";
    case SHADER_VARIABLE_SCALAR_ARRAY:
    case SHADER_VARIABLE_VECTOR2_ARRAY:
    case SHADER_VARIABLE_VECTOR3_ARRAY:
    case SHADER_VARIABLE_MATRIX_ARRAY: return "an array, which no material variable is";
    default: return "a value of another kind (such as a float4), which no material variable is";
  }
}

// A material's variables are read by its shader as what their "type" says: a variable the shader
// reads as another kind (a scalar tint where it reads a vector3) is refused, naming the material,
// the variable and both kinds. A variable none of the shader's variants reads sets nothing: a
// warning names it (a misspelt name?).
void check_variable_kinds(const char* source, const String& material_name, const DynamicConfigValue& material,
                          const Vector<VariableRead>& reads) {
  // A material without a shader name or without a "variables" object has nothing to compare and is
  // passed over without a report.
  const DynamicConfigValue* shader = source_reading::member(material, "shader");
  const DynamicConfigValue* variables = source_reading::member(material, "variables");
  if (!shader || !shader->is_string() || !variables || !variables->is_object())
    return;
  const IdString32 shader_name(shader->to_string().c_str());
  // The position in this list is compared directly with the shader variable's type below, so the
  // order must match the values of SHADER_VARIABLE_SCALAR, SHADER_VARIABLE_VECTOR2 and
  // SHADER_VARIABLE_VECTOR3. Inserting or reordering a kind here would make matching variables
  // look wrong.
  static const char* const KINDS[] = {"scalar", "vector2", "vector3"};
  for (const auto& variable : variables->to_object()) {
    const DynamicConfigValue* type = source_reading::member(variable.value, "type");
    u32 kind = 0;
    // Ends on the index of the matching word: "vector2" stops at 1, and a word that is not in the
    // list runs on to 3 and is skipped.
    while (type && type->is_string() && kind < 3 && type->to_string() != String(KINDS[kind]))
      ++kind;
    if (!type || kind == 3)
      continue;  // the material's compile refused it
    const IdString32 name(variable.key.c_str());
    // shader_known means that the shader has at least one entry in `reads`. A shader without
    // entries, whether uncompiled or reading no variables, therefore gives no warning here.
    bool shader_known = false, read_anywhere = false;
    for (const VariableRead& read : reads) {
      shader_known = shader_known || read.shader == shader_name;
      read_anywhere = read_anywhere || (read.shader == shader_name && read.variable.name == name);
      // Both flags are updated before this test, so entries of other shaders and matching reads
      // still count towards the warning after the loop.
      if (read.shader != shader_name || read.variable.name != name || read.variable.type == kind)
        continue;
      char wanted[256];
      snprintf(wanted, sizeof wanted, "the kind its shader \"%s\" reads %s as, %s,", shader->to_string().c_str(),
               variable.key.c_str(), shader_variable_words(read.variable.type));
      // The condition is false whenever this line is reached, since equal kinds were skipped
      // above; it is repeated for the macro, which reports at the position of the "type" value.
      // The return ends the check at this material's first mismatch.
      SOURCE_REQUIRE(read.variable.type == kind, *type, wanted);
      return;
    }
    if (shader_known && !read_anywhere)
      log_warning("Compiler", "%s: %s.variables.%s is read by no variable of its shader \"%s\": it sets nothing (a "
                  "misspelt name?)",
                  source, material_name.c_str(), variable.key.c_str(), shader->to_string().c_str());
  }
}

}  // namespace

// Works in two passes over the run's keys, since a material may come before the library or
// configuration that defines its names. The first gathers shaders, variables and channels from
// compiled results; the second reads the material sources and looks each name up. Channels of all
// render configurations are pooled, so being listed in one is enough.
void check_material_names(DataCompiler& compiler, ExplodedDatabaseBuilder& builder) {
  // What the run defines: the shaders its libraries compile (and the variables each reads) and
  // the channels its render configurations list. Each result is read as a load would, so a
  // damaged one is refused.
  Vector<u32> shaders(compiler);
  Vector<VariableRead> reads(compiler);
  // Holds copies made on the compiler's allocator, because the configuration each name comes from
  // is unloaded before the second pass.
  Vector<String> channels(compiler);
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    const bool library = key.type == "shader_library";
    if (!library && key.type != "config")
      continue;
    if (library) {
      if (void* loaded = compiler.load_result(builder, key, shader_library_resource::load, compiler)) {
        TempAllocator ta;
        Vector<ShaderVariable> variables(ta);
        for (const ShaderTemplate& t : static_cast<ShaderLibrary*>(loaded)->_templates) {
          shaders.push_back(t.name.id());
          // The vector is reused for every template, so it is emptied first; otherwise the
          // variables of one shader would be credited to the next.
          variables.clear();
          ShaderLibraryLoader::variables_read(*static_cast<ShaderLibrary*>(loaded), t.name, variables);
          for (const ShaderVariable& v : variables)
            reads.push_back({t.name, v});
        }
        // Only ids and copied variables were kept, so the library can go before the next key is
        // loaded.
        shader_library_resource::unload(nullptr, loaded, compiler, nullptr);
      }
    } else if (void* blob = compiler.load_result(builder, key, config_resource::load, compiler)) {
      const ConstConfigValue listed = ConstConfigValue(blob)["texture_channels"];
      // Only a config with a "layer_configs" object is a render configuration; a
      // "texture_channels" array in any other config defines no channels.
      if (ConstConfigValue(blob)["layer_configs"].is_object() && listed.is_array())
        for (u32 i = 0; i < listed.size(); ++i)
          if (listed[i32(i)].is_string())
            channels.push_back(String(compiler, listed[i32(i)].to_string()));
      config_resource::unload(nullptr, blob, compiler, nullptr);
    }
  }

  // The names as the material sources write them, so that a report can give them.
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    // Null for keys that are no material and for materials without a known source; both are
    // skipped.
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
      // Shaders are compared by the id of the hashed name, the form the libraries were gathered
      // in; the report uses the text from the source.
      if (std::find(shaders.begin(), shaders.end(), IdString32(shader).id()) == shaders.end())
        XERROR("%s: material %s: shader \"%s\" is compiled by no shader library", source->c_str(),
               material.key.c_str(), shader.c_str());
      check_variable_kinds(source->c_str(), material.key, material.value, reads);
      // Textures are optional. When present, their keys are the channel names and must match a
      // listed channel exactly.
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
  // Visits in list order and descends into branches as it meets them. A value that is not an array
  // ends the walk at once, which also covers a branch that lacks one of its two lists.
  for (u32 i = 0; list.is_array() && i < list.size(); ++i) {
    const ConstConfigValue m = list[i32(i)];
    const ConstConfigValue type = m["type"];
    if (!type.is_string())
      continue;
    if (strcmp(type.to_string(), "deferred_shading") == 0) {
      visit(m);
    } else if (strcmp(type.to_string(), "static_branch") == 0 || strcmp(type.to_string(), "dynamic_branch") == 0) {
      // The branch's conditions are not evaluated, so both sides are visited: a fault on the side
      // not taken today would still surface once a setting changes.
      each_deferred_shading(m["pass_modifiers"], visit);
      each_deferred_shading(m["fail_modifiers"], visit);
    }
  }
}


// The first render variable that a branch of the configuration's generators tests as a bool or a
// text and that is of another kind, in failure: the generator's name, the condition's key
// ("render_settings" or "render_caps") and member, and the kind asked. value(key, member) gives
// the variable's value, or null when it does not set it.
template <class Value>
void each_untestable_variable(const ConstConfigValue& config, Value&& value, char* failure, u32 size,
                              const char* prefix) {
  const ConstConfigValue generators = config["resource_generators"];
  // `failure` must come in as a terminated text. If it is already filled, nothing is searched and
  // the earlier failure stays, which lets callers run several searches over one buffer.
  for (u32 g = 0; generators.is_object() && g < generators.member_count() && !failure[0]; ++g) {
    // The visitor has no way to end the walk, so branches after a failure are still visited; the
    // failure test in the inner loop keeps them from overwriting it.
    resource_generator::each_branch(generators.member_value(g)["modifiers"], [&](const ConstConfigValue& branch) {
      for (const char* key : {"render_settings", "render_caps"}) {
        const ConstConfigValue conditions = branch[key];
        for (u32 i = 0; conditions.is_object() && i < conditions.member_count() && !failure[0]; ++i) {
          const char* kind = resource_generator::tested_kind(conditions.member_value(i));
          const char* member = conditions.member_key(i);
          const auto* v = value(key, member);
          // Two cases pass without a report: a condition that tests neither a bool nor a text, and
          // a variable that value() does not find.
          if (kind && v && !resource_generator::of_tested_kind(*v, kind))
            snprintf(failure, size, "%s member \"%s\" is no %s, but a branch of resource generator %s tests it as one",
                     prefix, member, kind, generators.member_key(g));
        }
      }
    });
  }
}

// The generators of the configuration checked dry (resource_generator::check_generators_dry) over
// its global resources, with the shader templates of the libraries it names that the run compiles;
// the first report, as one line after the file, in failure.
void check_generators_dry(DataCompiler& compiler, ExplodedDatabaseBuilder& builder, const ConstConfigValue& root,
                          const char* file, char* failure, u32 size) {
  TempAllocator scratch;
  Vector<u32> templates(scratch);
  const ConstConfigValue libraries = root["shader_libraries"];
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    bool named = false;
    // The key type is part of the loop condition, so for other keys the list is not searched and
    // `named` stays false. Only libraries this configuration lists are loaded; a listed one that
    // the run does not compile adds no templates.
    for (u32 i = 0; key.type == "shader_library" && libraries.is_array() && i < libraries.size(); ++i)
      named = named || (libraries[i32(i)].is_string() && key.name == String(libraries[i32(i)].to_string()));
    void* loaded = named ? compiler.load_result(builder, key, shader_library_resource::load, compiler) : nullptr;
    if (!loaded)
      continue;
    for (const ShaderTemplate& t : static_cast<ShaderLibrary*>(loaded)->_templates)
      templates.push_back(t.name.id());
    shader_library_resource::unload(nullptr, loaded, compiler, nullptr);
  }
  // The lookup function captures nothing and receives the id list as its user pointer, so
  // `templates` has to live until the dry check is over.
  const resource_generator::TemplateKnown known{
      [](void* user, const char* name) {
        const Vector<u32>& ids = *static_cast<const Vector<u32>*>(user);
        return std::find(ids.begin(), ids.end(), IdString32(name).id()) != ids.end();
      },
      &templates};
  CapturedErrors errors;
  {
    RenderTarget back_buffer(RenderResource::BACK_BUFFER);
    RenderResourceSet global(scratch);
    global.add(IdString32("back_buffer"), &back_buffer.header());
    global.load(root["global_resources"]);
    // The generators are checked against the loaded global resources, so they are left out when
    // that load has reported; the captured report is then about the resources themselves. The
    // unload below happens either way.
    if (!errors.any())
      resource_generator::check_generators_dry(root["resource_generators"], global, known, scratch);
    global.unload();
  }
  if (!errors.any())
    return;
  String line(scratch);
  one_line_report(errors.message(), line);
  // The captured message is turned into one line first, then put behind the file name; text that
  // does not fit in `size` is cut.
  snprintf(failure, size, "%s: %s", file, line.c_str());
}

}  // namespace

// First checks the caps the settings give, then holds their render variables against the branches
// of the configuration they name. If the settings name none, or the run has no loadable result for
// it, the second part is skipped.
void check_settings_render_variables(DataCompiler& compiler, ExplodedDatabaseBuilder& builder, const String& source,
                                     const DynamicConfigValue& settings) {
  const auto member = [&settings](const char* object, const char* name) -> const DynamicConfigValue* {
    // Gives the named member of the named object, or null when the object is absent, is no object
    // or lacks the member. Each has() comes before the matching index, so nothing is looked up
    // that is not there.
    const String o(object), n(name);
    return settings.has(o) && settings[o].is_object() && settings[o].has(n) ? &settings[o][n] : nullptr;
  };
  // The device reads some caps at every frame.
  if (const char* fault = device_caps_fault([&member](const char* cap) {
        const DynamicConfigValue* v = member("win_caps", cap);
        // A cap that is not set and one set to nil both count as absent.
        return !v || v->is_nil() ? CapKind::ABSENT : v->is_bool() ? CapKind::BOOL : CapKind::OTHER;
      })) {
    XERROR("%s: %s", source.c_str(), fault);
    return;
  }
  // The settings' render variables override those of the configuration they name, whose
  // generators' branches test them.
  const String render_config("render_config");
  if (!settings.has(render_config) || !settings[render_config].is_string())
    return;
  const ExplodedDatabaseBuilder::Key* config_key = nullptr;
  for (const ExplodedDatabaseBuilder::Key& k : builder.current())
    if (k.type == "config" && k.name == settings[render_config].to_string())
      config_key = &k;
  void* blob = config_key ? compiler.load_result(builder, *config_key, config_resource::load, compiler) : nullptr;
  if (!blob)
    return;
  char failure[512] = "";
  char prefix[256];
  for (const char* key : {"render_settings", "render_caps"}) {
    // The branches call the caps "render_caps" while the settings keep them under "win_caps"; the
    // prefix must show the name the settings' author wrote.
    const char* object = strcmp(key, "render_caps") == 0 ? "win_caps" : key;
    snprintf(prefix, sizeof prefix, "%s: \"%s\"", source.c_str(), object);
    each_untestable_variable(ConstConfigValue(blob),
                             [&](const char* tested, const char* name) {
                               // Each search walks both condition keys, so the one not being asked
                               // about gets null here. Without that, a "render_caps" condition met
                               // in the "render_settings" round would be looked up in the wrong
                               // object.
                               return strcmp(tested, key) == 0 ? member(object, name) : nullptr;
                             },
                             failure, sizeof failure, prefix);
  }
  const String* config_source = DataCompiler::source_of(builder, *config_key);
  // The failure text was formatted into its own buffer, so the blob can be unloaded before the
  // report.
  config_resource::unload(nullptr, blob, compiler, nullptr);
  if (failure[0])
    XERROR("%s (in %s)", failure, config_source ? config_source->c_str() : config_key->name.c_str());
}

// Checks every render configuration of the run in three steps: a dry check of its generators, its
// own variables against their branches, and the proxy units and meshes of its deferred shading.
// The first failure is kept and later configurations are skipped; it is reported once, after the
// loop has unloaded what it loaded.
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
    // What the set-up checks of its generators without a device, with the templates of the
    // libraries it names that the run compiles.
    if (root["layer_configs"].is_object() && !failure[0])
      check_generators_dry(compiler, builder, root, file, failure, sizeof failure);
    // Its own render variables, as the branches of its generators test them.
    ConstConfigValue own;
    char prefix[256];
    for (const char* object : {"render_settings", "win_caps"}) {
      snprintf(prefix, sizeof prefix, "%s: \"%s\"", file, object);
      if (root["layer_configs"].is_object())
        each_untestable_variable(root,
                                 [&](const char* tested, const char* name) -> const ConstConfigValue* {
                                   // Stored outside the lambda, so the pointer returned stays
                                   // valid after it returns. The next call overwrites it, which is
                                   // fine because the search is done with one value before it asks
                                   // for another.
                                   own = root[object][name];
                                   // The first letter tells the two objects apart: a "render_caps"
                                   // condition is answered only in the "win_caps" round, and a
                                   // "render_settings" condition only in the "render_settings"
                                   // round.
                                   const bool asked = strcmp(tested, "render_caps") == 0 ? object[0] == 'w' : object[0] == 'r';
                                   return asked && root[object].is_object() && !own.is_nil() ? &own : nullptr;
                                 },
                                 failure, sizeof failure, prefix);
    }
    for (u32 g = 0; root["layer_configs"].is_object() && g < generators.member_count() && !failure[0]; ++g) {
      const char* generator = generators.member_key(g);
      each_deferred_shading(generators.member_value(g)["modifiers"], [&](const ConstConfigValue& m) {
        const ConstConfigValue proxy = m["proxy_geometry"];
        // The walk goes on after a failure, so the visitor itself must leave the first one in
        // place. A modifier whose "proxy_geometry" is not a text is passed over.
        if (failure[0] || !proxy.is_string())
          return;
        const ExplodedDatabaseBuilder::Key* unit_key = nullptr;
        for (const ExplodedDatabaseBuilder::Key& k : builder.current())
          if (k.type == "unit" && k.name == String(proxy.to_string()))
            unit_key = &k;
        // The unit must be among this run's keys. The search compares type and name and does not
        // need the unit to be loaded.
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
          // A light type without a "proxy_mesh" text is skipped; one that names a mesh must find
          // it in the unit by hashed name. The report gives the light type's index, counted from
          // 0.
          if (mesh.is_string() && !unit->mesh(IdString32(mesh.to_string())))
            snprintf(failure, sizeof failure,
                     "%s: resource generator %s: light type %u: \"proxy_mesh\" %s is no mesh of the unit %s", file,
                     generator, t, mesh.to_string(), proxy.to_string());
        }
        unit_resource::unload(nullptr, unit, compiler, nullptr);
      });
    }
    // `generator` and the proxy names point into this blob, so it is released only after every
    // walk over the configuration has ended.
    config_resource::unload(nullptr, blob, compiler, nullptr);
  }
  if (failure[0])
    XERROR("%s", failure);
}

}  // namespace tundra
