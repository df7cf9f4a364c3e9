/*
 * Gathers the lines of many objects into one vertex buffer and draws them as a single batch.
 * Messages reach set_lines through update; it edits the vertex bytes, the ranges that say whose
 * vertices lie where, and the counts in the batch and the stream, which must all agree. render
 * then queues the upload of the buffer and the batch. create_resources has to run before that,
 * because the batch carries the handles of the stream and the declaration.
 */
#include "engine/renderer/line_object_drawer.h"

#include <cstring>

#include "engine/renderer/camera.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/shader_manager.h"

namespace tundra {

namespace {

constexpr u32 VERTEX_SIZE = sizeof(RenderLineObjectDrawer::Vertex);

// Element format codes as the device reads them.
constexpr u32 FORMAT_FLOAT3 = 2;
constexpr u32 FORMAT_UBYTE4_NORM = 4;
constexpr u32 SEMANTIC_POSITION = 0;
constexpr u32 SEMANTIC_COLOR = 5;

}  // namespace

RenderLineObjectDrawer::RenderLineObjectDrawer(Allocator& a, ShaderManager& shaders)
    : RenderObject(render_object_type::LINE_OBJECT_DRAWER),
      _instance(a),
      _batch(a),
      _vertices(a),
      _ranges(a),
      _objects(a) {
  shaders.init_shader_instance(IdString32("line_object"), _instance);
  _stream.buffer_kind = 1;
  _stream.stride = VERTEX_SIZE;
  _stream.stream_type = geometry::DATA;
  // The stream refers to the vector, not to its bytes, so the vector may reallocate between
  // frames; the address is read when the update command is written.
  _stream.data.holder = &_vertices;
  // The elements follow the fields of Vertex: 12 bytes of position, then 4 of colour.
  _declaration.elements[0].semantic = SEMANTIC_POSITION;
  _declaration.elements[0].format = FORMAT_FLOAT3;
  _declaration.elements[1].semantic = SEMANTIC_COLOR;
  _declaration.elements[1].format = FORMAT_UBYTE4_NORM;
  _declaration.element_count = 2;
}

RenderLineObjectDrawer::~RenderLineObjectDrawer() {
  if (_instance._initialized)
    _instance.release();
}

void RenderLineObjectDrawer::create_resources(RenderResourceContext& context) {
  context.alloc(_stream.header);
  context.alloc(_declaration.header);
  _batch.primitive_type = LINE_LIST;
  _batch.sort_depth = 0.f;
  _batch.first_vertex = 0;
  _batch.first_index = 0;
  _batch.instance_count = 1;
  // One drawer renders once per frame, so the device may read the live constants.
  _batch.copy_constants = false;
  // Clearing first lets a repeated call replace the old handles instead of adding to them. The
  // vertex and primitive counts are left alone because set_lines keeps them.
  _batch.resources.clear();
  _batch.resources.push_back({_stream.header.type, _stream.header.render_resource_handle});
  _batch.resources.push_back({_declaration.header.type, _declaration.header.render_resource_handle});
}

void RenderLineObjectDrawer::release_resources(RenderResourceContext& context) {
  context.release(_stream.header);
  context.release(_declaration.header);
}

void RenderLineObjectDrawer::update(u32 message_type, const void* message) {
  if (message_type != 0)
    return;
  LineMessageHead head;
  memcpy(&head, message, sizeof head);
  // Lines are 4-byte aligned records and the stream keeps them at a multiple of 4.
  set_lines(head.id, head.count, reinterpret_cast<const Line*>(static_cast<const u8*>(message) + head.lines_offset));
}

// The pointer goes stale once _ranges grows or loses an entry.
RenderLineObjectDrawer::Range* RenderLineObjectDrawer::find(u32 id) {
  for (Range& r : _ranges)
    if (r.id == id)
      return &r;
  return nullptr;
}

// Example: object 0 holds [0, 4) and object 1 holds [4, 10). When object 0 sends three lines, its
// 4 vertices go, object 1 moves down to [0, 6), and object 0 is appended as [6, 12).
void RenderLineObjectDrawer::set_lines(u32 id, u32 count, const Line* lines) {
  auto write = [&](u32 first) {
    u8* out = _vertices.data() + first * VERTEX_SIZE;
    for (u32 i = 0; i < count; ++i) {
      const Vertex v[2] = {{lines[i].from, lines[i].color}, {lines[i].to, lines[i].color}};
      memcpy(out + 2 * i * VERTEX_SIZE, v, sizeof v);
    }
  };
  Range* range = find(id);
  // Ranges count vertices, two to a line. With an equal count no other range and no total changes,
  // so overwriting is enough.
  if (range && range->end - range->first == 2 * count) {
    write(range->first);
    return;
  }
  if (range) {
    const u32 removed = range->end - range->first;
    u8* base = _vertices.data();
    // The tail can be longer than the gap, so source and destination may overlap, which memcpy
    // does not allow.
    memmove(base + range->first * VERTEX_SIZE, base + range->end * VERTEX_SIZE,
            _vertices.size() - range->end * VERTEX_SIZE);
    _vertices.resize(_vertices.size() - removed * VERTEX_SIZE);
    _batch.vertex_count -= removed;
    _batch.primitive_count -= removed / 2;
    _stream.count -= removed;
    // Ranges stand in buffer order, so the ones behind this one are those whose vertices just
    // moved. Erasing must wait until the loop is done with `range`.
    for (Range* r = range + 1; r != _ranges.end(); ++r) {
      r->first -= removed;
      r->end -= removed;
    }
    _ranges.erase(range);
  }
  if (count == 0)
    return;
  const u32 first = _vertices.size() / VERTEX_SIZE;
  const u32 needed = _vertices.size() + 2 * count * VERTEX_SIZE;
  _vertices.resize(needed);  // grows to twice the capacity plus 10 when that is more
  // Must follow the resize: write fetches the data address anew, and the space from `first` on did
  // not exist before.
  write(first);
  _batch.vertex_count += 2 * count;
  _batch.primitive_count += count;
  _stream.count += 2 * count;
  _ranges.push_back({id, first, first + 2 * count});
}

void RenderLineObjectDrawer::render(RenderContext& context, const RenderCamera& camera) {
  const ShaderInstanceEntry entry = _instance.pass(context.shader_context());
  if (entry.shader && entry.shader->_program && entry.data)
    entry.shader->_binder.execute(*entry.data, binder_math::identity(), camera.view, camera.projection, nullptr,
                                  nullptr);
  // The command holds a pointer to the vertices, not a copy, so _vertices must not change until
  // the command has been consumed.
  context.update(_stream.header, 0);
  context.render(_batch, entry, 0);
}

// Creating an object draws nothing: its lines enter the buffer through set_lines and leave it
// through a set_lines with count 0, not through destroy_line_object.
LineObject* RenderLineObjectDrawer::create_line_object() { return _objects.create(); }

void RenderLineObjectDrawer::destroy_line_object(LineObject* object) { _objects.destroy(object); }

}  // namespace tundra
