/*
 * Keeps a gui's primitives as raw vertex bytes grouped by layer and material, and draws each group
 * as one batch. submit decodes a message and hands it to update_primitive, which edits the byte
 * vectors, the batch counts and the map from primitive id to byte range together. prepare then
 * makes the device streams for batches that lack one, render uploads and records them, and reset
 * empties an immediate gui for the next frame. A batch created after prepare is not drawn until
 * prepare has run again, because render skips batches without a stream.
 */
#include "application/gui/render_gui.h"

#include <cstring>

#include "application/world/render_world.h"
#include "engine/material/material.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

namespace {

// Element formats and semantics as the device reads them.
constexpr u32 FORMAT_FLOAT2 = 1;
constexpr u32 FORMAT_FLOAT3 = 2;
constexpr u32 FORMAT_UBYTE4_NORM = 4;
constexpr u32 SEMANTIC_POSITION = 0;
constexpr u32 SEMANTIC_TEXCOORD = 4;
constexpr u32 SEMANTIC_COLOR = 5;

// Layers -1000 to 1000 spread over the sort depth's [0, 1] in steps of 0.0005, so a higher layer
// always sorts later; layer 0 sits in the middle. Layers beyond them sort as the nearest of them.
f32 layer_sort_depth(i32 layer) {
  // With bounds of -1000 and 1000, layer 10 gives 1010 * 0.0005 = 0.505 and layer 5000 is held at
  // 1.0.
  const i32 bounded = layer < MIN_GUI_LAYER ? MIN_GUI_LAYER : layer > MAX_GUI_LAYER ? MAX_GUI_LAYER : layer;
  return f32(bounded - MIN_GUI_LAYER) * 0.0005f;
}

}  // namespace

RenderGui::RenderGui(Allocator& a, const Gui& gui, ShaderManager& shaders)
    : RenderObject(render_object_type::GUI),
      _allocator(a),
      _screen_shader(a),
      _world_shader(a),
      _settings(gui._init),
      _batches(a),
      _primitives(a) {
  // The copies of the materials are the main thread's; the render side knows only their twins.
  _settings.cloned_materials = nullptr;
  shaders.init_shader_instance(IdString32("gui"), _screen_shader);
  shaders.init_shader_instance(IdString32("gui:DEPTH_TEST_ENABLED"), _world_shader);
  declare_vertices(_declaration);
}

void RenderGui::declare_vertices(VertexDeclaration& d) {
  const VertexElement position = {SEMANTIC_POSITION, FORMAT_FLOAT3, 0, 0, 0, {}};
  const VertexElement color = {SEMANTIC_COLOR, FORMAT_UBYTE4_NORM, 0, 0, 0, {}};
  const VertexElement uv = {SEMANTIC_TEXCOORD, FORMAT_FLOAT2, 0, 0, 0, {}};
  d.elements[0] = position;
  d.elements[1] = color;
  d.elements[2] = uv;
  d.element_count = 3;
}

RenderGui::~RenderGui() {
  bool made = _declaration_created;
  for (const GuiBatch* b : _batches)
    made = made || b->stream_created;
  // What the render world released with the object, or what it never made, needs no context.
  if (_device && made) {
    RenderResourceContext* c = _device->create_resource_context();
    release_resources(*c);
    _device->update_resources(1, &c);
    _device->release_resource_context(c);
  }
  for (GuiBatch* b : _batches)
    _allocator.make_delete(b);
  if (_screen_shader._initialized)
    _screen_shader.release();
  if (_world_shader._initialized)
    _world_shader.release();
}

void RenderGui::release_resources(RenderResourceContext& context) {
  if (_declaration_created)
    context.release(_declaration.header);
  // Clearing the flags makes a second call release nothing and lets prepare start over.
  // Declaration and streams fall together, so each batch's resource list is later rebuilt with the
  // new declaration handle.
  _declaration_created = false;
  for (GuiBatch* b : _batches) {
    if (b->stream_created)
      context.release(b->stream.header);
    b->stream_created = false;
    b->batch.resources.clear();
  }
}

const GuiPrimitive* RenderGui::primitive(u32 id) const {
  const u32 i = _primitives.find(id);
  return i == _primitives.END_OF_LIST ? nullptr : &_primitives.entry(i).value;
}

void RenderGui::submit(u32 message_type, const void* payload, RenderWorld& world) {
  if (message_type != GuiPrimitiveMessage::TYPE)
    return;
  GuiPrimitiveMessage m;
  memcpy(&m, payload, sizeof m);
  RenderMaterial* material = nullptr;
  if (m.material != GuiPrimitiveMessage::NO_MATERIAL) {
    RenderObject* o = world.find(m.material);
    // The type is checked before the cast; on a wrong handle the whole message is dropped and the
    // primitive keeps its former vertices.
    if (!o || o->type_id() != render_object_type::MATERIAL) {
      XERROR("Gui primitive %u names render object %u, which is no material", m.id, m.material);
      return;
    }
    material = static_cast<RenderMaterial*>(o);
  }
  // Vertices are 4-byte aligned records and the stream keeps them at a multiple of 4.
  const GuiVertex* vertices =
      reinterpret_cast<const GuiVertex*>(static_cast<const u8*>(payload) + m.vertex_offset);
  update_primitive(m.id, m.layer, m.vertex_count, vertices, material);
}

GuiBatch* RenderGui::batch_of(i32 layer, RenderMaterial* material) {
  for (GuiBatch* b : _batches) {
    if (b->layer == layer && b->material == material)
      return b;
  }
  // Batches are allocated one by one because the stream keeps a pointer to the batch's vertex
  // vector, which must not move when the list grows. An emptied batch stays in the list and is
  // found again by the loop above.
  GuiBatch* b = _allocator.make_new<GuiBatch>(_allocator);
  b->layer = layer;
  b->material = material;
  b->stream.buffer_kind = 1;
  b->stream.stride = VERTEX_SIZE;
  b->stream.stream_type = geometry::DATA;
  b->stream.data.holder = &b->vertices;
  b->batch.primitive_type = TRIANGLE_LIST;
  b->batch.sort_depth = layer_sort_depth(layer);
  b->batch.instance_count = 1;
  // Each draw carries its own constants: the gui's matrices are bound into a copy per frame.
  b->batch.copy_constants = true;
  _batches.push_back(b);
  return b;
}

void RenderGui::update_primitive(u32 id, i32 layer, u32 count, const GuiVertex* vertices, RenderMaterial* material) {
  const u32 n = count * VERTEX_SIZE;
  const u32 index = _primitives.find(id);
  if (index != _primitives.END_OF_LIST) {
    GuiPrimitive& p = _primitives.entry(index).value;
    GuiBatch& b = *p.batch;
    // Same size, layer and material: the bytes are overwritten in place and no offset or count
    // changes. A count of 0 never takes this path, since it has to remove the primitive.
    if (n != 0 && p.size == n && p.layer == layer && p.material == material) {
      memcpy(b.vertices.data() + p.offset, vertices, n);
      b.changed = true;
      return;
    }
    // Cut its vertices out of its batch: the later ones move down.
    const u32 offset = p.offset, size = p.size, removed = size / VERTEX_SIZE;
    u8* base = b.vertices.data();
    // With primitives at offsets 0, 144 and 216, cutting the middle one of 72 bytes moves the
    // bytes from 216 down to 144, and the loop over the other ids lowers the last offset to 216 -
    // 72 = 144.
    memmove(base + offset, base + offset + size, b.vertices.size() - offset - size);
    b.vertices.resize(b.vertices.size() - size);
    b.batch.vertex_count -= removed;
    b.batch.primitive_count -= removed / 3;
    b.stream.count -= removed;
    b.changed = true;
    for (u32 i = 0; i < b.ids.size(); ++i) {
      if (b.ids[i] == id) {
        // The last id fills the gap: the order of ids carries no meaning, as a primitive's place
        // is given by its offset.
        b.ids[i] = b.ids.back();
        b.ids.pop_back();
        break;
      }
    }
    for (u32 other : b.ids) {
      GuiPrimitive& q = _primitives.entry(_primitives.find(other)).value;
      if (q.offset > offset)
        q.offset -= size;
    }
    _primitives.erase(id);
  }
  if (n == 0)
    return;
  GuiBatch& b = *batch_of(layer, material);
  // A primitive that is new or changed size, layer or material goes behind the others of its
  // batch.
  const u32 offset = b.vertices.size();
  b.vertices.resize(offset + n);
  memcpy(b.vertices.data() + offset, vertices, n);
  b.batch.vertex_count += count;
  b.batch.primitive_count += count / 3;
  b.stream.count += count;
  b.changed = true;
  b.ids.push_back(id);
  GuiPrimitive& p = _primitives[id];
  p.layer = layer;
  p.material = material;
  p.batch = &b;
  p.offset = offset;
  p.size = n;
}

void RenderGui::prepare(RenderDevice& device) {
  _device = &device;
  bool needed = !_declaration_created;
  for (const GuiBatch* b : _batches)
    needed = needed || !b->stream_created;
  if (!needed)
    return;
  RenderResourceContext* c = device.create_resource_context();
  if (!_declaration_created) {
    c->alloc(_declaration.header);
    _declaration_created = true;
  }
  for (GuiBatch* b : _batches) {
    if (b->stream_created)
      continue;
    c->alloc(b->stream.header);
    b->stream_created = true;
    b->batch.resources.clear();
    b->batch.resources.push_back({b->stream.header.type, b->stream.header.render_resource_handle});
    b->batch.resources.push_back({_declaration.header.type, _declaration.header.render_resource_handle});
  }
  device.update_resources(1, &c);
  device.release_resource_context(c);
}

void RenderGui::screen_matrices(f32 width, f32 height, Matrix4x4& world, Matrix4x4& view, Matrix4x4& projection) {
  GuiSettings& s = _settings;
  // A gui docked right keeps its distance to the right edge: going from 1280 to 1920 wide moves
  // position_x from 100 to 740. The new width is stored with it, so the next call at that width
  // shifts nothing.
  if (width != s.screen_width && s.dock_right) {
    s.position_x += width - s.screen_width;
    s.screen_width = width;
  }
  if (height != s.screen_height && s.dock_top) {
    s.position_y += height - s.screen_height;
    s.screen_height = height;
  }
  const f32 w = width, h = height;
  world = binder_math::identity();
  world.v[0] = s.scale_x / h;
  world.v[10] = s.scale_y / h;
  world.v[12] = (s.position_x - (w - h) * 0.5f) / h;
  world.v[13] = 0.f;
  // World units are viewport heights, and the projection takes a pixel position x to 2 * x / w -
  // 1. For 1920 x 1080 and position_x 960 this line gives (960 - 420) / 1080 = 0.5, and 0.5 *
  // 1.125 - 0.5625 = 0, the middle of the screen.
  world.v[14] = s.position_y / h;
  view = binder_math::identity();
  projection = {};
  projection.v[0] = 2.f * h / w;   // m00
  // The gui's height runs along z, so z feeds clip y: 0 gives -1, the bottom, and 1 gives 1, the
  // top.
  projection.v[9] = 2.f;           // m21
  projection.v[12] = -h / w;       // m30
  projection.v[13] = -1.f;         // m31
  projection.v[15] = 1.f;          // m33
}

void RenderGui::render(RenderContext& context, const RenderCamera& camera, RenderDevice& device) {
  _device = &device;
  Matrix4x4 world, view, projection;
  if (_settings.screen) {
    screen_matrices(camera.width, camera.height, world, view, projection);
  } else {
    world = _settings.pose;
    for (u32 c = 0; c < 4; ++c) {
      // Rows 0 and 2 are the pose's x and z axes; dividing them lets vertices run from 0 to width
      // and height over one length of each axis. With a width of 800, x = 400 lies halfway along
      // it.
      world.v[c] /= _settings.width;
      world.v[8 + c] /= _settings.height;
    }
    view = camera.view;
    projection = camera.projection;
  }
  TempAllocator scratch;
  const ShaderInstance& own = _settings.screen ? _screen_shader : _world_shader;
  for (GuiBatch* b : _batches) {
    // Nothing to draw, or no stream yet (made before the next frame's render job).
    if (b->batch.vertex_count == 0 || !b->stream_created)
      continue;
    context.update(b->stream.header, 0);
    const ShaderInstanceEntry entry =
        b->material ? b->material->instance().pass(context.shader_context()) : own.pass(context.shader_context());
    // The matrices go into a copy in scratch memory, so the pass data held by the material or the
    // gui's own shader stays unchanged.
    PassData copy(entry, scratch);
    if (!copy.data().data)
      continue;
    entry.shader->_binder.execute(copy.data(), world, view, projection, b->material, nullptr);
    context.render(b->batch, entry, 0, copy.data().data);
  }
}

void RenderGui::reset() {
  if (!_settings.immediate)
    return;
  for (GuiBatch* b : _batches) {
    // A primitive is listed in exactly one batch, so going through the batches empties the map as
    // well.
    for (u32 id : b->ids)
      _primitives.erase(id);
    b->ids.clear();
    b->vertices.clear();
    b->batch.vertex_count = 0;
    b->batch.primitive_count = 0;
    b->stream.count = 0;
    b->changed = true;
  }
}

}  // namespace tundra
