#pragma once

#include <cstring>

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/utility/id_string.h"

namespace tundra {

// The in-memory records of a loaded shader library: what the shader compiler produces, the loader
// reads back and the shader manager and the device consume.
//
// Every record that holds a vector is constructed with an allocator, so a vector of records made
// by resize is bound to the outer vector's allocator (containers nested in container elements live
// on the outer container's allocator). Names are ids; their text is only there for debugging and
// is null after a library is read back from data.
//
// Default construction gives empty vectors, ids 0 and numbers 0, except that a RenderState starts
// with kind 2 (not yet filled) and that the compiler must set a compiled shader's sort flag itself.

// What a resource slot of a compiled shader binds. Kinds 0-4 have a slot in the per-instance data
// block; kind 5 is reflected but given no slot.
enum ShaderResourceKind : u32 {
  SHADER_RESOURCE_CONSTANT_BUFFER = 0,         // a constant (or texture) buffer local to each instance
  SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER = 1,  // a constant buffer whose name begins "global_"
  SHADER_RESOURCE_TEXTURE = 2,
  SHADER_RESOURCE_STRUCTURED_BUFFER = 3,
  SHADER_RESOURCE_UNORDERED_ACCESS_VIEW = 4,
  SHADER_RESOURCE_OTHER = 5,  // byte-address, append, consume and counter buffers
  SHADER_RESOURCE_KIND_COUNT
};

// Bytes of the data-block slot of a resource of that kind; 0 for a kind without a slot.
u32 shader_resource_slot_size(u32 kind);

// A resource slot of a compiled shader.
struct ShaderResource {
  IdString32 name;
  u32 kind = 0;    // ShaderResourceKind
  u32 offset = 0;  // bytes: the slot's place in the per-instance data block
};

// Variable type codes of a constant buffer, as the shader compiler reflects them.
enum ShaderVariableType : u32 {
  SHADER_VARIABLE_SCALAR = 0,
  SHADER_VARIABLE_VECTOR2 = 1,
  SHADER_VARIABLE_VECTOR3 = 2,
  SHADER_VARIABLE_MATRIX = 3,  // 4x4 floats
  SHADER_VARIABLE_SCALAR_ARRAY = 4,
  SHADER_VARIABLE_VECTOR2_ARRAY = 5,
  SHADER_VARIABLE_VECTOR3_ARRAY = 6,
  SHADER_VARIABLE_MATRIX_ARRAY = 7,
  SHADER_VARIABLE_OTHER = 8,  // one- and four-component vectors, objects, structures
};

struct ShaderVariable {
  u32 type = 0;      // ShaderVariableType
  u32 elements = 0;  // array length; 0 for a variable that is not an array
  IdString32 name;
  u32 offset = 0;  // bytes from the start of the buffer's values
};

// The layout of one constant buffer of a compiled shader.
struct ConstantBufferLayout {
  explicit ConstantBufferLayout(Allocator& a) : _variables(a) {}

  // Places every slot of a compiled shader's resources and the values of its local constant
  // buffers in the per-instance data block. `layouts` are the shader's constant-buffer layouts,
  // one per resource of kind 0 or 1 in resource order; each resource gets its slot offset and
  // each local buffer's layout its data offset (global buffers get 0). Returns the block's size
  // in bytes. A resource of a kind without a slot, or more buffers than layouts, is fatal.
  static u32 compute(Vector<ShaderResource>& resources, ConstantBufferLayout* layouts,
                     u32 layout_count);
  static u32 compute(Vector<ShaderResource>& resources, Vector<ConstantBufferLayout>& layouts) {
    return compute(resources, layouts.data(), layouts.size());
  }

  // Packs the variables one after the other at 4-byte alignment (not inside 16-byte registers),
  // writing each offset; returns the buffer's size in bytes. A variable whose type has no size
  // (type 8) is fatal, naming it.
  static u32 layout_variables(Vector<ShaderVariable>& variables);

  Vector<ShaderVariable> _variables;  // in reflection order
  u32 size = 0;                       // bytes, as the shader compiler reports it
  u32 data_offset = 0;  // local buffers: bytes into the data block; global buffers: 0
};

// The 12 bytes a global constant buffer occupies in the data block of every instance that binds
// it, and in the compiled shader's table of bound global buffers: the word 1, then the address of
// the buffer's shared values in bytes 4-11. The address is unaligned, so it is read and written
// with memcpy.
struct GlobalBufferSlot {
  u32 marker = 1;
  u8 values_address[8] = {};

  void* values() const {
    void* p;
    memcpy(&p, values_address, sizeof(p));
    return p;
  }
  void set_values(void* p) { memcpy(values_address, &p, sizeof(p)); }
};
static_assert(sizeof(GlobalBufferSlot) == 12, "a global buffer's slot keeps its 12 bytes");
static_assert(sizeof(void*) == 8, "GlobalBufferSlot holds a 64-bit address");

// Which layer one pass of a compiled shader draws in, and the pass's sort-key bits for each of
// the four layer configurations a library can serve (0 where that configuration has no such
// layer). The keys are computed when the library is registered.
struct ShaderPass {
  static constexpr u32 MAX_LAYER_CONFIGURATIONS = 4;

  IdString32 layer;  // id 0: the pass names no layer
  u64 pass_keys[MAX_LAYER_CONFIGURATIONS] = {};
};

struct ShaderProgram;

// One compiled variant of a shader in one context. Its name is the shader's name, a colon and
// the context's name, then a colon and a define for each define of the variant.
struct CompiledShader {
  explicit CompiledShader(Allocator& a)
      : _resources(a), _constant_buffers(a), _global_buffer_slots(a), _passes(a) {}

  static constexpr u32 MAX_PASSES = 7;

  IdString32 name;
  // Every resource that any stage of any pass uses, each once.
  Vector<ShaderResource> _resources;
  // Bytes of the per-instance data block: the resource slots, then the values of the local
  // constant buffers.
  u32 instance_size = 0;
  // One layout per resource of kind 0 or 1, in resource order.
  Vector<ConstantBufferLayout> _constant_buffers;
  // Run time only: one slot per constant-buffer layout, where the shader manager notes the
  // global buffer bound to each global one. Empty after loading.
  Vector<GlobalBufferSlot> _global_buffer_slots;
  // Run time only: this shader's programs, one per pass (an inner vector of the library's
  // _programs), set by the loader.
  Vector<ShaderProgram>* programs = nullptr;
  // Run time only: the library's name and file, for reports about the shader; set by the loader.
  const char* origin = nullptr;
  // One per pass, in pass order; at most MAX_PASSES.
  Vector<ShaderPass> _passes;
  // 1: the pass number goes into the high pass bits of the sort key, so every object draws a pass
  // before any draws the next; 0 ("immediate" sources): into the low bits, so each object draws
  // its passes one after another.
  u32 sort_flag = 0;
};

// A render-state or sampler-state value: a literal, or a reference that the device stores and
// never resolves.
struct RenderStateValue {
  enum Kind : u8 { LITERAL = 0, REFERENCE = 1, UNSET = 2 };

  u8 kind = UNSET;
  u32 value = 0;         // LITERAL: the OR of the value keywords, hex numbers and float bits
  IdString32 reference;  // REFERENCE: id of the whole referencing word (it begins "ref_")
};

struct RenderState {
  u32 key = 0;  // the state's key number in the keyword tables
  RenderStateValue value;
};

struct SamplerState {
  explicit SamplerState(Allocator& a) : _states(a) {}

  IdString32 name;  // the sampler's name in the source
  Vector<RenderState> _states;
};

// A constant buffer bound to a stage.
struct ConstantBufferBinding {
  u32 resource_index = 0;  // into the compiled shader's _resources
  u32 size = 0;            // bytes
  u32 bind_point = 0;      // first register
  u32 bind_count = 0;
};

// A texture, structured buffer or unordered-access view bound to a stage (unordered-access views
// carry no name).
struct ResourceBinding {
  IdString32 name;
  u32 resource_index = 0;
  u32 bind_point = 0;
  u32 bind_count = 0;
};

struct SamplerBinding {
  IdString32 name;  // the sampler's name
  u32 bind_point = 0;
  u32 bind_count = 0;
};

// One stage of a pass; all vectors are empty when the pass has no such stage.
struct ShaderStage {
  explicit ShaderStage(Allocator& a)
      : bytecode(a), constant_buffers(a), resources(a), unordered_access_views(a), samplers(a) {}

  Vector<u8> bytecode;  // what the GPU layer consumes for this stage
  Vector<ConstantBufferBinding> constant_buffers;
  Vector<ResourceBinding> resources;
  Vector<ResourceBinding> unordered_access_views;
  Vector<SamplerBinding> samplers;
};

// Stage slots of a program. Hull and domain are in the opposite order to the compiler's own
// numbering of stages (vertex, hull, domain, geometry, pixel, compute).
enum ShaderStageSlot : u32 {
  STAGE_SLOT_VERTEX = 0,
  STAGE_SLOT_DOMAIN = 1,
  STAGE_SLOT_HULL = 2,
  STAGE_SLOT_GEOMETRY = 3,
  STAGE_SLOT_PIXEL = 4,
  STAGE_SLOT_COMPUTE = 5,
  STAGE_SLOT_COUNT = 6
};

// One pass of a compiled shader: its states and its six stages.
struct ShaderProgram {
  explicit ShaderProgram(Allocator& a)
      : _render_states(a),
        _sampler_states(a),
        stages{ShaderStage(a), ShaderStage(a), ShaderStage(a), ShaderStage(a), ShaderStage(a),
               ShaderStage(a)} {}

  Vector<RenderState> _render_states;
  // One per sampler the pass's source lists, in the order of the sampler names.
  Vector<SamplerState> _sampler_states;
  ShaderStage stages[STAGE_SLOT_COUNT];  // by ShaderStageSlot
};

// A variant of a shader context: a compiled shader and the render caps it needs.
struct ShaderVariant {
  explicit ShaderVariant(Allocator& a) : render_caps(a) {}

  IdString32 compiled_shader;  // the CompiledShader's name
  // The "render_caps" condition as a const-config blob in stored form (offsets); empty when the
  // variant has no condition.
  Vector<u8> render_caps;
};

struct ShaderContext {
  explicit ShaderContext(Allocator& a) : _variants(a) {}

  IdString32 name;
  Vector<ShaderVariant> _variants;  // in source order; the first whose caps hold is used
};

// One compile instruction: a shader with a set of defines. Users instantiate shaders by its name
// (the shader's name, then a colon and a define for each define).
struct ShaderTemplate {
  explicit ShaderTemplate(Allocator& a) : _contexts(a) {}

  IdString32 name;
  Vector<ShaderContext> _contexts;  // in the order of the context names
};

// A loaded shader library. All its vectors live on the allocator it was loaded with.
struct ShaderLibrary {
  explicit ShaderLibrary(Allocator& a) : _shaders(a), _templates(a), _programs(a), _origin(a) {}

  Vector<CompiledShader> _shaders;
  Vector<ShaderTemplate> _templates;
  // Parallel to _shaders: the programs of the i-th compiled shader, one per pass.
  Vector<Vector<ShaderProgram>> _programs;
  // Run time only: what the shaders' origin points to.
  String _origin;
};

}  // namespace tundra
