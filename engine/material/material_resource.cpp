#include "engine/material/material_resource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/material/material_editor.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error_context.h"
#include "foundation/io/archive.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/resource_database.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_version.h"

namespace tundra {

bool MaterialResource::is_default(const Material* m) const {
  for (const auto& slot : materials)
    if (&slot.value.material == m)
      return true;
  return false;
}

const IdString32* MaterialResource::material_of(const Material* m) const {
  if (!m->data())
    return nullptr;
  for (const auto& slot : materials)
    if (m->data() == &slot.value.data)
      return &slot.key;
  return nullptr;
}

namespace material_resource {

namespace {

struct CompiledMaterial {
  explicit CompiledMaterial(Allocator& a) : data(a) {}
  u32 name = 0;
  MaterialData data;
};

void put(Vector<u8>& out, const void* p, u32 n) {
  if (n == 0)
    return;
  const u32 at = out.size();
  out.resize(at + n);
  memcpy(out.data() + at, p, n);
}
template <class T> void put_value(Vector<u8>& out, T v) { put(out, &v, sizeof v); }

using key_table::Key;
using key_table::Kind;
using key_table::UNBOUNDED;

constexpr Key VARIABLE_KEYS[] = {
    {.key = "type", .kind = Kind::STRING, .names = "scalar vector2 vector3", .default_words = "required"},
    {.key = "value", .kind = Kind::NUMBER_OR_NUMBERS, .min = -UNBOUNDED, .max = UNBOUNDED, .count = 3,
     .default_words = "required", .meaning = "a number for a scalar, an array of 2 or 3 numbers for a vector"},
};
constexpr key_table::Table VARIABLE = key_table::table("material variable", VARIABLE_KEYS);

constexpr Key KEYS[] = {
    {.key = "shader", .kind = Kind::STRING, .default_words = "required", .meaning = "a shader of a shader library"},
    {.key = "textures", .kind = Kind::NAMES, .default_words = "none",
     .meaning = "texture channel to \"texture\" resource"},
    {.key = "variables", .kind = Kind::NAMED, .members = &VARIABLE, .default_words = "none",
     .meaning = "variable name to variable"},
};
constexpr key_table::Table MATERIAL = key_table::table("material", KEYS);

// The table refuses a type it does not name (a "color" would be left out of the material, and
// the shader would draw its own default without a word); the value must then be what the type
// reads: a number for a scalar, an array of that many numbers for a vector.
void compile_variable(const String& name, const DynamicConfigValue& variable, MaterialData& m) {
  const String& type = variable[String("type")].to_string();
  u32 kind, count;
  if (type == String("scalar")) {
    kind = MaterialData::SCALAR;
    count = 1;
  } else if (type == String("vector2")) {
    kind = MaterialData::VECTOR2;
    count = 2;
  } else {
    kind = MaterialData::VECTOR3;
    count = 3;
  }
  const DynamicConfigValue& value = variable[String("value")];
  f32 v[3];
  if (count == 1) {
    SOURCE_REQUIRE(value.is_integer() || value.is_float(), value, "a number (the type is \"scalar\")");
    v[0] = value.to_float();
  } else {
    char wanted[96];
    snprintf(wanted, sizeof wanted, "an array of %u numbers (the type is \"%s\")", count, type.c_str());
    if (!SOURCE_CHECK(value.is_array() && value.size() == count, value, wanted))
      return;
    for (u32 i = 0; i < count; ++i)
      v[i] = value[i].to_float();
  }
  ShaderVariable record;
  record.type = kind;
  record.elements = 0;
  record.name = IdString32(name);
  record.offset = m.data.size();
  put(m.data, v, count * sizeof(f32));
  m.variables.push_back(record);
}

// Fatal when the compiled bytes end before `bytes` more can be read; false then, so that where
// the reporter returns nothing is read past them (nor made for counts they cannot hold).
bool need(InputArchive& in, u64 bytes, const IdString64* name) {
  if (in.remaining() >= bytes)
    return true;
  XERROR("Corrupt material resource %s", name->report_name());
  return false;
}

// Whether every variable of compiled data is one the compiler writes: a scalar, vector2 or vector3
// (no array) whose values lie within the data, at a multiple of 4. Fatal otherwise, naming the
// resource, the material and the variable (false where the reporter returns): the material would
// leave it out and draw with the shader's own default without a word.
bool variables_fit(const MaterialData& d, IdString32 material, const IdString64* name) {
  for (const ShaderVariable& v : d.variables) {
    const u32 count = v.type == MaterialData::SCALAR    ? 1
                      : v.type == MaterialData::VECTOR2 ? 2
                      : v.type == MaterialData::VECTOR3 ? 3
                                                        : 0;
    const char* wrong = count == 0                                                        ? "of no type a material sets"
                        : v.elements != 0                                                 ? "an array"
                        : v.offset % 4 != 0 || v.offset > d.data.size() ||
                                  d.data.size() - v.offset < count * sizeof(f32) ? "past the material's values"
                                                                                 : nullptr;
    if (wrong) {
      XERROR("Corrupt material resource %s: the variable %s of the material %s is %s", name->report_name(),
             v.name.report_name(), material.report_name(), wrong);
      return false;
    }
  }
  return true;
}

}  // namespace

const key_table::Table& keys() { return MATERIAL; }

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* text = params.read(&size);
  TempAllocator scratch;
  DynamicConfigValue root(scratch);
  const SourceName named(params.source_path(), root);
  parse_simplified_json(text, text + size, root);

  Vector<CompiledMaterial> materials(scratch);
  for (const auto& member : root.to_object()) {
    const DynamicConfigValue& source = member.value;
    source.to_object();
    key_table::check(source, MATERIAL, params.source_path().c_str(), "Compiler", member.key.c_str());
    CompiledMaterial& m = materials.push_back(CompiledMaterial(scratch));
    m.data.shader = IdString32(source[String("shader")].to_string());
    if (source.has(String("textures"))) {
      for (const auto& t : source[String("textures")].to_object())
        m.data.textures.push_back({IdString32(t.key), IdString64(t.value.to_string())});
    }
    if (source.has(String("variables"))) {
      for (const auto& v : source[String("variables")].to_object())
        compile_variable(v.key, v.value, m.data);
    }
    m.name = IdString32(member.key).id();
  }
  std::sort(materials.begin(), materials.end(),
            [](const CompiledMaterial& a, const CompiledMaterial& b) { return a.name < b.name; });

  Vector<u8> bytes(scratch);
  put_value(bytes, VERSION);
  put_value(bytes, materials.size());
  for (const CompiledMaterial& m : materials) {
    put_value(bytes, m.name);
    put_value(bytes, m.data.shader.id());
    put_value(bytes, m.data.textures.size());
    for (const MaterialTexture& t : m.data.textures) {
      put_value(bytes, t.channel.id());
      put_value(bytes, t.texture.id());
    }
    put_value(bytes, m.data.variables.size());
    for (const ShaderVariable& v : m.data.variables) {
      put_value(bytes, v.type);
      put_value(bytes, v.elements);
      put_value(bytes, v.name.id());
      put_value(bytes, v.offset);
    }
    put_value(bytes, m.data.data.size());
    put(bytes, m.data.data.data(), m.data.data.size());
  }
  out.size = bytes.size();
  out.data = params.allocator().allocate(out.size, 8);
  memcpy(out.data, bytes.data(), out.size);
}

// Damaged bytes are refused (null) after the report, where the reporter returns.
void* load(void*, const IdString64* name, InputArchive& in, Allocator& allocator, void*) {
  if (!need(in, 8, name))
    return nullptr;
  const u32 version = in.read_value<u32>();
  if (version != VERSION) {
    check_resource_version(VERSION, version);
    return nullptr;
  }
  const u32 count = in.read_value<u32>();
  // Every material takes at least its name, shader and three counts.
  if (!need(in, u64(count) * 20, name))
    return nullptr;

  MaterialResource* r = allocator.make_new<MaterialResource>(allocator);
  if (name) {
    r->name = name->report_name();
    r->id = *name;
  }
  r->materials.reserve(count);
  try {
    const MaterialSlot blank(allocator);
    for (u32 i = 0; i < count; ++i) {
      const IdString32 material_name(in.read_value<u32>());
      r->materials.insert(material_name, blank);
      MaterialData& d = r->materials.entry(i).value.data;
      d.shader = IdString32(in.read_value<u32>());
      const u32 textures = in.read_value<u32>();
      if (!need(in, u64(textures) * 12 + 8, name)) {
        allocator.make_delete(r);
        return nullptr;
      }
      d.textures.resize(textures);
      for (MaterialTexture& t : d.textures) {
        t.channel = IdString32(in.read_value<u32>());
        t.texture = IdString64(in.read_value<u64>());
      }
      const u32 variables = in.read_value<u32>();
      if (!need(in, u64(variables) * 16 + 4, name)) {
        allocator.make_delete(r);
        return nullptr;
      }
      d.variables.resize(variables);
      for (ShaderVariable& v : d.variables) {
        v.type = in.read_value<u32>();
        v.elements = in.read_value<u32>();
        v.name = IdString32(in.read_value<u32>());
        v.offset = in.read_value<u32>();
      }
      const u32 data_size = in.read_value<u32>();
      if (!need(in, data_size, name)) {
        allocator.make_delete(r);
        return nullptr;
      }
      d.data.resize(data_size);
      if (data_size)
        in.read(d.data.data(), data_size);
      if (!variables_fit(d, material_name, name)) {
        allocator.make_delete(r);
        return nullptr;
      }
    }
  } catch (...) {
    allocator.make_delete(r);
    throw;
  }
  r->materials.sort();
  // The main thread walks the editor's list meanwhile: the defaults join it only now that
  // nothing moves or writes them on this thread any more.
  for (auto& slot : r->materials)
    slot.value.material.list();
  if (MaterialEditor* editor = render_globals::material_editor())
    editor->register_resource(*name, r);
  return r;
}

void resolve(void*, void* resource, ResourceManager& manager) {
  if (!resource)
    return;
  MaterialResource& r = *static_cast<MaterialResource*>(resource);
  // A boot package comes online before the render configuration names the channels.
  r.waiting_for_channels = !render_globals::texture_channels_known();
  if (r.waiting_for_channels)
    return;
  const ErrorContext context("While resolving material:", r.name);
  // Named by its file too, as the reports of its load are.
  TempAllocator scratch;
  String file(scratch);
  if (ResourceDatabase* database = manager.loader().database())
    database->file_path(IdString64("material"), r.id, file);
  std::optional<ErrorContext> from_file;
  if (!file.empty())
    from_file.emplace("From file:", file);
  snprintf(r.file, sizeof r.file, "%s", file.c_str());
  for (auto& slot : r.materials)
    slot.value.material.bring_in(slot.value.data, manager);
  r.resolved = 1;
}

bool names_present(void*, const void* resource, ResourceManager& manager, char* reason, u32 size) {
  static const IdString64 texture_type("texture");
  if (!resource)
    return true;
  // Once the render configuration has named the channels, a material takes its textures by them:
  // a channel it lacks (one another configuration lists) has no slot.
  const bool channels = render_globals::texture_channels_known();
  for (const auto& slot : static_cast<const MaterialResource*>(resource)->materials)
    for (const MaterialTexture& t : slot.value.data.textures) {
      if (!manager.can_get(texture_type, t.texture)) {
        snprintf(reason, size, "names the texture %s, which no loaded package holds", t.texture.report_name());
        return false;
      }
      if (channels && texture_channels::find(t.channel) < 0) {
        snprintf(reason, size,
                 "sets the texture channel %s, which the running render configuration's \"texture_channels\" lacks",
                 t.channel.report_name());
        return false;
      }
    }
  return true;
}

void unload(void*, void* resource, Allocator& allocator, void*) {
  MaterialResource* r = static_cast<MaterialResource*>(resource);
  if (MaterialEditor* editor = render_globals::material_editor())
    editor->unregister_resource(r);
  allocator.make_delete(r);
}

}  // namespace material_resource
}  // namespace tundra
