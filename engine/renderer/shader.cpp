/*
 * Builds and maintains the block of bytes that holds one pass's shader values, laid out by the
 * compiled program: each resource has a slot at its offset, and a local buffer's slot leads on to
 * values in the same block. Shader makes, tracks and frees these blocks, and rebuild refills them
 * for the current program, carrying values over by name. ShaderInstance writes variables into the
 * data of its passes, while ShaderResourceBinder writes resource handles into slots. A constant
 * buffer's layout is found by its position among the buffers in the resource list, so loops over
 * resources must count buffers in step.
 */
#include "engine/renderer/shader.h"

#include <algorithm>
#include <cstring>

#include "engine/renderer/constant_buffer.h"
#include "engine/renderer/render_device.h"

namespace tundra {

namespace {

bool is_buffer(u32 kind) {
  return kind == SHADER_RESOURCE_CONSTANT_BUFFER || kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER;
}

// The values of a constant buffer, from its slot: inside the block for a local buffer, the shared
// values for a global one.
u8* buffer_values(const ShaderData& data, const ShaderResource& r) {
  u8* slot = data.data + r.offset;
  // A global slot leads to values outside this block, so writes through the result reach whoever
  // shares them.
  if (r.kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER) {
    GlobalBufferSlot s;
    memcpy(&s, slot, sizeof s);
    return static_cast<u8*>(s.values());
  }
  u32 offset;
  // Bytes 8 to 11 of a local slot hold the offset of the values from the block's start, as
  // fill_data wrote it: 64 there means data.data + 64.
  memcpy(&offset, slot + 8, sizeof offset);
  return data.data + offset;
}

i32 variable_offset(const ConstantBufferLayout& layout, IdString32 name) {
  for (const ShaderVariable& v : layout._variables)
    if (v.name == name)
      return i32(v.offset);
  return -1;
}

const ShaderResource* find_resource(const CompiledShader& program, IdString32 name) {
  for (const ShaderResource& r : program._resources)
    if (r.name == name)
      return &r;
  return nullptr;
}

// Copies `bytes` from one block to another, never past the end of either buffer.
void copy_bounded(u8* to, u32 to_room, const u8* from, u32 from_room, u32 bytes) {
  if (bytes > to_room)
    bytes = to_room;
  if (bytes > from_room)
    bytes = from_room;
  memcpy(to, from, bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ShaderInstance

void ShaderInstance::release() {
  for (ShaderInstanceEntry& e : _passes) {
    // Data goes back to the shader that handed it out, as its allocator owns the memory. Clearing
    // the entry afterwards drops the stale pointers, so a second release does nothing.
    if (e.shader && e.data)
      e.shader->release_data(e.data);
    e = ShaderInstanceEntry{};
  }
  _initialized = false;
}

namespace {

// Calls write(binder, data) for every pass whose data still names its program's layout.
template <class F> void for_each_pass_data(Vector<ShaderInstanceEntry>& passes, F write) {
  // Data cut loose by detach_data has a null shader and is passed over, so the setters have no
  // effect on it until rebuild gives it a layout again.
  for (ShaderInstanceEntry& e : passes)
    if (e.shader && e.data && e.data->shader && e.data->data)
      write(e.shader->_binder, *e.data);
}

}  // namespace

void ShaderInstance::set_scalar(IdString32 variable, f32 value) {
  for_each_pass_data(_passes, [&](const PerObjectVariableBinder& b, ShaderData& d) { b.set_scalar(d, variable, value); });
}

void ShaderInstance::set_vector2(IdString32 variable, f32 x, f32 y) {
  const f32 v[2] = {x, y};
  for_each_pass_data(_passes, [&](const PerObjectVariableBinder& b, ShaderData& d) { b.set_vector2(d, variable, v); });
}

void ShaderInstance::set_vector3(IdString32 variable, f32 x, f32 y, f32 z) {
  const f32 v[3] = {x, y, z};
  for_each_pass_data(_passes, [&](const PerObjectVariableBinder& b, ShaderData& d) { b.set_vector3(d, variable, v); });
}

u8* ShaderInstance::find_buffer(const char* buffer_name, const ShaderData& data) {
  const IdString32 id(buffer_name);
  // Returns the slot itself, not the values it leads to, and accepts a resource of any kind.
  const ShaderResource* r = find_resource(*data.shader, id);
  return r ? data.data + r->offset : nullptr;
}

VariableLocation ShaderInstance::find_variable(const char* buffer_name, const char* variable_name,
                                               const ShaderData& data) {
  const ShaderVariable* layout;
  u32 size;
  return find_variable(IdString32(buffer_name), IdString32(variable_name), data, layout, size);
}

VariableLocation ShaderInstance::find_variable(IdString32 buffer, IdString32 variable, const ShaderData& data,
                                               const ShaderVariable*& layout, u32& buffer_size) {
  layout = nullptr;
  buffer_size = 0;
  u32 count = 0;
  for (const ShaderResource& r : data.shader->_resources) {
    if (!is_buffer(r.kind))
      continue;
    if (r.name == buffer) {
      if (count >= data.constant_buffer_count)
        return {};
      const ConstantBufferLayout& b = data.constant_buffers[count];
      buffer_size = b.size;
      for (const ShaderVariable& v : b._variables)
        if (v.name == variable) {
          layout = &v;
          break;
        }
      // A known buffer without the variable still yields its values pointer and size, with offset
      // -1; an unknown buffer yields the empty location and size 0.
      return {buffer_values(data, r), layout ? i32(layout->offset) : -1};
    }
    ++count;
  }
  return {};
}

VariableLocation ShaderInstance::find_variable_by_id(IdString32 variable, const ShaderData& data) {
  u32 count = 0;
  for (const ShaderResource& r : data.shader->_resources) {
    if (!is_buffer(r.kind))
      continue;
    if (count >= data.constant_buffer_count)
      break;
    // The first buffer declaring the variable wins, so a later one with the same name is not
    // reached.
    const i32 offset = variable_offset(data.constant_buffers[count++], variable);
    if (offset >= 0)
      return {buffer_values(data, r), offset};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// ShaderResourceBinder

void ShaderResourceBinder::bind(ShaderData& data, RenderDevice& device, const RenderResourceLookup& resources) const {
  for (const ResourceSlot& slot : _slots) {
    const RenderResource* r = resources.find(resources.user, slot.name);
    // A name with no resource leaves the slot's current handle in place.
    if (!r)
      continue;
    if (r->type == RenderResource::RENDER_TARGET || r->type == RenderResource::DEPENDENT_RENDER_TARGET ||
        r->type == RenderResource::BACK_BUFFER) {
      RenderTarget* target = const_cast<RenderTarget*>(static_cast<const RenderTarget*>(static_cast<const Texture*>(r)));
      r = device.render_target(target, -1);
      if (!r)
        continue;
    }
    memcpy(data.data + slot.offset, &r->render_resource_handle, sizeof(u32));
  }
}

// ---------------------------------------------------------------------------------------------
// Shader

Shader::Shader(ShaderManager* manager, Allocator& backing)
    : _manager(manager),
      _allocator("shader_resources", backing, true),
      _binder(backing),
      _resource_binder(backing),
      _live(backing) {
  type = SHADER;
}

Shader::~Shader() {
  // Users release their data before the shader goes; what is left is freed here so the trace
  // allocator's report names only real leaks of the shader itself.
  for (ShaderData* d : _live) {
    _allocator.deallocate(d->data);
    _allocator.deallocate(d);
  }
}

void Shader::fill_data(ShaderData& data, const ShaderData* previous) {
  const CompiledShader& program = *_program;
  data.shader = &program;
  data.constant_buffer_count = program._constant_buffers.size();
  data.constant_buffers = program._constant_buffers.data();
  const u32 size = program.instance_size;
  data.data = static_cast<u8*>(_allocator.allocate(size ? size : 16, 16));
  memset(data.data, 0, size);
  // Counts local and global buffers together and indexes both _constant_buffers and
  // _global_buffer_slots. For resources local, texture, global, the global buffer reads entry 1 of
  // its array, not entry 0.
  u32 cursor = 0;
  for (const ShaderResource& r : program._resources) {
    u8* slot = data.data + r.offset;
    if (r.offset + (is_buffer(r.kind) ? 12 : 8) > size)
      continue;  // a slot outside the block: the compiled layout is broken; write nothing there
    if (r.kind == SHADER_RESOURCE_CONSTANT_BUFFER) {
      if (cursor < program._constant_buffers.size())
        memcpy(slot + 8, &program._constant_buffers[cursor].data_offset, 4);
      ++cursor;
    } else if (r.kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER) {
      if (cursor < program._global_buffer_slots.size())
        memcpy(slot, &program._global_buffer_slots[cursor], sizeof(GlobalBufferSlot));
      ++cursor;
    } else {
      const u32 none = RenderResource::NOT_INITIALIZED;
      memcpy(slot, &none, 4);
    }
  }
  if (!previous || !previous->data || !previous->shader)
    return;

  // Carry the previous values over by name.
  const CompiledShader& old = *previous->shader;
  const u32 old_size = old.instance_size;
  u32 new_cursor = 0;
  for (const ShaderResource& r : program._resources) {
    const u32 layout_index = new_cursor;
    if (is_buffer(r.kind))
      ++new_cursor;
    // Position of the match among the old program's buffers, which may differ from layout_index
    // when buffers were added or reordered.
    u32 old_cursor = 0;
    const ShaderResource* o = nullptr;
    for (const ShaderResource& candidate : old._resources) {
      if (candidate.name == r.name) {
        o = &candidate;
        break;
      }
      if (is_buffer(candidate.kind))
        ++old_cursor;
    }
    // A name that changed kind is treated as new and keeps the fresh contents written above.
    if (!o || o->kind != r.kind || r.kind >= SHADER_RESOURCE_OTHER)
      continue;
    if (r.kind == SHADER_RESOURCE_CONSTANT_BUFFER) {
      if (layout_index >= data.constant_buffer_count || old_cursor >= previous->constant_buffer_count)
        continue;
      const ConstantBufferLayout& to = data.constant_buffers[layout_index];
      const ConstantBufferLayout& from = previous->constant_buffers[old_cursor];
      for (const ShaderVariable& v : to._variables) {
        // An element count of 0 stands for a single value: a 4 byte type takes 4 bytes with 0
        // elements and 32 with 8.
        const u32 bytes = shader_variable_size(v.type) * (v.elements ? v.elements : 1);
        if (!bytes)
          continue;  // no size known for this type
        for (const ShaderVariable& w : from._variables) {
          // An array whose length changed does not match, so it keeps its zeros.
          if (w.name != v.name || w.type != v.type || w.elements != v.elements)
            continue;
          const u32 to_at = to.data_offset + v.offset, from_at = from.data_offset + w.offset;
          // Inside both buffers and both blocks.
          const u32 to_end = to.data_offset + to.size < size ? to.data_offset + to.size : size;
          const u32 from_end = from.data_offset + from.size < old_size ? from.data_offset + from.size : old_size;
          // The test keeps the unsigned differences from wrapping when an offset lies past its
          // end.
          if (to_at < to_end && from_at < from_end)
            copy_bounded(data.data + to_at, to_end - to_at, previous->data + from_at, from_end - from_at, bytes);
          break;
        }
      }
    } else if (r.kind != SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER) {
      // Global buffers are left out: their new slot is already written, and the shared values live
      // elsewhere.
      if (r.offset + 8 <= size && o->offset + 8 <= old_size)
        memcpy(data.data + r.offset, previous->data + o->offset, 8);
    }
  }
}

ShaderData* Shader::create_data(const ShaderData* previous) {
  ShaderData* data = _allocator.make_new<ShaderData>();
  fill_data(*data, previous);
  ScopedLock lock(&_live_lock);
  data->live_index = _live.size();
  _live.push_back(data);
  return data;
}

void Shader::release_data(ShaderData* data) {
  {
    ScopedLock lock(&_live_lock);
    XASSERT(_live.size() > 0);
    const u32 at = data ? data->live_index : 0;
    if (!data || at >= _live.size() || _live[at] != data) {
      XERROR("Releasing shader data that this shader did not hand out");
      return;
    }
    // The last entry fills the gap: releasing index 1 of 4 moves entry 3 to 1 and updates its
    // index. When the data is itself last, it is assigned to itself and then popped.
    _live[at] = _live.back();
    _live[at]->live_index = at;
    _live.pop_back();
  }
  _allocator.deallocate(data->data);
  _allocator.deallocate(data);
}

void Shader::detach_data() {
  ScopedLock lock(&_live_lock);
  for (ShaderData* d : _live) {
    // Only the pointers into the program go, so the program can be destroyed while users still
    // hold the data; the value blocks stay allocated. With no old layout to match, a following
    // rebuild carries nothing over.
    d->shader = nullptr;
    d->constant_buffers = nullptr;
    d->constant_buffer_count = 0;
  }
}

void Shader::rebuild() {
  // Must run before handled_bindings is read below; the names listed there get no slot in the
  // resource binder.
  _binder.setup(*_program);
  _resource_binder._slots.clear();
  const Vector<IdString32>& handled = _binder.handled_bindings();
  for (const ShaderResource& r : _program->_resources) {
    if (r.kind != SHADER_RESOURCE_TEXTURE && r.kind != SHADER_RESOURCE_STRUCTURED_BUFFER &&
        r.kind != SHADER_RESOURCE_UNORDERED_ACCESS_VIEW)
      continue;
    if (std::find(handled.begin(), handled.end(), r.name) != handled.end())
      continue;
    ResourceSlot slot;
    slot.offset = r.offset;
    slot.name = r.name;
    _resource_binder._slots.push_back(slot);
  }
  ScopedLock lock(&_live_lock);
  for (ShaderData* d : _live) {
    // The copy keeps the old block and layout reachable while fill_data overwrites d, so a program
    // that was not detached must still exist here. The struct's address and live_index stay the
    // same, and holders of the ShaderData keep a valid pointer. The block moves, however, so
    // locations taken from find_variable must be looked up again.
    const ShaderData old = *d;
    fill_data(*d, &old);
    _allocator.deallocate(old.data);
  }
}

}  // namespace tundra
