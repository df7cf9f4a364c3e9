#include "application/particle/billboard_visualizer.h"

#include <cstring>

#include "application/particle/vertex_writers.h"
#include "foundation/utility/id_string.h"

namespace tundra {

namespace {

constexpr u32 SEMANTIC_POSITION = 0;

struct NamedCode {
  const char* name;
  u32 code;
  u32 size;  // bytes of a vertex element type
};
constexpr NamedCode COMPONENTS[] = {{"position", SEMANTIC_POSITION, 0}, {"texcoord", 4, 0}, {"color", 5, 0}};
constexpr NamedCode TYPES[] = {{"float1", 0, 4}, {"float2", 1, 8}, {"float3", 2, 12}, {"ubyte4", 4, 4}};

template <u32 N> const NamedCode* lookup(const NamedCode (&table)[N], const String& name) {
  for (const NamedCode& e : table) {
    if (name == String(e.name))
      return &e;
  }
  return nullptr;
}

}  // namespace

void BillboardVisualizer::compile(const DynamicConfigValue& visualizer, Vector<u8>& out, KindCompileContext& c) {
  BillboardRecord r{};
  r.material = IdString32(c.member(visualizer, "material").to_string()).id();
  const DynamicConfigValue& sort = c.member(visualizer, "sort");
  r.sort = sort.is_bool() && sort.to_bool() ? 1 : 0;

  ChannelRegistry vertex(*c.allocator);
  const DynamicConfigValue& channels = c.member(visualizer, "channels");
  const u32 n = c.array_size(channels);
  c.kind = "billboard";
  i64 position_size = -1;  // of the first position element
  for (u32 i = 0; i < n; ++i) {
    const DynamicConfigValue& channel = c.at(channels, i);
    const String& component_name = c.member(channel, "component").to_string();
    const NamedCode* component = lookup(COMPONENTS, component_name);
    if (!component) {
      c.error("Unknown component %s", component_name.c_str());
      return;
    }
    const String& type_name = c.member(channel, "type").to_string();
    const NamedCode* type = lookup(TYPES, type_name);
    if (!type) {
      c.error("Unknown type %s", type_name.c_str());
      return;
    }
    const DynamicConfigValue& set = c.member(channel, "set");
    const String& name = c.member(channel, "name").to_string();
    if (i >= BillboardRecord::MAX_ELEMENTS) {
      c.refuse("the vertex element \"%s\" is one more than the %u a billboard holds", name.c_str(),
               BillboardRecord::MAX_ELEMENTS);
      return;
    }
    if (vertex.has(name)) {
      c.refuse("two vertex elements are named \"%s\"", name.c_str());
      return;
    }
    VertexElement& e = r.elements[i];
    e.semantic = component->code;
    e.format = type->code;
    e.semantic_index = set.is_integer() ? u32(set.to_integer()) : 0;
    if (component->code == SEMANTIC_POSITION && position_size < 0)
      position_size = type->size;
    vertex.add(name, r.stride, type->size);
    r.stride += type->size;
    r.element_count = i + 1;
  }
  // The depth sort reads three floats at the first position element of every vertex.
  if (r.sort && position_size < 12) {
    c.refuse("it sorts by depth but has no %s", position_size < 0 ? "position element" : "float3 position element");
    return;
  }
  vertex.sort();
  c.kind = "";

  const u32 at = out.size();
  particle_tools::append_value(out, r);
  const DynamicConfigValue& writers = c.member(visualizer, "vertex_writers");
  const u32 count = c.array_size(writers);
  c.vertex = &vertex;
  for (u32 i = 0; i < count; ++i)
    vertex_writers::compile(c.at(writers, i), out, c);
  c.vertex = nullptr;
  r.writer_count = count;
  r.writer_offset = sizeof(BillboardRecord);
  r.end = out.size() - at;
  memcpy(out.data() + at, &r, sizeof r);
}

}  // namespace tundra
