#pragma once

#include "engine/renderer/shader_library.h"
#include "engine/renderer/variable_binders.h"

namespace tundra {

// Bytes of one element of a variable type (0 for types without a size).
u32 shader_variable_size(u32 type);

// A constant buffer that render code builds for constants of its own: append the variables
// (type, element count, name), then allocate_data lays them out and allocates the values.
class ConstantBuffer {
public:
  explicit ConstantBuffer(Allocator& a) : _allocator(&a), _variables(a) {}
  ~ConstantBuffer();
  ConstantBuffer(const ConstantBuffer&) = delete;
  ConstantBuffer& operator=(const ConstantBuffer&) = delete;

  void add_variable(u32 type, u32 elements, IdString32 name);
  void allocate_data();
  // Stores the float at the variable's offset; an unknown id does nothing. Fatal before
  // allocate_data.
  void set_scalar(IdString32 variable, f32 value);

  Allocator* _allocator;
  Vector<ShaderVariable> _variables;
  u32 size = 0;
  u32 base_offset = 0;
  u8* _data = nullptr;
};

// A constant buffer whose values every program that binds its name shares, filled once per view.
struct GlobalConstantBuffer {
  explicit GlobalConstantBuffer(Allocator& a) : cb_reflection(a), binder(a) {}

  u32 reference_count = 0;  // loaded programs that bind it
  ConstantBufferLayout cb_reflection;
  GlobalBufferSlot slot;  // what every binding program gets in its data block
  u8* data = nullptr;     // cb_reflection.size bytes
  PerViewVariableBinder binder;
};

}  // namespace tundra
