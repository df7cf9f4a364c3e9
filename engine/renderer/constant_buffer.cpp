/*
 * Collects variables, lays them out into one value block and writes floats into it by variable
 * name.
 */
#include "engine/renderer/constant_buffer.h"

namespace tundra {

u32 shader_variable_size(u32 type) {
  static constexpr u32 SIZES[] = {4, 8, 12, 64, 4, 8, 12, 64};
  return type < SHADER_VARIABLE_OTHER ? SIZES[type] : 0;
}

ConstantBuffer::~ConstantBuffer() { _allocator->deallocate(_data); }

void ConstantBuffer::add_variable(u32 type, u32 elements, IdString32 name) {
  ShaderVariable v;
  v.type = type;
  v.elements = elements;
  v.name = name;
  _variables.push_back(v);
}

void ConstantBuffer::allocate_data() {
  const u32 bytes = ConstantBufferLayout::layout_variables(_variables);
  // A repeated call replaces the block, so values stored earlier are lost.
  _allocator->deallocate(_data);
  // An empty layout still gets 4 bytes, so set_scalar's assertion does not depend on there being
  // variables.
  _data = static_cast<u8*>(_allocator->allocate(bytes ? bytes : 4, 4));
}

void ConstantBuffer::set_scalar(IdString32 variable, f32 value) {
  XASSERT(_data);
  for (const ShaderVariable& v : _variables) {
    if (v.name == variable) {
      memcpy(_data + v.offset, &value, sizeof value);
      return;
    }
  }
}

}  // namespace tundra
