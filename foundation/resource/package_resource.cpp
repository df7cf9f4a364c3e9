#include "foundation/resource/package_resource.h"

#include <cstring>
#include <optional>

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

// A failed check of the reading rules, reported with the rule's own text.
#define REQUIRE(condition, text)                                           \
  do {                                                                     \
    if (!(condition))                                                      \
      ::tundra::report_error(__LINE__, __FILE__, "Assertion failed: %s\n", text); \
  } while (0)

using source_reading::for_each_element;
using source_reading::member;

const String& string_of(const DynamicConfigValue& v) {
  REQUIRE(v.is_string(), "is_string()");
  static const String empty;
  return v.is_string() ? v.to_string() : empty;
}

// Reads and parses a source through the parameters (so it becomes a dependency). A NUL byte has
// no place in a text source: it would silently cut a path short.
void read_source(DataCompileParams& params, const String& path, DynamicConfigValue& out) {
  // A source the package lists (a unit, its material) is named in reports beside the package.
  std::optional<ErrorContext> listed;
  if (path != params.source_path())
    listed.emplace("While reading the listed source:", path);
  u32 size = 0;
  const char* text = params.read_file(path, &size);
  if (memchr(text, 0, size) != nullptr)
    XERROR("Source holds a NUL byte: '%s'", path.c_str());
  parse_simplified_json(text, text + size, out);
}

void add(Vector<ResourcePair>& list, const char* type, const String& name,
         DataCompileParams& params, ResourcePairSet& seen) {
  package_resource::add_resource(list, String(type), name, params, seen);
}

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

void follow_references(Vector<ResourcePair>& list, const String& type, const String& name,
                       DataCompileParams& params, ResourcePairSet& seen) {
  TempAllocator ta;
  if (type == "unit") {
    DynamicConfigValue unit(ta);
    read_source(params, with_extension(name, "unit", ta), unit);
    if (params.exists(with_extension(name, "material", ta)))
      add(list, "material", name, params, seen);
    const DynamicConfigValue* bones = member(unit, "animation_blender_bones");
    if (bones && bones->is_string())
      add(list, "bones", bones->to_string(), params, seen);
    const DynamicConfigValue* machine = member(unit, "animation_state_machine");
    if (machine && machine->is_string())
      add(list, "state_machine", machine->to_string(), params, seen);
  } else if (type == "material") {
    DynamicConfigValue material(ta);
    read_source(params, with_extension(name, "material", ta), material);
    REQUIRE(material.is_object() || material.is_nil(), "is_object() || is_nil()");
    for (const auto& m : material) {
      const DynamicConfigValue* textures = member(m.value, "textures");
      if (!textures)
        continue;
      REQUIRE(textures->is_object() || textures->is_nil(), "is_object() || is_nil()");
      for (const auto& t : *textures)
        add(list, "texture", string_of(t.value), params, seen);
    }
  } else if (type == "state_machine") {
    DynamicConfigValue machine(ta);
    read_source(params, with_extension(name, "state_machine", ta), machine);
    for_each_element(member(machine, "layers"), [&](const DynamicConfigValue& layer) {
      for_each_element(member(layer, "states"), [&](const DynamicConfigValue& state) {
        // Every state names its animation; the empty text names none.
        const DynamicConfigValue* animation = member(state, "animation");
        REQUIRE(animation && animation->is_string(), "is_string()");
        if (animation && animation->is_string() && !animation->to_string().empty())
          add(list, "animation", animation->to_string(), params, seen);
      });
    });
  } else if (type == "particles") {
    if (params.exists(with_extension(name, "material", ta)))
      add(list, "material", name, params, seen);
  } else if (type == "config") {
    DynamicConfigValue config(ta);
    read_source(params, with_extension(name, "config", ta), config);
    for_each_element(member(config, "shader_libraries"), [&](const DynamicConfigValue& library) {
      add(list, "shader_library", string_of(library), params, seen);
    });
    const DynamicConfigValue* generators = member(config, "resource_generators");
    if (generators) {
      Vector<String> units(ta);
      collect_proxy_geometry(*generators, units);
      for (const String& unit : units)
        add(list, "unit", unit, params, seen);
    }
  }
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

void add_resource(Vector<ResourcePair>& list, const String& type, const String& name,
                  DataCompileParams& params, ResourcePairSet& seen) {
  // The ids point at texts that live as long as the parameters, so the list can name them.
  const ResourcePair pair{IdString64(String(params.keep_text(type))),
                          IdString64(String(params.keep_text(name)))};
  seen.make_room();
  if (!seen.has(pair)) {
    seen.insert(pair);
    list.push_back(pair);
  }
  follow_references(list, type, name, params, seen);
}

void collect(DataCompileParams& params, Vector<ResourcePair>& list) {
  TempAllocator ta;
  DynamicConfigValue root(ta);
  read_source(params, params.source_path(), root);
  REQUIRE(root.is_object(), "is_object()");
  ResourcePairSet seen(ta);
  for (const auto& m : root) {
    REQUIRE(m.value.is_array(), "is_array()");
    if (!m.value.is_array())
      continue;
    for (u32 i = 0; i < m.value.size(); ++i)
      add_resource(list, m.key, string_of(m.value[i]), params, seen);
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
  DynamicConfigValue unit(ta);
  read_source(params, params.source_path(), unit);
  Vector<ResourcePair> list(ta);
  ResourcePairSet seen(ta);
  String name(ta);
  path::strip_extension(params.source_path(), name);
  add_resource(list, "unit", name, params, seen);
  write_output(list, params, out);
}

}  // namespace package_resource
}  // namespace tundra
