/*
 * Turns a shader's resource and variable lists into byte offsets by advancing a running position
 * that ends as the total size. compute reads each local buffer's size, so that must be set
 * beforehand; layout_variables returns a size without storing it.
 */
#include "engine/renderer/shader_library.h"

namespace tundra {

namespace {

const char* name_text(const IdString32& id) { return id.report_name(); }

// Bytes of one element of each variable type with a size; types 4-7 are the arrays of 0-3.
constexpr u32 VARIABLE_ELEMENT_SIZE[] = {4, 8, 12, 64, 4, 8, 12, 64};
constexpr u32 VARIABLE_ALIGNMENT = 4;

// Bytes of the data-block slot of each resource kind that has one.
constexpr u32 RESOURCE_SLOT_SIZE[] = {12, 12, 8, 8, 8};
constexpr u32 RESOURCE_SLOT_ALIGNMENT = 4;
// Kinds index the table directly, so each one below SHADER_RESOURCE_OTHER needs an entry.
static_assert(sizeof(RESOURCE_SLOT_SIZE) / sizeof(u32) == SHADER_RESOURCE_OTHER);

u32 align_up(u32 pos, u32 alignment) { return alignment * ((pos + alignment - 1) / alignment); }

}  // namespace

u32 shader_resource_slot_size(u32 kind) { return kind < SHADER_RESOURCE_OTHER ? RESOURCE_SLOT_SIZE[kind] : 0; }

u32 ConstantBufferLayout::compute(Vector<ShaderResource>& resources, ConstantBufferLayout* layouts,
                                  u32 layout_count) {
  // Slots come first, then values: a 20-byte local buffer and a texture get slots at 0 and 12,
  // values at 20, and a 40-byte block.
  u32 pos = 0;
  for (ShaderResource& r : resources) {
    if (r.kind >= SHADER_RESOURCE_OTHER)
      XERROR("Shader resource %s has kind %u, which has no slot in the instance data",
             name_text(r.name), r.kind);
    r.offset = align_up(pos, RESOURCE_SLOT_ALIGNMENT);
    pos = r.offset + RESOURCE_SLOT_SIZE[r.kind];
  }
  u32 cursor = 0;
  for (const ShaderResource& r : resources) {
    if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER && r.kind != SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER)
      continue;
    if (cursor >= layout_count)
      XERROR("Constant buffer %s has no layout", name_text(r.name));
    // Global buffers use up a layout too; otherwise later local buffers would take the wrong one.
    ConstantBufferLayout& layout = layouts[cursor++];
    if (r.kind == SHADER_RESOURCE_CONSTANT_BUFFER) {
      layout.data_offset = pos;
      pos += layout.size;
    } else {
      layout.data_offset = 0;
    }
  }
  return pos;
}

u32 ConstantBufferLayout::layout_variables(Vector<ShaderVariable>& variables) {
  u32 pos = 0;
  for (ShaderVariable& v : variables) {
    if (v.type >= SHADER_VARIABLE_OTHER)
      XERROR("Shader variable %s has type %u, which has no size", name_text(v.name), v.type);
    v.offset = align_up(pos, VARIABLE_ALIGNMENT);
    // Length 0 counts as one element: a VECTOR3, then a scalar array of 3, sit at 0 and 12, 24
    // bytes in all.
    pos = v.offset + VARIABLE_ELEMENT_SIZE[v.type] * (v.elements ? v.elements : 1);
  }
  return pos;
}

}  // namespace tundra
