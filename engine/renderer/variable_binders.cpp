/*
 * Fills named shader variables in constant-buffer memory. Both binders work in two stages: setup()
 * or lookup() matches variable names and turns them into entries of destination, source and byte
 * limit, and execute() then walks those entries. The per-object binder fills one ShaderData with
 * matrices and texture handles, the per-view binder one shared global block with camera, time and
 * settings. Matrices are row-major with the translation in elements 12 to 14 and are transposed on
 * the way out. Entries hold raw offsets, so a changed layout needs a new setup() or lookup().
 */
#include "engine/renderer/variable_binders.h"

#include <cstddef>
#include <cstring>

#include "engine/material/material.h"
#include "engine/renderer/constant_buffer.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader.h"
#include "foundation/config/dynamic_config_value.h"

namespace tundra {

namespace binder_math {

Matrix4x4 identity() {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
  return m;
}

// Vectors are rows, so the left factor is applied first: multiply(world, view) goes from object to
// camera space.
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 r;
  for (u32 i = 0; i < 4; ++i)
    for (u32 j = 0; j < 4; ++j)
      r.v[i * 4 + j] = a.v[i * 4 + 0] * b.v[0 * 4 + j] + a.v[i * 4 + 1] * b.v[1 * 4 + j] +
                       a.v[i * 4 + 2] * b.v[2 * 4 + j] + a.v[i * 4 + 3] * b.v[3 * 4 + j];
  return r;
}

// Transposes the 3x3 part and takes the negated translation through it, which inverts m only if it
// is a rotation plus a translation. Without rotation, a translation of (1, 2, 3) becomes (-1, -2,
// -3). The fourth column is kept from m.
Matrix4x4 rigid_inverse(const Matrix4x4& m) {
  Matrix4x4 r = m;
  for (u32 i = 0; i < 3; ++i)
    for (u32 j = 0; j < 3; ++j)
      r.v[i * 4 + j] = m.v[j * 4 + i];
  for (u32 j = 0; j < 3; ++j)
    r.v[12 + j] = -(m.v[12] * m.v[j * 4 + 0] + m.v[13] * m.v[j * 4 + 1] + m.v[14] * m.v[j * 4 + 2]);
  return r;
}

// The limit cuts after transposing, so 48 bytes hold three rows of four, with the translation in
// elements 3, 7 and 11.
void store_transposed(u8* destination, const Matrix4x4& m, u32 limit) {
  f32 t[16];
  for (u32 i = 0; i < 4; ++i)
    for (u32 j = 0; j < 4; ++j)
      t[i * 4 + j] = m.v[j * 4 + i];
  memcpy(destination, t, limit < sizeof t ? limit : sizeof t);
}

// Bytes a writer may put at v: its size, cut at the end of the buffer. Zero elements means a
// single value. A 64-byte variable at offset 48 of an 80-byte buffer gets 32; an offset past the
// end gets 0, where the plain subtraction would wrap around.
u32 variable_limit(const ShaderVariable& v, const ConstantBufferLayout& layout) {
  const u32 size = shader_variable_size(v.type) * (v.elements ? v.elements : 1);
  const u32 room = layout.size > v.offset ? layout.size - v.offset : 0;
  return size < room ? size : room;
}

}  // namespace binder_math

namespace {

using binder_math::multiply;
using binder_math::rigid_inverse;
using binder_math::store_transposed;
using binder_math::variable_limit;

// Cuts by bytes: three floats into a limit of 8 store the first two.
void store_floats(u8* destination, const f32* values, u32 count, u32 limit) {
  const u32 bytes = count * 4;
  memcpy(destination, values, bytes < limit ? bytes : limit);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PerObjectVariableBinder

struct PerObjectVariableBinder::Block {
  const ShaderData* data;
  const RenderMaterial* material;
  // Held by value because a matrix entry's source is a byte offset into this block.
  Matrix4x4 world, view, projection;
};

namespace {

using ObjectBlock = PerObjectVariableBinder::Block;

void world_view(const ObjectBlock& b, u8* d, u32 limit) { store_transposed(d, multiply(b.world, b.view), limit); }
void inv_world_view(const ObjectBlock& b, u8* d, u32 limit) {
  store_transposed(d, rigid_inverse(multiply(b.world, b.view)), limit);
}
void view_proj(const ObjectBlock& b, u8* d, u32 limit) { store_transposed(d, multiply(b.view, b.projection), limit); }
void inv_view_proj(const ObjectBlock& b, u8* d, u32 limit) {
  store_transposed(d, rigid_inverse(multiply(b.view, b.projection)), limit);
}
void world_view_proj(const ObjectBlock& b, u8* d, u32 limit) {
  store_transposed(d, multiply(multiply(b.world, b.view), b.projection), limit);
}

struct ObjectKey {
  const char* name;
  u32 kind;
};
// Reserved variable names. Any other variable of a plain constant buffer is left to be set by name
// through set_scalar and the like.
constexpr ObjectKey OBJECT_KEYS[] = {
    {"bones", PerObjectVariableBinder::BONES},
    {"world", PerObjectVariableBinder::WORLD},
    {"inv_world", PerObjectVariableBinder::INV_WORLD},
    {"view", PerObjectVariableBinder::VIEW},
    {"inv_view", PerObjectVariableBinder::INV_VIEW},
    {"proj", PerObjectVariableBinder::PROJ},
    {"world_view", PerObjectVariableBinder::WORLD_VIEW},
    {"inv_world_view", PerObjectVariableBinder::INV_WORLD_VIEW},
    {"view_proj", PerObjectVariableBinder::VIEW_PROJ},
    {"inv_view_proj", PerObjectVariableBinder::INV_VIEW_PROJ},
    {"world_view_proj", PerObjectVariableBinder::WORLD_VIEW_PROJ},
};

}  // namespace

PerObjectVariableBinder::PerObjectVariableBinder(Allocator& a)
    : _entries(a), _bones_offset(-1), _bones_count(0), _keys(a), _handled_bindings(a), _other_variables(a) {
  for (const ObjectKey& k : OBJECT_KEYS)
    _keys.insert(IdString32(k.name), k.kind);
  _keys.sort();
}

// Can be called again for another program: every list and the bone range start afresh.
void PerObjectVariableBinder::setup(const CompiledShader& program) {
  _entries.clear();
  _handled_bindings.clear();
  _other_variables.clear();
  _bones_offset = -1;
  _bones_count = 0;
  const Vector<IdString32>& channels = render_globals::texture_channels();
  // Pairs constant-buffer resources with layouts in order. Global ones advance the cursor too but
  // get no entries, because their values come from the shared blocks.
  u32 cursor = 0;
  for (const ShaderResource& r : program._resources) {
    if (r.kind == SHADER_RESOURCE_TEXTURE) {
      for (u32 c = 0; c < channels.size(); ++c) {
        if (channels[c] == r.name) {
          // The channel's index doubles as the material's texture slot, and the 4 bytes hold the
          // texture's resource handle. A texture that matches no channel gets no entry and is not
          // listed as handled.
          _entries.push_back(Entry{r.offset, 1, c, 4, nullptr});
          _handled_bindings.push_back(r.name);
          break;
        }
      }
      continue;
    }
    if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER && r.kind != SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER)
      continue;
    if (cursor >= program._constant_buffers.size())
      break;
    const ConstantBufferLayout& layout = program._constant_buffers[cursor++];
    if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER)
      continue;
    for (const ShaderVariable& v : layout._variables) {
      // Offsets in a layout are relative to its buffer; data_offset makes them relative to the
      // whole ShaderData block.
      const u32 value = layout.data_offset + v.offset;
      const u32 limit = variable_limit(v, layout);
      const SortMap<IdString32, u32>::Entry* key = _keys.find(v.name);
      if (key == _keys.end()) {
        _other_variables.insert(v.name, OtherVariable{v.type, v.elements, value, limit});
        continue;
      }
      switch (key->value) {
      // Gets no entry, so execute() leaves the palette alone. The offset stays -1 when a shader
      // has none, and a limit of 200 bytes gives 3 bones.
      case BONES:
        _bones_offset = i32(value);
        // Whole matrices that fit in the buffer: the palette never writes past it.
        _bones_count = limit / 64;
        break;
      // Entry types: 2 stores the matrix found at the source offset, 3 its rigid_inverse, 0
      // whatever the callback computes.
      case WORLD:
        _entries.push_back(Entry{value, 2, offsetof(Block, world), limit, nullptr});
        break;
      case INV_WORLD:
        _entries.push_back(Entry{value, 3, offsetof(Block, world), limit, nullptr});
        break;
      case VIEW:
        _entries.push_back(Entry{value, 2, offsetof(Block, view), limit, nullptr});
        break;
      case INV_VIEW:
        _entries.push_back(Entry{value, 3, offsetof(Block, view), limit, nullptr});
        break;
      case PROJ:
        _entries.push_back(Entry{value, 2, offsetof(Block, projection), limit, nullptr});
        break;
      case WORLD_VIEW:
        _entries.push_back(Entry{value, 0, 0, limit, world_view});
        break;
      case INV_WORLD_VIEW:
        _entries.push_back(Entry{value, 0, 0, limit, inv_world_view});
        break;
      case VIEW_PROJ:
        _entries.push_back(Entry{value, 0, 0, limit, view_proj});
        break;
      case INV_VIEW_PROJ:
        _entries.push_back(Entry{value, 0, 0, limit, inv_view_proj});
        break;
      case WORLD_VIEW_PROJ:
        _entries.push_back(Entry{value, 0, 0, limit, world_view_proj});
        break;
      }
    }
    // The whole buffer counts as handled, even if some of its variables are only set by name.
    _handled_bindings.push_back(r.name);
  }
  _other_variables.sort();
}

void PerObjectVariableBinder::execute(ShaderData& data, const Matrix4x4& world, const Matrix4x4& view,
                                      const Matrix4x4& projection, const RenderMaterial* material,
                                      const ConstantBuffer* overrides) const {
  // data.data must already be a block laid out for the program given to setup(), because entries
  // write at raw offsets without a check.
  const Block block{&data, material, world, view, projection};
  const u8* block_bytes = reinterpret_cast<const u8*>(&block);
  for (const Entry& e : _entries) {
    u8* destination = data.data + e.destination;
    switch (e.type) {
    case 0:
      e.callback(block, destination, e.limit);
      break;
    case 1: {
      // Without a material (the line drawer draws with none), or past its slots, the slot names
      // no texture.
      u32 handle = RenderResource::NOT_INITIALIZED;
      if (material && e.source < material->textures().size())
        handle = material->textures()[e.source].render_resource_handle;
      memcpy(destination, &handle, sizeof handle);
      break;
    }
    case 2: {
      Matrix4x4 m;
      memcpy(&m, block_bytes + e.source, sizeof m);
      store_transposed(destination, m, e.limit);
      break;
    }
    case 3: {
      Matrix4x4 m;
      memcpy(&m, block_bytes + e.source, sizeof m);
      store_transposed(destination, rigid_inverse(m), e.limit);
      break;
    }
    default:
      break;
    }
  }
  // Overrides come last. They cannot touch the reserved names, since set_scalar searches only
  // _other_variables.
  if (overrides && _other_variables.size() && overrides->_data) {
    for (const ShaderVariable& v : overrides->_variables) {
      if (v.type != SHADER_VARIABLE_SCALAR)
        continue;
      f32 value;
      // v.offset belongs to the overrides' own layout; the place in the shader data is found by
      // name.
      memcpy(&value, overrides->_data + v.offset, sizeof value);
      set_scalar(data, v.name, value);
    }
  }
}

void PerObjectVariableBinder::set_floats(ShaderData& data, IdString32 name, const f32* value, u32 count) const {
  // A name the shader does not declare is ignored, so callers need not know which variables it
  // has. Surplus floats are cut to the variable's size.
  const SortMap<IdString32, OtherVariable>::Entry* e = _other_variables.find(name);
  if (e != _other_variables.end())
    store_floats(data.data + e->value.offset, value, count, e->value.size);
}

void PerObjectVariableBinder::set_scalar(ShaderData& data, IdString32 name, f32 value) const {
  set_floats(data, name, &value, 1);
}
void PerObjectVariableBinder::set_vector2(ShaderData& data, IdString32 name, const f32* value) const {
  set_floats(data, name, value, 2);
}
void PerObjectVariableBinder::set_vector3(ShaderData& data, IdString32 name, const f32* value) const {
  set_floats(data, name, value, 3);
}

// ---------------------------------------------------------------------------------------------
// PerViewVariableBinder

struct PerViewVariableBinder::Block {
  const GlobalBufferSlot* slot;
  const ViewData* view;
  Matrix4x4 world, view_matrix, projection;
  const Vector<String>* setting_names;
};

namespace {

using ViewBlock = PerViewVariableBinder::Block;

void camera_pos(const ViewBlock& b, u8* d, u32, u32 limit) {
  // Row 3 of the camera's world matrix is its position.
  store_floats(d, &b.world.v[12], 3, limit);
}
void camera_unprojection(const ViewBlock& b, u8* d, u32, u32 limit) {
  // Inverts two scale terms of the projection: element 0 scales x, and element 9, row 2 column 1,
  // takes camera z to screen y. Scales of 1 and 2 give (1, 1, 0.5).
  const f32 v[3] = {1.f / b.projection.v[0], 1.f, 1.f / b.projection.v[2 * 4 + 1]};
  store_floats(d, v, 3, limit);
}
void camera_near_far(const ViewBlock& b, u8* d, u32, u32 limit) {
  const f32 v[3] = {b.view->camera->near_range, b.view->camera->far_range, 0.f};
  store_floats(d, v, 3, limit);
}
void delta_time(const ViewBlock& b, u8* d, u32, u32 limit) { store_floats(d, &b.view->delta_time, 1, limit); }
void time(const ViewBlock& b, u8* d, u32, u32 limit) { store_floats(d, &b.view->time, 1, limit); }
void back_buffer_size(const ViewBlock& b, u8* d, u32, u32 limit) {
  const f32 v[2] = {b.view->back_buffer_width, b.view->back_buffer_height};
  store_floats(d, v, 2, limit);
}
// Read anew each time: the settings change at run time, and one that is gone reads as 0.
void render_setting(const ViewBlock& b, u8* d, u32 extra, u32 limit) {
  f32 value = 0.f;
  const DynamicConfigValue& settings = render_globals::render_settings();
  if (settings.is_object()) {
    const DynamicConfigValue* v = render_globals::find_member(settings, (*b.setting_names)[extra].c_str());
    // A setting that has turned into text or a boolean also reads as 0.
    if (v && (v->is_float() || v->is_integer()))
      value = v->to_float();
  }
  store_floats(d, &value, 1, limit);
}

struct ViewKey {
  const char* name;
  u32 kind;
};
constexpr ViewKey VIEW_KEYS[] = {
    {"camera_world", PerViewVariableBinder::CAMERA_WORLD},
    {"camera_inv_world", PerViewVariableBinder::CAMERA_INV_WORLD},
    {"camera_view", PerViewVariableBinder::CAMERA_VIEW},
    {"camera_inv_view", PerViewVariableBinder::CAMERA_INV_VIEW},
    {"camera_projection", PerViewVariableBinder::CAMERA_PROJECTION},
    {"camera_inv_projection", PerViewVariableBinder::CAMERA_INV_PROJECTION},
    {"camera_pos", PerViewVariableBinder::CAMERA_POS},
    {"camera_unprojection", PerViewVariableBinder::CAMERA_UNPROJECTION},
    {"camera_near_far", PerViewVariableBinder::CAMERA_NEAR_FAR},
    {"delta_time", PerViewVariableBinder::DELTA_TIME},
    {"time", PerViewVariableBinder::TIME},
    {"back_buffer_size", PerViewVariableBinder::BACK_BUFFER_SIZE},
};

}  // namespace

PerViewVariableBinder::PerViewVariableBinder(Allocator& a) : _entries(a), _binder_lut(a), _setting_names(a) {
  for (const ViewKey& k : VIEW_KEYS)
    _binder_lut.insert(IdString32(k.name), Key{k.kind, 0});
  const DynamicConfigValue& settings = render_globals::render_settings();
  // Settings must be loaded before a binder is made: a name missing now stays unknown to this
  // binder, although values are read later.
  XASSERT(settings.is_object());
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (!it->value.is_integer() && !it->value.is_float())
      continue;
    // The key stores an index and not a pointer, since the vector may move its strings as it
    // grows.
    _setting_names.push_back(it->key);
    _binder_lut.insert(IdString32(_setting_names.back()), Key{RENDER_SETTING, _setting_names.size() - 1});
  }
  _binder_lut.sort();
}

void PerViewVariableBinder::lookup(const ConstantBufferLayout& layout) {
  _entries.clear();
  for (const ShaderVariable& v : layout._variables) {
    const SortMap<IdString32, Key>::Entry* bit = _binder_lut.find(v.name);
    // Unlike in the per-object binder, an unknown name is an error here. Where the reporter
    // returns, the variable gets no entry and keeps what the block holds, zero from its creation.
    XASSERT_MSG(bit != _binder_lut.end(), "Failed looking up variable in PerViewVariableBinder!");
    if (bit == _binder_lut.end())
      continue;
    const u32 destination = v.offset + layout.data_offset;
    const u32 limit = variable_limit(v, layout);
    const u32 kind = bit->value.kind;
    static constexpr u32 MATRIX_SOURCE[] = {offsetof(Block, world), offsetof(Block, view_matrix),
                                            offsetof(Block, projection)};
    // Relies on the kinds starting at 0 with world, view and projection, each followed by its
    // inverse. CAMERA_INV_VIEW is 3: type 1 + 3 % 2 = 2 inverts, and source 3 / 2 = 1 is
    // view_matrix.
    if (kind <= CAMERA_INV_PROJECTION) {
      _entries.push_back(Entry{destination, 1 + kind % 2, MATRIX_SOURCE[kind / 2], 0, limit, nullptr});
      continue;
    }
    using Callback = void (*)(const Block&, u8*, u32, u32);
    // Must follow the order of the kinds from CAMERA_POS on, as it is indexed by the difference:
    // RENDER_SETTING sits at 5, before BACK_BUFFER_SIZE at 6.
    static constexpr Callback CALLBACKS[] = {camera_pos,  camera_unprojection, camera_near_far, delta_time,
                                             time,        render_setting,      back_buffer_size};
    _entries.push_back(Entry{destination, 0, 0, bit->value.extra, limit, CALLBACKS[kind - CAMERA_POS]});
  }
}

void PerViewVariableBinder::execute(const GlobalBufferSlot& slot, const ViewData& view) const {
  XASSERT(view.camera);
  const Block block{&slot, &view, view.camera->world, view.camera->view, view.camera->projection, &_setting_names};
  const u8* block_bytes = reinterpret_cast<const u8*>(&block);
  u8* values = static_cast<u8*>(slot.values());
  for (const Entry& e : _entries) {
    u8* destination = values + e.destination;
    Matrix4x4 m;
    // Numbered differently from the per-object binder: here 1 stores the matrix and 2 its
    // rigid_inverse.
    switch (e.type) {
    case 0:
      e.callback(block, destination, e.extra, e.limit);
      break;
    case 1:
      memcpy(&m, block_bytes + e.source, sizeof m);
      store_transposed(destination, m, e.limit);
      break;
    case 2:
      memcpy(&m, block_bytes + e.source, sizeof m);
      store_transposed(destination, rigid_inverse(m), e.limit);
      break;
    default:
      break;
    }
  }
}

}  // namespace tundra
