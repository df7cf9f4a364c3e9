#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

// The bytes of one compiled shader stage as a shader library stores them: GLSL 4.50 text that the
// GPU layer compiles as a separable program, plus the tables that map the Direct3D-style slots the
// engine binds (constant buffers b, resources t, samplers s, unordered-access views u) onto GL
// binding points, and the reflection the shader compiler reads back when it builds a library.
//
// Layout, little-endian, no padding: u32 magic "TSB1", u32 version, u32 stage, then the GLSL text
// and each table as a u32 count followed by its records, strings as a u32 length and their bytes
// (no terminator). The reader checks every count, length and value against what remains.
namespace tundra::gpu {

constexpr u32 STAGE_BLOB_MAGIC = 0x31425354;  // "TSB1"
constexpr u32 STAGE_BLOB_VERSION = 1;
// "No sampler" in a combined sampler record: a texture read with Load pairs with a dummy sampler.
constexpr u32 STAGE_BLOB_NO_SAMPLER = 0xffffffffu;

// Slots a stage has: constant buffers, resources, samplers, unordered-access views. The shader
// compiler refuses a register past them; the device refuses a blob that binds one.
constexpr u32 CONSTANT_BUFFER_SLOTS = 14;
constexpr u32 RESOURCE_SLOTS = 32;
constexpr u32 SAMPLER_SLOTS = 16;
constexpr u32 UAV_SLOTS = 8;

// Stages numbered as the shader compiler numbers them.
enum class ShaderStageKind : u32 { VERTEX, HULL, DOMAIN, GEOMETRY, PIXEL, COMPUTE, COUNT };
const char* stage_kind_name(ShaderStageKind stage);

// A constant buffer slot b of the stage and the GL uniform-block binding it uses.
struct UniformBlockBinding {
  u32 slot;
  u32 binding;
  u32 size;  // bytes
};

// A GL texture unit sampling resource slot t through sampler slot s (or STAGE_BLOB_NO_SAMPLER).
struct CombinedSampler {
  u32 unit;
  u32 texture_slot;
  u32 sampler_slot;
  u32 comparison;  // 1: a shadow sampler, which needs a comparison sampler state
};

enum class StorageSource : u32 { RESOURCE, UNORDERED_ACCESS };

// A structured buffer: resource slot t (read-only) or unordered-access slot u, as a GL storage block.
struct StorageBlockBinding {
  StorageSource source;
  u32 slot;
  u32 binding;
};

enum class ImageAccess : u32 { READ_WRITE, READ_ONLY, WRITE_ONLY };

// A typed unordered-access view slot u as a GL image unit.
struct ImageBinding {
  u32 slot;
  u32 unit;
  u32 format;  // GL internal format declared by the shader; 0 when written only, without one
  ImageAccess access;
};

enum class VertexBaseType : u32 { FLOAT, INT, UINT };

// One vertex shader input: the semantic the input layout names and the attribute it reads.
struct VertexInput {
  explicit VertexInput(Allocator& a) : semantic(a) {}
  String semantic;
  u32 semantic_index = 0;
  u32 location = 0;
  VertexBaseType base_type = VertexBaseType::FLOAT;
  u32 components = 0;
};

// Bound-resource kinds, numbered as the compiled library's reflection has always numbered them.
enum class BoundResourceType : u32 {
  CONSTANT_BUFFER,
  TEXTURE_BUFFER,
  TEXTURE,
  SAMPLER,
  UAV_TYPED,
  STRUCTURED,
  UAV_STRUCTURED,
  BYTE_ADDRESS,
  UAV_BYTE_ADDRESS,
  UAV_APPEND_STRUCTURED,
  UAV_CONSUME_STRUCTURED,
  UAV_STRUCTURED_WITH_COUNTER,
  COUNT
};

struct BoundResource {
  explicit BoundResource(Allocator& a) : name(a) {}
  String name;
  BoundResourceType type = BoundResourceType::CONSTANT_BUFFER;
  u32 bind_point = 0;
  u32 bind_count = 0;
};

enum class VariableClass : u32 { SCALAR, VECTOR, MATRIX_ROWS, MATRIX_COLUMNS, OBJECT, STRUCT, COUNT };

struct BufferVariable {
  explicit BufferVariable(Allocator& a) : name(a) {}
  String name;
  u32 offset = 0;  // bytes from the start of the buffer
  u32 size = 0;    // bytes
  VariableClass variable_class = VariableClass::SCALAR;
  u32 rows = 0;
  u32 columns = 0;
  u32 elements = 0;  // array length, 0 when not an array
  u32 used = 0;      // 1 when the stage reads it
};

struct ReflectedBuffer {
  explicit ReflectedBuffer(Allocator& a) : name(a), variables(a) {}
  String name;
  u32 size = 0;  // bytes
  Vector<BufferVariable> variables;
};

enum class VaryingDirection : u32 { INPUT, OUTPUT };

// A value passed between stages, by the semantic that pairs it with the other stage's value. Not
// for vertex inputs or pixel outputs.
struct Varying {
  explicit Varying(Allocator& a) : semantic(a), name(a) {}
  String semantic;
  u32 semantic_index = 0;
  VaryingDirection direction = VaryingDirection::INPUT;
  u32 location = 0;
  u32 location_count = 0;
  u32 per_patch = 0;  // 1: a patch constant of the hull and domain stages
  String name;        // its name in the GLSL text
};

struct StageBlob {
  explicit StageBlob(Allocator& a)
      : glsl(a), uniform_blocks(a), samplers(a), storage_blocks(a), images(a), vertex_inputs(a),
        bound_resources(a), buffers(a), varyings(a), tessellation(a) {}

  ShaderStageKind stage = ShaderStageKind::VERTEX;
  String glsl;
  Vector<UniformBlockBinding> uniform_blocks;
  Vector<CombinedSampler> samplers;
  Vector<StorageBlockBinding> storage_blocks;
  Vector<ImageBinding> images;
  Vector<VertexInput> vertex_inputs;  // the input signature; vertex stage only
  u32 group_size[3] = {0, 0, 0};      // compute stage only

  // Reflection: every bound resource the stage uses, in the order samplers, textures and buffers
  // read as resources, unordered-access views, constant buffers, each by slot; and each constant
  // buffer (also texture buffers) with all of its variables.
  Vector<BoundResource> bound_resources;
  Vector<ReflectedBuffer> buffers;

  // What joins the stages of a pass: the varyings, and for a hull stage the layout qualifiers
  // ("triangles, fractional_odd_spacing, cw") that the domain stage's GLSL must declare.
  Vector<Varying> varyings;
  String tessellation;
};

// Appends the blob's bytes to `out`.
void write_stage_blob(const StageBlob& blob, Vector<u8>& out);

// Reads a blob into `out` (whose tables must be empty). A malformed blob is a fatal error naming
// `stage_name` and what is wrong; when the reporter returns, the result is false and `out` is
// left partly filled.
bool read_stage_blob(const u8* data, u32 size, const char* stage_name, StageBlob& out);

}  // namespace tundra::gpu
