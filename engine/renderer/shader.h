#pragma once

#include "engine/renderer/render_resource.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_library.h"
#include "engine/renderer/variable_binders.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

class RenderDevice;
class Shader;
class ShaderManager;

// A user's block of constant-buffer values and resource slots for one compiled shader.
struct ShaderData {
  // The compiled shader the block is laid out for: its resource list and instance size.
  const CompiledShader* shader = nullptr;
  // instance_size bytes: every resource's slot at its offset, then the local buffers' values. A
  // local buffer's slot holds the offset of its values in bytes 8-11; a global buffer's slot is
  // the buffer's GlobalBufferSlot; a texture or other resource slot holds a render-resource
  // handle (all bits set for none) in its first word.
  u8* data = nullptr;
  u32 constant_buffer_count = 0;
  const ConstantBufferLayout* constant_buffers = nullptr;
  // Its place in the handing-out shader's list of live blocks, so that a release does not search
  // a list that holds every instance of the shader.
  u32 live_index = 0;
};

// One pass entry of a shader instance: what a render context's batch draws with. Either may be
// null: the pass is absent.
struct ShaderInstanceEntry {
  Shader* shader = nullptr;
  ShaderData* data = nullptr;
};

// Where a constant buffer's values, and a variable inside them, are. offset -1: not found.
struct VariableLocation {
  u8* values = nullptr;
  i32 offset = -1;
};

// A user's instance of a shader template: per pass index, the shader that runs and the user's
// data for it. Made by ShaderManager::init_shader_instance; released by its user.
class ShaderInstance {
public:
  explicit ShaderInstance(Allocator& a) : _passes(a) {}

  // Returns every pass's data to its shader and clears the initialised flag.
  void release();
  // The entry of a pass index; an index beyond the passes is an absent pass.
  ShaderInstanceEntry pass(u32 index) const {
    return index < _passes.size() ? _passes[index] : ShaderInstanceEntry{};
  }

  // Write a variable that has no binder key into every pass that has data; passes whose program
  // lacks it are left alone.
  void set_scalar(IdString32 variable, f32 value);
  void set_vector2(IdString32 variable, f32 x, f32 y);
  void set_vector3(IdString32 variable, f32 x, f32 y, f32 z);

  // The slot of the resource of that name, or null.
  static u8* find_buffer(const char* buffer_name, const ShaderData& data);
  // The values of the named constant buffer and the named variable's offset in them.
  static VariableLocation find_variable(const char* buffer_name, const char* variable_name,
                                        const ShaderData& data);
  // The same with the variable's layout (its type and, for an array, its length) and the size of
  // the buffer's values, so a writer can keep within them; `layout` is null when not found.
  static VariableLocation find_variable(IdString32 buffer, IdString32 variable, const ShaderData& data,
                                        const ShaderVariable*& layout, u32& buffer_size);
  // The first constant buffer that has the variable.
  static VariableLocation find_variable_by_id(IdString32 variable, const ShaderData& data);

  bool _initialized = false;
  Vector<ShaderInstanceEntry> _passes;
};

// A resource slot that the resource binder fills by name from a resource set.
struct ResourceSlot {
  u32 offset = 0;  // bytes into the data block
  u32 reserved = 0;
  IdString32 name;
};

// Fills a shader's texture and buffer slots from a resource set by name.
class ShaderResourceBinder {
public:
  explicit ShaderResourceBinder(Allocator& a) : _slots(a) {}

  // Each slot whose name the set has gets the resource's handle; for a render target, the handle
  // of the device's instance in the current swap chain. Other slots keep their content.
  void bind(ShaderData& data, RenderDevice& device, const RenderResourceLookup& resources) const;

  Vector<ResourceSlot> _slots;
};

// A compiled shader as a render resource (type 9): the device builds its per-pass programs from
// the library record it points to. A null program means the shader is absent (its library was
// reloaded without it); users skip it. Owns the data blocks of its users.
class Shader : public RenderResource {
public:
  Shader(ShaderManager* manager, Allocator& backing);
  ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  // A new data block laid out for the program, its buffer slots filled, carrying over the values
  // of `previous` (another shader's data or null) that have the same name, type and size.
  ShaderData* create_data(const ShaderData* previous);
  // Fatal for a record this shader did not hand out.
  void release_data(ShaderData* data);
  // Lays every live data block out again for the current program, keeping values by name; the
  // users keep their ShaderData pointers.
  void rebuild();

  // The program's library is gone: the live data keep their blocks but no longer name its
  // layout, so nothing reads through them.
  void detach_data();

  u32 live_data() const { return _live.size(); }

  const CompiledShader* _program = nullptr;
  ShaderManager* _manager;
  TraceAllocator _allocator;  // "shader_resources": the data records and blocks
  PerObjectVariableBinder _binder;
  ShaderResourceBinder _resource_binder;

private:
  void fill_data(ShaderData& data, const ShaderData* previous);

  // Filled on the main thread, emptied on the render thread.
  CriticalSection _live_lock;
  Vector<ShaderData*> _live;
};

}  // namespace tundra
