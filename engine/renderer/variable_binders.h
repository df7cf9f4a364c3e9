#pragma once

#include "engine/renderer/render_resource.h"
#include "foundation/collection/sort_map.h"
#include "foundation/collection/string.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class ConstantBuffer;
class RenderMaterial;
struct CompiledShader;
struct ConstantBufferLayout;
struct GlobalBufferSlot;
struct ShaderData;
struct ShaderVariable;

// What the per-view binder reads of the camera a view renders through.
struct ViewCamera {
  Matrix4x4 world;
  Matrix4x4 view;
  Matrix4x4 projection;
  f32 near_range = 0.f, far_range = 0.f;
};

// One rendered view, as the render world describes it.
struct ViewData {
  const ViewCamera* camera = nullptr;
  f32 back_buffer_width = 0.f, back_buffer_height = 0.f;
  f32 time = 0.f, delta_time = 0.f;
};

// Matrix helpers of the binders. Matrices are row-major with row vectors; shaders receive them
// transposed.
namespace binder_math {
Matrix4x4 identity();
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b);
// Transposed rotation and the translation rotated back and negated; exact for rigid matrices
// only, and applied to whatever it is given.
Matrix4x4 rigid_inverse(const Matrix4x4& m);
// Stores m transposed, at most `limit` bytes of it (a 4x3 matrix at a buffer's end has 48).
void store_transposed(u8* destination, const Matrix4x4& m, u32 limit);
// The bytes a variable may take: its type's size, but never past the end of its buffer.
u32 variable_limit(const ShaderVariable& v, const ConstantBufferLayout& layout);
}  // namespace binder_math

// Fills one drawn object's constants from its world, view and projection matrices and its
// material's textures. Names are resolved when the shader's program is set up; a draw is one pass
// over the entries.
class PerObjectVariableBinder {
public:
  // What a named variable receives.
  enum Kind : u32 {
    BONES = 0,  // nothing: the skinning code writes the bone palette there
    WORLD = 1,
    INV_WORLD = 2,
    VIEW = 3,
    INV_VIEW = 4,
    PROJ = 5,
    WORLD_VIEW = 6,
    INV_WORLD_VIEW = 7,
    VIEW_PROJ = 8,
    INV_VIEW_PROJ = 9,
    WORLD_VIEW_PROJ = 10,
  };
  // A variable without a key, settable by name.
  struct OtherVariable {
    u32 type;
    u32 elements;
    u32 offset;  // bytes into the data block
    u32 size;    // bytes the variable may take inside its buffer
  };

  explicit PerObjectVariableBinder(Allocator& a);

  // Resolves the program's local-buffer variables and channel textures into entries.
  void setup(const CompiledShader& program);
  // Writes every entry into the data block; `overrides` scalars are then set by name.
  void execute(ShaderData& data, const Matrix4x4& world, const Matrix4x4& view, const Matrix4x4& projection,
               const RenderMaterial* material, const ConstantBuffer* overrides) const;
  // Write a variable that has no key, by name; a name that is not one does nothing.
  void set_scalar(ShaderData& data, IdString32 name, f32 value) const;
  void set_vector2(ShaderData& data, IdString32 name, const f32* value) const;
  void set_vector3(ShaderData& data, IdString32 name, const f32* value) const;

  i32 bones_offset() const { return _bones_offset; }
  // The bone palette's element count: the skinning code writes no more matrices.
  u32 bones_count() const { return _bones_count; }
  // The bindings this binder fills: local buffers and textures bound by channel.
  const Vector<IdString32>& handled_bindings() const { return _handled_bindings; }
  const SortMap<IdString32, OtherVariable>& other_variables() const { return _other_variables; }

  struct Block;
  struct Entry {
    u32 destination;  // bytes into the data block
    u32 type;         // 0 callback, 1 texture handle, 2 matrix, 3 rigid inverse
    u32 source;       // texture channel, or the block offset of the matrix
    u32 limit;        // bytes the variable may take inside its buffer
    void (*callback)(const Block& block, u8* destination, u32 limit);
  };

private:
  void set_floats(ShaderData& data, IdString32 name, const f32* value, u32 count) const;

  Vector<Entry> _entries;
  i32 _bones_offset;
  u32 _bones_count;
  SortMap<IdString32, u32> _keys;
  Vector<IdString32> _handled_bindings;
  SortMap<IdString32, OtherVariable> _other_variables;
};

// Fills a global constant buffer once per view from the camera, the back buffer, the clock and
// the render settings.
class PerViewVariableBinder {
public:
  enum Kind : u32 {
    CAMERA_WORLD = 0,
    CAMERA_INV_WORLD = 1,
    CAMERA_VIEW = 2,
    CAMERA_INV_VIEW = 3,
    CAMERA_PROJECTION = 4,
    CAMERA_INV_PROJECTION = 5,
    CAMERA_POS = 6,
    CAMERA_UNPROJECTION = 7,
    CAMERA_NEAR_FAR = 8,
    DELTA_TIME = 9,
    TIME = 10,
    RENDER_SETTING = 11,
    BACK_BUFFER_SIZE = 12,
  };
  struct Key {
    u32 kind;
    u32 extra;  // RENDER_SETTING: the index of the setting's name
  };

  // Keys: the fixed names and every integer or float render setting present now.
  explicit PerViewVariableBinder(Allocator& a);

  // Resolves every variable of the buffer; one without a key is fatal.
  void lookup(const ConstantBufferLayout& layout);
  // Writes the entries into the buffer's shared values.
  void execute(const GlobalBufferSlot& slot, const ViewData& view) const;

  struct Block;
  struct Entry {
    u32 destination;  // bytes into the buffer's values
    u32 type;         // 0 callback, 1 matrix, 2 rigid inverse
    u32 source;       // the block offset of the matrix
    u32 extra;
    u32 limit;
    void (*callback)(const Block& block, u8* destination, u32 extra, u32 limit);
  };

private:
  Vector<Entry> _entries;
  SortMap<IdString32, Key> _binder_lut;
  Vector<String> _setting_names;  // owned: the settings object may be replaced
};

}  // namespace tundra
