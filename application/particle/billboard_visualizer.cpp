/*
 * Compiles the billboard visualizers of particle effects into packed records and draws a cloud as
 * one instanced quad, with one vertex record per particle. compile writes a BillboardRecord
 * followed by its vertex writers; setup makes the device resources and picks a material; update
 * runs the writers over the live particles, sorts the result if asked and sets the instance count;
 * render records the draw. setup has to come before update and render, and after release_resources
 * nothing is drawn until it runs again. The two checks for missing shader inputs compare the same
 * vertex elements with what a shader reads.
 */
#include "application/particle/billboard_visualizer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "application/particle/particle_system.h"
#include "application/particle/particles_resource.h"
#include "application/rendering/shader_library_loader.h"
#include "application/particle/vertex_writers.h"
#include "application/world/render_world.h"
#include "engine/material/material.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_library.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/variable_binders.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/utility/id_string.h"
#include "platform/gpu/stage_blob.h"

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

u32 element_size(u32 format) {
  for (const NamedCode& t : TYPES) {
    if (t.code == format)
      return t.size;
  }
  return 0;
}

}  // namespace

// Appends the record, then the vertex writers right behind it. The channels are checked before
// anything is appended, so a refused channel list leaves `out` as it was.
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
    // Tested before r.elements[i] is written, as the record has room for MAX_ELEMENTS entries.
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
    // The stride so far is the element's offset: float3, ubyte4 and float2 land at 0, 12 and 16
    // and leave a stride of 24.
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

  // The record goes in now to hold its place and is written again at the end, when the writer
  // count and total size are known. An offset is kept instead of a pointer, since the writers grow
  // the vector and may move its memory.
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
  // Counted from the record's own start, so a reader can step over the record and its writers
  // together.
  r.end = out.size() - at;
  memcpy(out.data() + at, &r, sizeof r);
}

namespace {

constexpr u32 SEMANTIC_TEXCOORD = 4;
constexpr u32 SEMANTIC_COLOR = 5;
constexpr u32 FORMAT_FLOAT2 = 1;
constexpr u32 INSTANCE_SLOT = 0;
constexpr u32 QUAD_SLOT = 1;
constexpr u32 PIVOT_SET = 6;
constexpr u32 ROTATION_SET = 1;

void fill_quad_vertices(void* data, u32) {
  const f32 corners[8] = {-1.f, -1.f, 1.f, -1.f, 1.f, 1.f, -1.f, 1.f};
  memcpy(data, corners, sizeof corners);
}

void fill_quad_indices(void* data, u32, u32) {
  // Two triangles, 0 1 2 and 2 3 0, share the diagonal between corners 0 and 2.
  const u16 indices[6] = {0, 1, 2, 2, 3, 0};
  memcpy(data, indices, sizeof indices);
}

// A negative set matches an element of the semantic whatever its index.
bool has_element(const BillboardRecord& r, u32 semantic, i64 set) {
  for (u32 i = 0; i < r.element_count; ++i) {
    if (r.elements[i].semantic == semantic && (set < 0 || r.elements[i].semantic_index == u32(set)))
      return true;
  }
  return false;
}

RenderResource* find_in_set(const void* user, IdString32 name) {
  const auto* set = static_cast<const RenderResourceSet*>(user);
  return set->has(name) ? set->lookup(name) : nullptr;
}

}  // namespace

BillboardVisualizer::BillboardVisualizer(const BillboardRecord& record, Allocator& a)
    : _record(record), _allocator(a), _batch(a), _vertices(a) {}

BillboardVisualizer::~BillboardVisualizer() {
  if (_own_material)
    _allocator.make_delete(_own_material);
}

// The suffixes come in a fixed order because the name is turned into an id: a record with a pivot
// and a colour gives "billboard:PIVOT:VERTEX_COLOR", and another order would name a different
// shader.
void BillboardVisualizer::shader_name(const BillboardRecord& r, char* out, u32 size) {
  snprintf(out, size, "billboard%s%s%s", has_element(r, SEMANTIC_TEXCOORD, PIVOT_SET) ? ":PIVOT" : "",
           has_element(r, SEMANTIC_TEXCOORD, ROTATION_SET) ? ":ROTATION" : "",
           has_element(r, SEMANTIC_COLOR, -1) ? ":VERTEX_COLOR" : "");
}

bool BillboardVisualizer::misses_shader_input(const BillboardRecord& r, const ShaderLibrary& library,
                                              IdString32 shader, char* out, u32 size) {
  // The quad's corner (position 1), then the record's elements.
  VertexElement elements[VertexDeclaration::MAX_ELEMENTS] = {};
  elements[0].semantic = SEMANTIC_POSITION;
  elements[0].semantic_index = 1;
  u32 count = 1;
  const u32 n = r.element_count < BillboardRecord::MAX_ELEMENTS ? r.element_count : BillboardRecord::MAX_ELEMENTS;
  for (u32 i = 0; i < n && count < VertexDeclaration::MAX_ELEMENTS; ++i)
    elements[count++] = r.elements[i];
  return ShaderLibraryLoader::misses_vertex_input(library, shader, elements, count, out, size);
}

// Walks the compiled effect by its stored sizes: the cloud count at byte 4, the clouds behind the
// effect header, and in each cloud the visualizers from visualizer_offset. It stops at the first
// billboard whose shader wants an input its channels lack, and writes message only then.
bool BillboardVisualizer::effect_misses_shader_input(const void* effect, const ShaderLibraryLoader& loader,
                                                     const MaterialResource* materials, char* message, u32 size) {
  const u8* bytes = static_cast<const u8*>(effect);
  u32 cloud_count;
  memcpy(&cloud_count, bytes + 4, 4);
  const u8* cursor = bytes + particles_resource::EFFECT_HEADER_SIZE;
  for (u32 c = 0; c < cloud_count; ++c) {
    CloudRecord cloud;
    memcpy(&cloud, cursor, sizeof cloud);
    const u8* v = cursor + cloud.visualizer_offset;
    for (u32 k = 0; k < cloud.visualizer_count; ++k) {
      BillboardRecord record;
      // Four bytes precede the record, which is why the step to the next visualizer is 4 +
      // record.end.
      memcpy(&record, v + 4, sizeof record);
      char shader[64], input[64];
      shader_name(record, shader, sizeof shader);
      IdString32 id(shader);
      // The material the billboard takes from the effect's material resource, as setup finds it.
      const IdString32 material(record.material);
      // Without the resource, the material or a shader in it, the name built from the record's
      // elements is the one checked.
      const bool own = !materials || !materials->has_material(material) ||
                       materials->material(material).shader().id() == 0;
      if (!own) {
        id = materials->material(material).shader();
        snprintf(shader, sizeof shader, "%s", id.report_name());
      }
      const ShaderLibrary* library = loader.library_with_template(id);
      // When no library has the shader there is nothing to compare with, and the billboard passes.
      if (library && misses_shader_input(record, *library, id, input, sizeof input)) {
        if (own)
          snprintf(message, size, "cloud %u: its billboard's shader \"%s\" reads %s, which none of its channels gives",
                   c, shader, input);
        else
          snprintf(message, size, "cloud %u: its billboard's material %s draws with the shader \"%s\", which reads "
                   "%s, and none of its channels gives it", c, material.report_name(), shader, input);
        return true;
      }
      v += 4 + record.end;
    }
    cursor += cloud.size;
  }
  return false;
}

void BillboardVisualizer::setup(CloudInstance& cloud, RenderResourceContext& rc,
                                const Vector<MaterialBinding>& materials, RenderWorld& world) {
  attach(cloud);
  _quad_indices.count = 6;
  _quad_indices.stride = 0;  // 16-bit
  _quad_indices.data.fill_indices = fill_quad_indices;
  _quad_vertices.count = 4;
  _quad_vertices.stride = 8;
  _quad_vertices.data.fill_vertices = fill_quad_vertices;
  rc.alloc(_quad_indices.header);
  rc.alloc(_quad_vertices.header);

  for (const MaterialBinding& m : materials) {
    if (m.name != _record.material)
      continue;
    // The twin the particle world made for the material. A handle this world does not hold as a
    // material (the resource's materials were bound by another world) falls back to an own one.
    XASSERT_MSG(m.handle != RenderStateObject::NOT_INITIALIZED, "Handle not initialized");
    RenderObject* o = world.find(m.handle);
    if (o && o->type_id() == render_object_type::MATERIAL)
      _material = static_cast<RenderMaterial*>(o);
    // The first binding with the name decides, even if its handle leads to no material.
    break;
  }
  if (!_material) {
    char shader[64];
    shader_name(_record, shader, sizeof shader);
    // Made here and deleted in release_resources or the destructor; a twin found in the render
    // world is only pointed at.
    _own_material = _allocator.make_new<RenderMaterial>(_allocator);
    if (world.shader_manager())
      world.shader_manager()->init_shader_instance(IdString32(shader), _own_material->instance());
    _material = _own_material;
  }

  // Element 0 steps per corner through the quad's stream, while the record's elements step once
  // per particle through the instance stream, so the four corners share one particle's data.
  VertexElement& corner = _declaration.elements[0];
  corner.semantic = SEMANTIC_POSITION;
  corner.format = FORMAT_FLOAT2;
  corner.semantic_index = 1;
  corner.input_slot = QUAD_SLOT;
  corner.per_instance = 0;
  const u32 n = _record.element_count < BillboardRecord::MAX_ELEMENTS ? _record.element_count : BillboardRecord::MAX_ELEMENTS;
  for (u32 i = 0; i < n; ++i) {
    VertexElement e = _record.elements[i];
    e.input_slot = INSTANCE_SLOT;
    e.per_instance = 1;
    memset(e.padding, 0, sizeof e.padding);
    _declaration.elements[i + 1] = e;
  }
  _declaration.element_count = n + 1;
  _instance_stream.buffer_kind = 1;
  _instance_stream.stride = _record.stride;
  _instance_stream.stream_type = geometry::DATA;
  _instance_stream.data.holder = &_vertices;
  rc.alloc(_instance_stream.header);
  rc.alloc(_declaration.header);

  _batch.resources.clear();
  // The vertex streams are listed in the order of their input slots, instances (0) before the quad
  // (1).
  _batch.resources.push_back({_declaration.header.type, _declaration.header.render_resource_handle});
  _batch.resources.push_back({_instance_stream.header.type, _instance_stream.header.render_resource_handle});
  _batch.resources.push_back({_quad_vertices.header.type, _quad_vertices.header.render_resource_handle});
  _batch.resources.push_back({_quad_indices.header.type, _quad_indices.header.render_resource_handle});
  _batch.primitive_type = TRIANGLE_LIST;
  _batch.primitive_count = 2;
  _batch.first_index = 0;
  _batch.first_vertex = 0;
  _batch.vertex_count = 4;
  // Zero until update has filled vertices, so render draws nothing before that.
  _batch.instance_count = 0;
  _batch.copy_constants = true;
}

void BillboardVisualizer::attach(CloudInstance& cloud) {
  _cloud = &cloud;
  // Sized for the cloud's full capacity, not its live count: a stride of 24 and a capacity of 1000
  // take 24000 bytes.
  _vertices.resize(u32(u64(_record.stride) * cloud.cloud->capacity));
  const u32 n = _record.element_count < BillboardRecord::MAX_ELEMENTS ? _record.element_count : BillboardRecord::MAX_ELEMENTS;
  for (u32 i = 0, offset = 0; i < n; ++i) {
    if (_record.elements[i].semantic == SEMANTIC_POSITION) {
      // With a ubyte4 and a float2 in front, the first position lies at 4 + 8 = 12.
      _position_offset = offset;
      _has_position = true;
      break;
    }
    offset += element_size(_record.elements[i].format);
  }
}

u32 BillboardVisualizer::fill_vertices(f32 t, const Matrix4x4& camera) {
  ChannelView view = _cloud->view();
  // An empty cloud writes no vertex; one of capacity 0 has no vertex memory to point into at all.
  if (view.count == 0)
    return 0;
  const u32 stride = _record.stride;
  // The writers are read from the memory right behind the record, so _record has to refer to the
  // compiled effect itself, which must stay in place while vertices are filled. Each run moves
  // cursor on to the next writer.
  const u8* cursor = reinterpret_cast<const u8*>(&_record) + _record.writer_offset;
  for (u32 i = 0; i < _record.writer_count; ++i)
    vertex_writers::run(cursor, view, _vertices.data(), stride, t, camera);
  const u32 count = view.count;
  if (_record.sort && _has_position && count > 1)
    sort_by_depth(count, camera);
  return count;
}

void BillboardVisualizer::update(RenderContext& context, f32 t, const Matrix4x4& camera) {
  const u32 count = fill_vertices(t, camera);
  // The same count goes to the stream and to the number of quads drawn; an empty cloud makes both
  // 0 and render returns early.
  _instance_stream.count = count;
  context.update(_instance_stream.header, 0);
  _batch.instance_count = count;
}

void BillboardVisualizer::sort_by_depth(u32 count, const Matrix4x4& camera) {
  const u32 stride = _record.stride;
  const f32 cx = camera.v[12], cy = camera.v[13], cz = camera.v[14];
  const f32 fx = camera.v[4], fy = camera.v[5], fz = camera.v[6];
  TempAllocator ta;
  Vector<DepthKey> keys(ta);
  keys.resize(count);
  const u8* v = _vertices.data() + _position_offset;
  for (u32 i = 0; i < count; ++i) {
    f32 p[3];
    memcpy(p, v + u64(i) * stride, sizeof p);
    // Depth is the particle's offset from the camera position along row 1 of the camera matrix.
    // With the camera at the origin and the axis (0, 1, 0), positions with y 5, 2 and 9 get the
    // keys 5, 2 and 9, and the order becomes 1, 0, 2.
    keys[i] = {(p[0] - cx) * fx + (p[1] - cy) * fy + (p[2] - cz) * fz, i};
  }
  std::sort(keys.begin(), keys.end(), [](const DepthKey& a, const DepthKey& b) { return a.depth < b.depth; });
  Vector<u8> scratch(ta);
  scratch.resize(u32(u64(count) * stride));
  // Vertices are gathered into a second buffer because writing in place would overwrite ones still
  // to be read.
  for (u32 i = 0; i < count; ++i)
    memcpy(scratch.data() + u64(i) * stride, _vertices.data() + u64(keys[i].index) * stride, stride);
  memcpy(_vertices.data(), scratch.data(), u64(count) * stride);
}

void BillboardVisualizer::render(RenderContext& context, const RenderCamera& camera, RenderDevice& device,
                                 const RenderResourceSet& resources) {
  if (_batch.instance_count == 0 || !_material)
    return;
  const ShaderInstanceEntry entry = _material->instance().pass(context.shader_context());
  if (!entry.shader || !entry.data)
    return;
  TempAllocator ta;
  PassData copy(entry, ta);
  if (!copy.data().data)
    return;
  // The world matrix is the identity, so positions count as they are written, in the space where
  // the depth sort subtracts the camera position.
  entry.shader->_binder.execute(copy.data(), binder_math::identity(), camera.view, camera.projection, _material,
                                nullptr);
  entry.shader->_resource_binder.bind(copy.data(), device, RenderResourceLookup{find_in_set, &resources});
  context.render(_batch, entry, 0, copy.data().data);
}

void BillboardVisualizer::release_resources(RenderResourceContext& rc) {
  if (_own_material) {
    // The pointer is nulled afterwards so the destructor does not delete it again, and with
    // _material null render returns early until the next setup.
    _allocator.make_delete(_own_material);
    _own_material = nullptr;
  }
  _material = nullptr;
  rc.release(_instance_stream.header);
  rc.release(_declaration.header);
  rc.release(_quad_indices.header);
  rc.release(_quad_vertices.header);
}

}  // namespace tundra
