#include "foundation/resource/package_resource.h"

#include <cstring>
#include <optional>

#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/filesystem/path.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {

namespace {

using key_table::Key;
using key_table::Kind;

// A package's members are the resource types the program loads, each an array of names.
constexpr Key KEYS[] = {
    {.key = "unit", .kind = Kind::STRINGS, .default_words = "none", .meaning = "units, with what they need"},
    {.key = "material", .kind = Kind::STRINGS, .default_words = "none", .meaning = "materials"},
    {.key = "texture", .kind = Kind::STRINGS, .default_words = "none", .meaning = "textures"},
    {.key = "shader_library", .kind = Kind::STRINGS, .default_words = "none", .meaning = "shader libraries"},
    {.key = "config", .kind = Kind::STRINGS, .default_words = "none", .meaning = "render configurations"},
    {.key = "package", .kind = Kind::STRINGS, .default_words = "none", .meaning = "packages"},
    {.key = "physics_properties", .kind = Kind::STRINGS, .default_words = "none", .meaning = "physics properties"},
    {.key = "lua", .kind = Kind::STRINGS, .default_words = "none", .meaning = "scripts"},
    {.key = "particles", .kind = Kind::STRINGS, .default_words = "none", .meaning = "particle effects"},
    {.key = "animation", .kind = Kind::STRINGS, .default_words = "none", .meaning = "animations"},
    {.key = "bones", .kind = Kind::STRINGS, .default_words = "none", .meaning = "bones"},
    {.key = "camera_animation", .kind = Kind::STRINGS, .default_words = "none", .meaning = "camera animations"},
    {.key = "state_machine", .kind = Kind::STRINGS, .default_words = "none", .meaning = "state machines"},
    {.key = "font", .kind = Kind::STRINGS, .default_words = "none", .meaning = "fonts"},
    {.key = "wav", .kind = Kind::STRINGS, .default_words = "none", .meaning = "sounds"},
};
constexpr key_table::Table TABLE = key_table::table("package", KEYS);

using source_reading::for_each_element;
using source_reading::member;

const String& string_of(const DynamicConfigValue& v) {
  static const String empty;
  return SOURCE_CHECK(v.is_string(), v, "a string") ? v.to_string() : empty;
}

// Reads and parses a source through the parameters (so it becomes a dependency). A NUL byte has
// no place in a text source: it would silently cut a path short.
void read_source(DataCompileParams& params, const String& path, DynamicConfigValue& out) {
  // A source the package lists (a unit, its material) is named in reports beside the package.
  std::optional<ErrorContext> listed;
  if (path != params.source_path()) {
    listed.emplace("While reading the listed source:", path);
    if (!params.exists(path))
      XERROR("%s lists the source %s, which does not exist", params.source_path().c_str(), path.c_str());
  }
  u32 size = 0;
  const char* text = params.read_file(path, &size);
  if (memchr(text, 0, size) != nullptr)
    XERROR("Source holds a NUL byte: '%s'", path.c_str());
  parse_simplified_json(text, text + size, out);
}

// A source read and parsed through the parameters, named in reports of its values while it lives.
struct Source {
  Source(DataCompileParams& params, const String& path, Allocator& a) : value(a), name(path, value) {
    read_source(params, path, value);
  }
  DynamicConfigValue value;
  const SourceName name;
};

// One walk of references into a list: what is listed, and, when asked, for each listed resource
// the source that named it first (the package itself, or the unit, material, state machine or
// configuration that refers to it).
struct Walk {
  Vector<ResourcePair>& list;
  DataCompileParams& params;
  ResourcePairSet& seen;
  Vector<const char*>* named_by;
};

void add(Walk& walk, const String& type, const String& name, const String& by);

// name + "." + extension on the allocator.
String with_extension(const String& name, const char* extension, Allocator& a) {
  String path(a, name.c_str());
  path.append_char('.');
  path.append(extension);
  return path;
}

void collect_proxy_geometry(const DynamicConfigValue& v, Vector<String>& out) {
  if (v.is_object()) {
    for (const auto& m : v) {
      if (m.key == "proxy_geometry") {
        out.resize(out.size() + 1);
        out.back() = string_of(m.value);
      }
      collect_proxy_geometry(m.value, out);
    }
  } else if (v.is_array()) {
    for (u32 i = 0; i < v.size(); ++i)
      collect_proxy_geometry(v[i], out);
  }
}

void follow_references(Walk& walk, const String& type, const String& name) {
  TempAllocator ta;
  DataCompileParams& params = walk.params;
  if (type == "unit") {
    const String path = with_extension(name, "unit", ta);
    const Source source(params, path, ta);
    const DynamicConfigValue& unit = source.value;
    if (params.exists(with_extension(name, "material", ta)))
      add(walk, String("material"), name, path);
    const DynamicConfigValue* bones = member(unit, "animation_blender_bones");
    if (bones && bones->is_string())
      add(walk, String("bones"), bones->to_string(), path);
    const DynamicConfigValue* machine = member(unit, "animation_state_machine");
    if (machine && machine->is_string())
      add(walk, String("state_machine"), machine->to_string(), path);
  } else if (type == "material") {
    const String path = with_extension(name, "material", ta);
    const Source source(params, path, ta);
    for (const auto& m : source.value) {
      const DynamicConfigValue* textures = member(m.value, "textures");
      if (!textures)
        continue;
      for (const auto& t : *textures)
        add(walk, String("texture"), string_of(t.value), path);
    }
  } else if (type == "state_machine") {
    const String path = with_extension(name, "state_machine", ta);
    const Source source(params, path, ta);
    for_each_element(member(source.value, "layers"), [&](const DynamicConfigValue& layer) {
      for_each_element(member(layer, "states"), [&](const DynamicConfigValue& state) {
        // Every state names its animation; the empty text names none.
        const DynamicConfigValue* animation = source_reading::string_member(state, "animation");
        if (animation && !animation->to_string().empty())
          add(walk, String("animation"), animation->to_string(), path);
      });
    });
  } else if (type == "particles") {
    if (params.exists(with_extension(name, "material", ta)))
      add(walk, String("material"), name, with_extension(name, "particles", ta));
  } else if (type == "config") {
    const String path = with_extension(name, "config", ta);
    const Source source(params, path, ta);
    const DynamicConfigValue& config = source.value;
    for_each_element(member(config, "shader_libraries"), [&](const DynamicConfigValue& library) {
      add(walk, String("shader_library"), string_of(library), path);
    });
    const DynamicConfigValue* generators = member(config, "resource_generators");
    if (generators) {
      Vector<String> units(ta);
      collect_proxy_geometry(*generators, units);
      for (const String& unit : units)
        add(walk, String("unit"), unit, path);
    }
  }
}

void add(Walk& walk, const String& type, const String& name, const String& by) {
  // The ids point at texts that live as long as the parameters, so the list can name them.
  const ResourcePair pair{IdString64(String(walk.params.keep_text(type))),
                          IdString64(String(walk.params.keep_text(name)))};
  walk.seen.make_room();
  if (!walk.seen.has(pair)) {
    walk.seen.insert(pair);
    walk.list.push_back(pair);
    if (walk.named_by)
      walk.named_by->push_back(walk.params.keep_text(by));
  }
  follow_references(walk, type, name);
}

// Whether a compiler of the run makes resources of the type.
bool compiled_type(const DataCompiler& compiler, const String& type) {
  for (const auto& entry : compiler.compilers())
    for (const CompilerRecord& record : entry.value)
      if (record.type == type)
        return true;
  return false;
}

// Fatal: a member of a package naming no resource type, with the type it may mean (one whose name
// begins the key's or the key begins, "units" for "unit") or else the list of them.
void refuse_unknown_type(const String& file, const String& key) {
  const Key* meant = nullptr;
  for (const Key& k : KEYS) {
    const size_t n = strlen(k.key) < key.size() ? strlen(k.key) : key.size();
    if (n >= 3 && strncmp(k.key, key.c_str(), n) == 0)
      meant = &k;
  }
  char types[512] = "";
  size_t at = 0;
  for (const Key& k : KEYS)
    if (at < sizeof types)
      at += size_t(snprintf(types + at, sizeof types - at, "%s%s", at ? ", " : "", k.key));
  if (meant)
    XERROR("%s: \"%s\" is no resource type, so nothing it lists would be loaded: the key of that type is \"%s\"",
           file.c_str(), key.c_str(), meant->key);
  else
    XERROR("%s: \"%s\" is no resource type, so nothing it lists would be loaded: a package's keys are the types %s",
           file.c_str(), key.c_str(), types);
}

void write_output(const Vector<ResourcePair>& list, DataCompileParams& params,
                  CompileOutput& out) {
  MemoryOutputBuffer* stream = params.allocator().make_new<MemoryOutputBuffer>(params.allocator());
  const SharedPtr<OutputBuffer> buffer(stream, params.allocator());
  {
    OutputArchive archive(buffer, params.allocator());
    package_resource::write_list(list, archive);
  }
  stream->flush();
  out.size = u32(stream->position());
  out.data = params.allocator().allocate(out.size > 0 ? out.size : 1, 4);
  stream->copy_to(out.data);
}

}  // namespace

namespace package_resource {

const key_table::Table& keys() { return TABLE; }

void add_resource(Vector<ResourcePair>& list, const String& type, const String& name,
                  DataCompileParams& params, ResourcePairSet& seen) {
  Walk walk{list, params, seen, nullptr};
  add(walk, type, name, params.source_path());
}

void collect(DataCompileParams& params, Vector<ResourcePair>& list, Vector<const char*>* named_by) {
  TempAllocator ta;
  const Source source(params, params.source_path(), ta);
  const DynamicConfigValue& root = source.value;
  SOURCE_REQUIRE(root.is_object(), root, "an object");
  // No loader reads a type the table lacks: a member naming a type the run does not even compile
  // (a misspelt type) lists what nothing would load. Another is warned about below.
  for (const auto& m : root)
    if (!key_table::find(TABLE, m.key.c_str()) && !compiled_type(params.compiler(), m.key))
      refuse_unknown_type(params.source_path(), m.key);
  key_table::check(root, TABLE, params.source_path().c_str(), "Compiler");
  ResourcePairSet seen(ta);
  Walk walk{list, params, seen, named_by};
  for (const auto& m : root) {
    if (!key_table::find(TABLE, m.key.c_str()))
      continue;
    if (!SOURCE_CHECK(m.value.is_array(), m.value, "an array"))
      continue;
    for (u32 i = 0; i < m.value.size(); ++i)
      add(walk, m.key, string_of(m.value[i]), params.source_path());
  }
}

void write_list(const Vector<ResourcePair>& list, OutputArchive& out) {
  out.write_value<u32>(list.size());
  for (const ResourcePair& p : list) {
    out.write_value<u64>(p.type.id());
    out.write_value<u64>(p.name.id());
  }
}

void compile(DataCompileParams& params, CompileOutput& out) {
  TempAllocator ta;
  Vector<ResourcePair> list(ta);
  collect(params, list);
  write_output(list, params, out);
}

void compile_from_unit(DataCompileParams& params, CompileOutput& out) {
  TempAllocator ta;
  const Source unit(params, params.source_path(), ta);
  Vector<ResourcePair> list(ta);
  ResourcePairSet seen(ta);
  String name(ta);
  path::strip_extension(params.source_path(), name);
  add_resource(list, "unit", name, params, seen);
  write_output(list, params, out);
}

}  // namespace package_resource
}  // namespace tundra
