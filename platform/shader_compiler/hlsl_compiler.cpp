#include "platform/shader_compiler/hlsl_compiler.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/optimizer.hpp>
#include <spirv_cross/spirv_glsl.hpp>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tundra::hlsl {

namespace {

using gpu::ShaderStageKind;

// Register classes land in separate SPIR-V binding ranges, so that t0, s0, b0 and u0 stay apart
// and each binding tells its class and register back.
constexpr u32 TEXTURE_BASE = 0;
constexpr u32 SAMPLER_BASE = 1000;
constexpr u32 CBUFFER_BASE = 2000;
constexpr u32 UAV_BASE = 3000;
constexpr u32 CLASS_RANGE = 1000;

enum class RegisterClass { TEXTURE, SAMPLER, CBUFFER, UAV };

RegisterClass register_class(u32 binding) { return RegisterClass(binding / CLASS_RANGE); }
u32 register_index(u32 binding) { return binding % CLASS_RANGE; }

void init_glslang() {
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

bool stage_of_profile(const char* profile, ShaderStageKind& stage) {
  static const char* const PREFIXES[] = {"vs_", "hs_", "ds_", "gs_", "ps_", "cs_"};
  for (u32 i = 0; i < u32(ShaderStageKind::COUNT); ++i) {
    if (strncmp(profile, PREFIXES[i], 3) == 0) {
      stage = ShaderStageKind(i);
      return true;
    }
  }
  return false;
}

// The first binding of each per-stage range; compute runs alone and uses the first range.
u32 stage_range(ShaderStageKind stage) { return stage == ShaderStageKind::COMPUTE ? 0 : u32(stage); }

void set_text(String& s, const std::string& text) {
  s.resize(u32(text.size()));
  memcpy(s.data(), text.data(), text.size());
}

struct Failure {
  std::string message;
};

// "TEXCOORD12" -> "TEXCOORD", 12; upper case, as semantics compare without case.
void split_semantic(const std::string& semantic, std::string& name, u32& index) {
  size_t digits = semantic.size();
  while (digits > 0 && isdigit(u8(semantic[digits - 1])))
    --digits;
  name = semantic.substr(0, digits);
  for (char& c : name)
    c = char(toupper(u8(c)));
  index = 0;
  const char* end = semantic.data() + semantic.size();
  if (digits < semantic.size() && std::from_chars(semantic.data() + digits, end, index).ec != std::errc())
    throw Failure{"semantic '" + semantic + "' has an index out of range"};
}

// Names declared with a buffer type that has no slot in the per-instance data (byte-address,
// append and consume buffers). SPIR-V cannot tell a byte-address buffer from a structured buffer
// of uint, so the source's declarations decide.
std::unordered_set<std::string> buffers_without_slot(const char* code, u32 length) {
  static const char* const TYPES[] = {"ByteAddressBuffer", "RWByteAddressBuffer", "AppendStructuredBuffer",
                                      "ConsumeStructuredBuffer"};
  std::unordered_set<std::string> names;
  const std::string text(code, length);
  auto is_word = [](char c) { return isalnum(u8(c)) || c == '_'; };
  for (const char* type : TYPES) {
    const size_t n = strlen(type);
    for (size_t at = text.find(type); at != std::string::npos; at = text.find(type, at + n)) {
      if ((at > 0 && is_word(text[at - 1])) || (at + n < text.size() && is_word(text[at + n])))
        continue;
      size_t p = at + n;
      while (p < text.size() && isspace(u8(text[p])))
        ++p;
      if (p < text.size() && text[p] == '<') {
        int depth = 0;
        for (; p < text.size(); ++p) {
          depth += text[p] == '<' ? 1 : text[p] == '>' ? -1 : 0;
          if (depth == 0)
            break;
        }
        ++p;
      }
      while (p < text.size() && isspace(u8(text[p])))
        ++p;
      size_t e = p;
      while (e < text.size() && is_word(text[e]))
        ++e;
      if (e > p)
        names.insert(text.substr(p, e - p));
    }
  }
  return names;
}

// Gives access to the types, so a write-only image can drop its format.
class Translator : public spirv_cross::CompilerGLSL {
public:
  explicit Translator(std::vector<uint32_t> spirv) : CompilerGLSL(std::move(spirv)) {}
  spirv_cross::SPIRType& mutable_type(uint32_t id) { return get<spirv_cross::SPIRType>(id); }
};

// Lays a constant buffer's members out by std140, the layout GL reads uniform blocks with, so
// that the GLSL declares plain std140 blocks and the reflection reports where GL reads each value.
class Std140 {
public:
  explicit Std140(Translator& t) : _t(t) {}

  // Sets the Offset (and array and matrix strides) of every member; returns the padded size.
  u32 layout_struct(uint32_t type_id) {
    const spirv_cross::SPIRType& type = _t.get_type(type_id);
    u32 offset = 0;
    for (u32 i = 0; i < type.member_types.size(); ++i) {
      const bool row_major = _t.has_member_decoration(type_id, i, spv::DecorationRowMajor);
      u32 align = 0, matrix_stride = 0;
      const u32 size = measure(type.member_types[i], row_major, align, matrix_stride);
      offset = round_up(offset, align);
      _t.set_member_decoration(type_id, i, spv::DecorationOffset, offset);
      if (matrix_stride != 0)
        _t.set_member_decoration(type_id, i, spv::DecorationMatrixStride, matrix_stride);
      offset += size;
    }
    return round_up(offset, 16);
  }

  static u32 round_up(u32 v, u32 a) { return (v + a - 1) / a * a; }

private:
  u32 measure(uint32_t type_id, bool row_major, u32& align, u32& matrix_stride) {
    const spirv_cross::SPIRType& type = _t.get_type(type_id);
    if (!type.array.empty()) {
      u32 element_align = 0;
      const u32 element = measure(type.parent_type, row_major, element_align, matrix_stride);
      align = round_up(element_align, 16);
      const u32 stride = round_up(element, align);
      _t.set_decoration(type_id, spv::DecorationArrayStride, stride);
      if (!type.array_size_literal.back() || type.array.back() == 0)
        throw Failure{"a constant buffer holds an array without a fixed size"};
      return stride * type.array.back();
    }
    if (type.basetype == spirv_cross::SPIRType::Struct) {
      align = 16;
      return layout_struct(type_id);
    }
    const u32 component = type.width / 8;
    if (type.columns > 1) {
      matrix_stride = 16;
      align = 16;
      return 16 * (row_major ? type.vecsize : type.columns);
    }
    align = component * (type.vecsize == 1 ? 1 : type.vecsize == 2 ? 2 : 4);
    return component * type.vecsize;
  }

  Translator& _t;
};

gpu::VariableClass variable_class(Translator& t, uint32_t struct_id, u32 member, const spirv_cross::SPIRType& type) {
  if (type.basetype == spirv_cross::SPIRType::Struct)
    return gpu::VariableClass::STRUCT;
  if (type.basetype == spirv_cross::SPIRType::Image || type.basetype == spirv_cross::SPIRType::SampledImage ||
      type.basetype == spirv_cross::SPIRType::Sampler)
    return gpu::VariableClass::OBJECT;
  if (type.columns > 1) {
    // The front end turns an HLSL matrix sideways, so its row-major SPIR-V layout is the HLSL
    // column-major one.
    return t.has_member_decoration(struct_id, member, spv::DecorationRowMajor) ? gpu::VariableClass::MATRIX_COLUMNS
                                                                              : gpu::VariableClass::MATRIX_ROWS;
  }
  return type.vecsize > 1 ? gpu::VariableClass::VECTOR : gpu::VariableClass::SCALAR;
}

u32 gl_image_format(spv::ImageFormat format) {
  switch (format) {
    case spv::ImageFormatRgba32f: return 0x8814;
    case spv::ImageFormatRgba16f: return 0x881A;
    case spv::ImageFormatR32f: return 0x822E;
    case spv::ImageFormatRg32f: return 0x8230;
    case spv::ImageFormatRg16f: return 0x822F;
    case spv::ImageFormatR16f: return 0x822D;
    case spv::ImageFormatRgba8: return 0x8058;
    case spv::ImageFormatRgba8Snorm: return 0x8F97;
    case spv::ImageFormatRgba32i: return 0x8D82;
    case spv::ImageFormatRgba32ui: return 0x8D70;
    case spv::ImageFormatRg32i: return 0x823B;
    case spv::ImageFormatRg32ui: return 0x823C;
    case spv::ImageFormatR32i: return 0x8235;
    case spv::ImageFormatR32ui: return 0x8236;
    case spv::ImageFormatRgba16i: return 0x8D88;
    case spv::ImageFormatRgba16ui: return 0x8D76;
    case spv::ImageFormatRgba8i: return 0x8D8E;
    case spv::ImageFormatRgba8ui: return 0x8D7C;
    default: return 0;
  }
}

gpu::VertexBaseType base_type(const spirv_cross::SPIRType& type) {
  switch (type.basetype) {
    case spirv_cross::SPIRType::Int: return gpu::VertexBaseType::INT;
    case spirv_cross::SPIRType::UInt: return gpu::VertexBaseType::UINT;
    default: return gpu::VertexBaseType::FLOAT;
  }
}

// Tessellation and geometry stages see their per-vertex inputs (and the hull stage its outputs)
// as arrays over the vertices; the outer array is not part of the value's size.
bool arrayed_io(ShaderStageKind stage, bool input, bool per_patch) {
  if (per_patch)
    return false;
  switch (stage) {
    case ShaderStageKind::HULL: return true;
    case ShaderStageKind::DOMAIN:
    case ShaderStageKind::GEOMETRY: return input;
    default: return false;
  }
}

u32 location_count(const spirv_cross::SPIRType& type, bool arrayed) {
  u32 count = type.columns;
  for (u32 i = 0; i < type.array.size(); ++i) {
    // The outermost dimension is the last in SPIRV-Cross's list.
    if (arrayed && i + 1 == type.array.size())
      continue;
    count *= std::max<u32>(type.array[i], 1);
  }
  if (type.basetype == spirv_cross::SPIRType::Struct)
    throw Failure{"a structure passed between stages is not supported"};
  return count;
}

class StageTranslation {
public:
  StageTranslation(ShaderStageKind stage, const char* code, u32 length, Translator& t, gpu::StageBlob& blob)
      : _stage(stage), _code(code), _length(length), _t(t), _blob(blob), _range(stage_range(stage)) {}

  void run() {
    spirv_cross::CompilerGLSL::Options options;
    options.version = 450;
    options.es = false;
    options.vulkan_semantics = false;
    options.separate_shader_objects = true;
    // SV_InstanceID counts from 0 in every draw, whatever its first instance.
    options.vertex.support_nonzero_base_instance = false;
    _t.set_common_options(options);

    // A texture read with Load has no sampler: it pairs with a dummy one.
    _dummy_sampler = _t.build_dummy_sampler_for_combined_images();
    _t.build_combined_image_samplers();
    const auto active = _t.get_active_interface_variables();
    const spirv_cross::ShaderResources resources = _t.get_shader_resources(active);

    constant_buffers(resources);
    storage_buffers(resources);
    images(resources);
    samplers(resources);
    interface(resources);
    if (_stage == ShaderStageKind::COMPUTE) {
      for (u32 i = 0; i < 3; ++i)
        _blob.group_size[i] = _t.get_execution_mode_argument(spv::ExecutionModeLocalSize, i);
    }
    if (_stage == ShaderStageKind::HULL)
      tessellation_modes();
    sort_bound_resources();

    std::string glsl = _t.compile();
    image_access(glsl);
    set_text(_blob.glsl, glsl);
  }

private:
  void add_bound(const std::string& name, gpu::BoundResourceType type, u32 point, u32 count) {
    gpu::BoundResource& r = _blob.bound_resources.push_back(gpu::BoundResource(_blob.bound_resources.allocator()));
    set_text(r.name, name);
    r.type = type;
    r.bind_point = point;
    r.bind_count = count;
  }

  u32 binding(spirv_cross::ID id) const { return _t.get_decoration(id, spv::DecorationBinding); }

  static u32 array_count(const spirv_cross::SPIRType& type) {
    u32 n = 1;
    for (u32 a : type.array)
      n *= std::max<u32>(a, 1);
    return n;
  }

  void expect_class(spirv_cross::ID id, const std::string& name, RegisterClass expected) {
    if (register_class(binding(id)) != expected)
      throw Failure{"resource '" + name + "' is bound at a register of another class"};
  }

  // Every resource takes one binding of its class; an array would need a run of them, which the
  // binding tables do not describe.
  void single(spirv_cross::ID id, const std::string& name) {
    if (!_t.get_type_from_variable(id).array.empty())
      throw Failure{"resource '" + name + "' is an array, which is not supported"};
  }

  void constant_buffers(const spirv_cross::ShaderResources& resources) {
    Allocator& a = _blob.buffers.allocator();
    for (const spirv_cross::Resource& r : resources.uniform_buffers) {
      std::string name = _t.get_name(r.base_type_id);
      // The buffer of the global variables has always been reflected under this name.
      if (name == "$Global")
        name = "$Globals";
      expect_class(r.id, name, RegisterClass::CBUFFER);
      single(r.id, name);
      const u32 slot = register_index(binding(r.id));
      if (slot >= gpu::CONSTANT_BUFFER_SLOTS)
        throw Failure{"constant buffer '" + name + "' is at register b" + std::to_string(slot) + ", beyond the " +
                      std::to_string(gpu::CONSTANT_BUFFER_SLOTS) + " a stage can bind"};
      const u32 gl_binding = UNIFORM_BLOCKS_PER_STAGE * _range + slot;
      if (gl_binding >= UNIFORM_BLOCK_BINDINGS)
        throw Failure{"constant buffer '" + name + "' needs uniform block binding " + std::to_string(gl_binding)};
      _t.set_decoration(r.id, spv::DecorationBinding, gl_binding);

      Std140 std140(_t);
      const u32 size = std140.layout_struct(r.base_type_id);
      _blob.uniform_blocks.push_back({slot, gl_binding, size});
      add_bound(name, gpu::BoundResourceType::CONSTANT_BUFFER, slot, 1);

      std::unordered_set<u32> used;
      for (const spirv_cross::BufferRange& range : _t.get_active_buffer_ranges(r.id))
        used.insert(range.index);
      gpu::ReflectedBuffer& buffer = _blob.buffers.push_back(gpu::ReflectedBuffer(a));
      set_text(buffer.name, name);
      buffer.size = size;
      const spirv_cross::SPIRType& type = _t.get_type(r.base_type_id);
      for (u32 i = 0; i < type.member_types.size(); ++i) {
        const spirv_cross::SPIRType& member = _t.get_type(type.member_types[i]);
        gpu::BufferVariable& v = buffer.variables.push_back(gpu::BufferVariable(a));
        set_text(v.name, _t.get_member_name(r.base_type_id, i));
        v.offset = _t.get_member_decoration(r.base_type_id, i, spv::DecorationOffset);
        v.size = u32(_t.get_declared_struct_member_size(type, i));
        v.variable_class = variable_class(_t, r.base_type_id, i, member);
        // HLSL's rows and columns are SPIR-V's columns and components.
        v.rows = member.columns > 1 ? member.columns : 1;
        v.columns = member.vecsize;
        v.elements = member.array.empty() ? 0 : array_count(member);
        v.used = used.count(i) ? 1 : 0;
      }
    }
  }

  void storage_buffers(const spirv_cross::ShaderResources& resources) {
    const auto without_slot = buffers_without_slot(_code, _length);
    u32 index = 0;
    for (const spirv_cross::Resource& r : resources.storage_buffers) {
      std::string name = _t.get_name(r.id);
      if (name.empty())
        name = _t.get_name(r.base_type_id);
      // A counter comes as a buffer of its own, named after the buffer it counts for.
      const size_t at = name.find('@');
      if (at != std::string::npos || without_slot.count(name))
        throw Failure{"buffer '" + name.substr(0, at) +
                      "' is a byte-address, append, consume or counter buffer, which is not supported"};
      single(r.id, name);
      const RegisterClass cls = register_class(binding(r.id));
      const spirv_cross::SPIRType& type = _t.get_type(r.base_type_id);
      const bool structured = type.member_types.size() == 1 && _t.get_member_name(r.base_type_id, 0) == "@data" &&
                              !_t.get_type(type.member_types[0]).array.empty();
      if (!structured)
        throw Failure{"texture buffer '" + name + "' is not supported"};
      if (cls != RegisterClass::TEXTURE && cls != RegisterClass::UAV)
        throw Failure{"buffer '" + name + "' is bound at a register of another class"};
      if (index >= STORAGE_BLOCKS_PER_STAGE)
        throw Failure{"buffer '" + name + "' is beyond the " + std::to_string(STORAGE_BLOCKS_PER_STAGE) +
                      " storage blocks a stage can bind"};
      const u32 slot = register_index(binding(r.id));
      const u32 slots = cls == RegisterClass::UAV ? gpu::UAV_SLOTS : gpu::RESOURCE_SLOTS;
      if (slot >= slots)
        throw Failure{"buffer '" + name + "' is at register " + (cls == RegisterClass::UAV ? "u" : "t") +
                      std::to_string(slot) + ", beyond the " + std::to_string(slots) + " a stage can bind"};
      const u32 gl_binding = STORAGE_BLOCKS_PER_STAGE * _range + index++;
      _t.set_decoration(r.id, spv::DecorationBinding, gl_binding);
      const bool uav = cls == RegisterClass::UAV;
      _blob.storage_blocks.push_back({uav ? gpu::StorageSource::UNORDERED_ACCESS : gpu::StorageSource::RESOURCE, slot, gl_binding});
      add_bound(name, uav ? gpu::BoundResourceType::UAV_STRUCTURED : gpu::BoundResourceType::STRUCTURED, slot, 1);
    }
  }

  void images(const spirv_cross::ShaderResources& resources) {
    for (const spirv_cross::Resource& r : resources.storage_images) {
      const std::string name = _t.get_name(r.id);
      expect_class(r.id, name, RegisterClass::UAV);
      single(r.id, name);
      const u32 slot = register_index(binding(r.id));
      if (slot >= IMAGE_UNITS)
        throw Failure{"image '" + name + "' is at register u" + std::to_string(slot) + ", beyond the " +
                      std::to_string(IMAGE_UNITS) + " image units"};
      _t.set_decoration(r.id, spv::DecorationBinding, slot);
      // Access and format are settled once the GLSL is written (image_access).
      _images.push_back({r.id, name, gl_image_format(_t.get_type(r.type_id).image.format)});
      _blob.images.push_back({slot, slot, 0, gpu::ImageAccess::READ_WRITE});
      add_bound(name, gpu::BoundResourceType::UAV_TYPED, slot, 1);
    }
  }

  void samplers(const spirv_cross::ShaderResources& resources) {
    std::unordered_set<u32> combined_ids;
    for (const spirv_cross::CombinedImageSampler& c : _t.get_combined_image_samplers()) {
      combined_ids.insert(c.combined_id);
      const std::string texture = _t.get_name(c.image_id);
      expect_class(c.image_id, texture, RegisterClass::TEXTURE);
      std::string sampler;
      u32 s = gpu::STAGE_BLOB_NO_SAMPLER;
      if (c.sampler_id != _dummy_sampler) {
        sampler = _t.get_name(c.sampler_id);
        expect_class(c.sampler_id, sampler, RegisterClass::SAMPLER);
        s = register_index(binding(c.sampler_id));
      }
      add_unit(c.combined_id, texture, register_index(binding(c.image_id)), sampler, s);
    }
    // Samplers of the older syntax come combined: one name for register t and s of one number.
    for (const spirv_cross::Resource& r : resources.sampled_images) {
      if (combined_ids.count(r.id))
        continue;
      const std::string name = _t.get_name(r.id);
      const u32 b = binding(r.id);
      if (register_class(b) != RegisterClass::TEXTURE && register_class(b) != RegisterClass::SAMPLER)
        throw Failure{"sampler '" + name + "' is bound at a register of another class"};
      add_unit(r.id, name, register_index(b), name, register_index(b));
    }
  }

  // Gives a combined sampler the next texture unit of the stage; reflects its texture and its
  // sampler (unless it has none) once each.
  void add_unit(spirv_cross::ID combined, const std::string& texture, u32 t, const std::string& sampler, u32 s) {
    single(combined, texture);
    // The device binds a resource or a sampler past its stage's slots to nothing it can draw with.
    if (t >= gpu::RESOURCE_SLOTS)
      throw Failure{"texture '" + texture + "' is at register t" + std::to_string(t) + ", beyond the " +
                    std::to_string(gpu::RESOURCE_SLOTS) + " a stage can bind"};
    if (s != gpu::STAGE_BLOB_NO_SAMPLER && s >= gpu::SAMPLER_SLOTS)
      throw Failure{"sampler '" + sampler + "' is at register s" + std::to_string(s) + ", beyond the " +
                    std::to_string(gpu::SAMPLER_SLOTS) + " a stage can bind"};
    if (s != gpu::STAGE_BLOB_NO_SAMPLER && _samplers_seen.insert(s).second)
      add_bound(sampler, gpu::BoundResourceType::SAMPLER, s, 1);
    if (_textures_seen.insert(t).second)
      add_bound(texture, gpu::BoundResourceType::TEXTURE, t, 1);
    const u32 unit = _blob.samplers.size();
    if (unit >= TEXTURE_UNITS_PER_STAGE)
      throw Failure{"texture '" + texture + "' is beyond the " + std::to_string(TEXTURE_UNITS_PER_STAGE) +
                    " texture units a stage can bind"};
    const u32 gl_unit = TEXTURE_UNITS_PER_STAGE * _range + unit;
    _t.set_decoration(combined, spv::DecorationBinding, gl_unit);
    const bool comparison = _t.get_type_from_variable(combined).image.depth;
    _blob.samplers.push_back({gl_unit, t, s, comparison ? 1u : 0u});
  }

  std::string semantic_of(spirv_cross::ID id) const {
    return _t.get_decoration_string(id, spv::DecorationHlslSemanticGOOGLE);
  }

  void interface(const spirv_cross::ShaderResources& resources) {
    Allocator& a = _blob.varyings.allocator();
    for (bool input : {true, false}) {
      const auto& list = input ? resources.stage_inputs : resources.stage_outputs;
      for (const spirv_cross::Resource& r : list) {
        std::string semantic;
        u32 index = 0;
        split_semantic(semantic_of(r.id), semantic, index);
        const spirv_cross::SPIRType& type = _t.get_type(r.type_id);
        if (input && _stage == ShaderStageKind::VERTEX) {
          // A matrix or an array reads one attribute per row or element, each with the next
          // semantic index, as an input layout lists them.
          const u32 location = _t.get_decoration(r.id, spv::DecorationLocation);
          for (u32 k = 0; k < location_count(type, false); ++k) {
            gpu::VertexInput& v = _blob.vertex_inputs.push_back(gpu::VertexInput(a));
            set_text(v.semantic, semantic);
            v.semantic_index = index + k;
            v.location = location + k;
            v.base_type = base_type(type);
            v.components = type.vecsize;
          }
          continue;
        }
        if (!input && _stage == ShaderStageKind::PIXEL) {
          // COLORn and SV_TARGETn write render target n, whatever order they are declared in.
          if (semantic != "COLOR" && semantic != "SV_TARGET")
            throw Failure{"pixel output semantic '" + semantic_of(r.id) + "' is not a render target"};
          _t.set_decoration(r.id, spv::DecorationLocation, index);
          continue;
        }
        // The older syntax passes the position as POSITION: it travels between the stages as the
        // position itself, which the vertex stage must write when no tessellation follows.
        if (semantic == "POSITION" && index == 0 && !_t.has_decoration(r.id, spv::DecorationPatch) &&
            (input ? _stage != ShaderStageKind::VERTEX && _stage != ShaderStageKind::PIXEL
                   : _stage != ShaderStageKind::PIXEL)) {
          _t.unset_decoration(r.id, spv::DecorationLocation);
          _t.set_decoration(r.id, spv::DecorationBuiltIn, spv::BuiltInPosition);
          continue;
        }
        const bool per_patch = _t.has_decoration(r.id, spv::DecorationPatch);
        gpu::Varying& v = _blob.varyings.push_back(gpu::Varying(a));
        set_text(v.semantic, semantic);
        v.semantic_index = index;
        v.direction = input ? gpu::VaryingDirection::INPUT : gpu::VaryingDirection::OUTPUT;
        v.location = _t.get_decoration(r.id, spv::DecorationLocation);
        v.location_count = location_count(type, arrayed_io(_stage, input, per_patch));
        v.per_patch = per_patch ? 1 : 0;
        // A name made of the semantic, so the pass can find the declaration again.
        const std::string name = std::string(input ? "in_" : "out_") + semantic + std::to_string(index);
        _t.set_name(r.id, name);
        set_text(v.name, name);
      }
    }
  }

  void tessellation_modes() {
    const spirv_cross::Bitset& modes = _t.get_execution_mode_bitset();
    std::string layout;
    auto add = [&](const char* word) { layout += layout.empty() ? word : std::string(", ") + word; };
    if (modes.get(spv::ExecutionModeTriangles))
      add("triangles");
    else if (modes.get(spv::ExecutionModeQuads))
      add("quads");
    else if (modes.get(spv::ExecutionModeIsolines))
      add("isolines");
    if (modes.get(spv::ExecutionModeSpacingFractionalEven))
      add("fractional_even_spacing");
    else if (modes.get(spv::ExecutionModeSpacingFractionalOdd))
      add("fractional_odd_spacing");
    else
      add("equal_spacing");
    // The two tessellators order a triangle's corners in their domains the opposite ways: with
    // rows running down the target, GL's "ccw" turns the triangles the way Direct3D's
    // clockwise output does, which decides what the rasterizer culls.
    if (modes.get(spv::ExecutionModeVertexOrderCw))
      add("ccw");
    else if (modes.get(spv::ExecutionModeVertexOrderCcw))
      add("cw");
    if (modes.get(spv::ExecutionModePointMode))
      add("point_mode");
    set_text(_blob.tessellation, layout);
  }

  // Samplers, then textures and buffers read as resources, unordered-access views and constant
  // buffers, each by register.
  void sort_bound_resources() {
    auto rank = [](gpu::BoundResourceType t) {
      switch (t) {
        case gpu::BoundResourceType::SAMPLER: return 0;
        case gpu::BoundResourceType::TEXTURE:
        case gpu::BoundResourceType::STRUCTURED: return 1;
        case gpu::BoundResourceType::UAV_TYPED:
        case gpu::BoundResourceType::UAV_STRUCTURED: return 2;
        default: return 3;
      }
    };
    gpu::BoundResource* b = _blob.bound_resources.begin();
    // Few entries: an insertion sort that moves records by swapping their bytes.
    for (u32 i = 1; i < _blob.bound_resources.size(); ++i) {
      for (u32 j = i; j > 0; --j) {
        const auto key = [&](const gpu::BoundResource& r) { return std::make_pair(rank(r.type), r.bind_point); };
        if (!(key(b[j]) < key(b[j - 1])))
          break;
        swap_bytes(b[j], b[j - 1]);
      }
    }
  }

  // The GLSL writer marks an image readonly or writeonly by what the code does with it. A
  // write-only image loses its format, so that a view of any format can be written through it;
  // any other image keeps the format it declares, which GL needs to read it.
  void image_access(std::string& glsl) {
    for (u32 i = 0; i < _images.size(); ++i) {
      const std::string& name = _images[i].name;
      // The GLSL writer renames what GLSL reserves ("output", "input", "filter"); the binding
      // tables and the reflection keep the HLSL name, by which the engine binds.
      const size_t end = declaration(glsl, _t.get_name(_images[i].id), name);
      const size_t line = glsl.rfind('\n', end) + 1;
      const std::string text = glsl.substr(line, end - line);
      gpu::ImageBinding& image = _blob.images[i];
      image.access = text.find(" writeonly ") != std::string::npos  ? gpu::ImageAccess::WRITE_ONLY
                     : text.find(" readonly ") != std::string::npos ? gpu::ImageAccess::READ_ONLY
                                                                     : gpu::ImageAccess::READ_WRITE;
      if (image.access != gpu::ImageAccess::WRITE_ONLY) {
        image.format = _images[i].format;
        if (image.format == 0)
          throw Failure{"image '" + name + "' has a format GL cannot read"};
        continue;
      }
      const size_t open = line + 7;  // after "layout("
      const size_t close = glsl.find(')', open);
      if (glsl.compare(line, 7, "layout(") != 0 || close > end)
        throw Failure{"image '" + name + "' has no binding in the GLSL"};
      const std::string qualifiers = glsl.substr(open, close - open);
      std::string kept;
      for (size_t p = 0; p < qualifiers.size();) {
        size_t comma = qualifiers.find(", ", p);
        if (comma == std::string::npos)
          comma = qualifiers.size();
        const std::string q = qualifiers.substr(p, comma - p);
        if (q.find('=') != std::string::npos)
          kept += (kept.empty() ? "" : ", ") + q;
        p = comma + 2;
      }
      glsl.replace(open, close - open, kept);
    }
  }

  // The end of the declaration line of a uniform named `glsl_name`, the resource `name` of the HLSL.
  static size_t declaration(const std::string& glsl, const std::string& glsl_name, const std::string& name) {
    const std::string tail = " " + glsl_name + ";";
    for (size_t at = glsl.find(tail); at != std::string::npos; at = glsl.find(tail, at + 1)) {
      const size_t line = glsl.rfind('\n', at) + 1;
      if (glsl.find(" uniform ", line) < at)
        return at;
    }
    throw Failure{"resource '" + name + "' is not declared in the GLSL"};
  }

  struct PendingImage {
    spirv_cross::ID id;
    std::string name;
    u32 format;
  };

  ShaderStageKind _stage;
  const char* _code;
  u32 _length;
  Translator& _t;
  gpu::StageBlob& _blob;
  u32 _range;
  spirv_cross::VariableID _dummy_sampler;
  std::vector<PendingImage> _images;
  std::unordered_set<u32> _samplers_seen, _textures_seen;
};

// Brings the front end's SPIR-V into the form the translation reads: functions inlined into the
// entry point, copies of structures and opaque values forwarded to their uses, and the code and
// variables nothing uses removed (after folding, so that `x * 0` does not count as a use of x), so
// that only what the entry point reads is reflected as used. The further optimisations of
// glslang's own pass list (if-conversion, vector and insert elimination, repeated clean-ups) are
// left to the GL driver.
bool legalise(std::vector<uint32_t>& spirv) {
  spvtools::Optimizer optimizer(SPV_ENV_UNIVERSAL_1_0);
  optimizer.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
  optimizer.RegisterPass(spvtools::CreateWrapOpKillPass())
      .RegisterPass(spvtools::CreateMergeReturnPass())
      .RegisterPass(spvtools::CreateInlineExhaustivePass())
      .RegisterPass(spvtools::CreateEliminateDeadFunctionsPass())
      .RegisterPass(spvtools::CreatePrivateToLocalPass())
      .RegisterPass(spvtools::CreateScalarReplacementPass())
      .RegisterPass(spvtools::CreateLocalSingleBlockLoadStoreElimPass())
      .RegisterPass(spvtools::CreateLocalSingleStoreElimPass())
      .RegisterPass(spvtools::CreateLocalMultiStoreElimPass())
      .RegisterPass(spvtools::CreateSimplificationPass())
      .RegisterPass(spvtools::CreateDeadBranchElimPass())
      .RegisterPass(spvtools::CreateAggressiveDCEPass())
      .RegisterPass(spvtools::CreateInterpolateFixupPass());
  spvtools::OptimizerOptions options;
  options.set_run_validator(false);
  std::vector<uint32_t> out;
  if (!optimizer.Run(spirv.data(), spirv.size(), &out, options))
    return false;
  spirv.swap(out);
  return true;
}

std::string error_line(const char* source_name, const std::string& what) {
  return std::string("ERROR: ") + source_name + ": " + what + "\n";
}

}  // namespace

bool check_glsl(const char* glsl, ShaderStageKind stage, String& messages) {
  init_glslang();
  const EShLanguage language = EShLanguage(stage);
  glslang::TShader shader(language);
  shader.setStrings(&glsl, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientOpenGL, 450);
  shader.setEnvClient(glslang::EShClientOpenGL, glslang::EShTargetOpenGL_450);
  shader.setEnvTarget(glslang::EShTargetNone, glslang::EShTargetLanguageVersion(0));
  // The limits the binding ranges need: every stage's texture units are distinct bindings.
  TBuiltInResource limits = *GetDefaultResources();
  limits.maxCombinedTextureImageUnits = TEXTURE_UNITS_PER_STAGE * u32(ShaderStageKind::COMPUTE);
  limits.maxCombinedImageUniforms = IMAGE_UNITS;
  limits.maxImageUnits = IMAGE_UNITS;
  const bool ok = shader.parse(&limits, 450, true, EShMsgDefault);
  set_text(messages, ok ? std::string() : shader.getInfoLog());
  return ok;
}

bool compile_hlsl(const char* code, u32 length, const char* source_name, const Macro* macros, const char* entry,
                  const char* profile, u32 flags, Vector<u8>& blob, String& messages) {
  init_glslang();
  ShaderStageKind stage;
  if (!stage_of_profile(profile, stage)) {
    set_text(messages, error_line(source_name, std::string("unknown profile '") + profile + "'"));
    return false;
  }
  std::string preamble;
  for (const Macro* m = macros; m && m->name; ++m)
    preamble += std::string("#define ") + m->name + " " + (m->value ? m->value : "") + "\n";

  const EShLanguage language = EShLanguage(stage);
  glslang::TShader shader(language);
  const char* text = code;
  const int text_length = int(length);
  shader.setStringsWithLengthsAndNames(&text, &text_length, &source_name, 1);
  shader.setPreamble(preamble.c_str());
  shader.setEntryPoint(entry);
  shader.setEnvInput(glslang::EShSourceHlsl, language, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  // Keeps each input's and output's semantic on it.
  shader.setEnvTargetHlslFunctionality1();
  shader.setHlslIoMapping(true);
  shader.setAutoMapBindings(true);
  shader.setAutoMapLocations(true);
  shader.setShiftBinding(glslang::EResTexture, TEXTURE_BASE);
  shader.setShiftBinding(glslang::EResSampler, SAMPLER_BASE);
  shader.setShiftBinding(glslang::EResUbo, CBUFFER_BASE);
  shader.setShiftBinding(glslang::EResUav, UAV_BASE);
  shader.setShiftBinding(glslang::EResImage, UAV_BASE);
  shader.setShiftBinding(glslang::EResSsbo, UAV_BASE);
  u32 message_flags = EShMsgReadHlsl | EShMsgSpvRules | EShMsgVulkanRules | EShMsgSuppressWarnings;
  if (flags & COMPILE_BACKWARDS_COMPATIBILITY)
    message_flags |= EShMsgHlslDX9Compatible;
  const EShMessages message_set = EShMessages(message_flags);

  // Nothing may be included: the default includer refuses every include directive.
  if (!shader.parse(GetDefaultResources(), 100, false, message_set)) {
    set_text(messages, shader.getInfoLog());
    return false;
  }
  std::vector<uint32_t> spirv;
  {
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(message_set) || !program.mapIO()) {
      set_text(messages, program.getInfoLog());
      return false;
    }
    glslang::SpvOptions options;
    options.disableOptimizer = true;  // legalised below, with the passes the translation needs
    options.validate = false;
    spv::SpvBuildLogger logger;
    glslang::GlslangToSpv(*program.getIntermediate(language), spirv, &logger, &options);
    if (spirv.empty()) {
      set_text(messages, error_line(source_name, "no code generated: " + logger.getAllMessages()));
      return false;
    }
    if (!legalise(spirv)) {
      set_text(messages, error_line(source_name, "the generated code could not be legalised"));
      return false;
    }
  }

  gpu::StageBlob out(blob.allocator());
  out.stage = stage;
  try {
    Translator translator(std::move(spirv));
    StageTranslation(stage, code, length, translator, out).run();
  } catch (const Failure& f) {
    set_text(messages, error_line(source_name, f.message));
    return false;
  } catch (const spirv_cross::CompilerError& e) {
    set_text(messages, error_line(source_name, e.what()));
    return false;
  }
#if !defined(NDEBUG) || defined(TUNDRA_SANITIZED)
  // Debug and sanitizer builds also hand the GLSL to the GLSL front end, so that a translation the
  // GL driver would refuse fails here, naming the source, rather than at the first draw. Release
  // builds leave that to the driver, which logs the stage that does not compile.
  String check_messages(blob.allocator());
  if (!check_glsl(out.glsl.c_str(), stage, check_messages)) {
    set_text(messages, error_line(source_name, std::string("the GLSL does not compile:\n") + check_messages.c_str()));
    return false;
  }
#endif
  blob.clear();
  gpu::write_stage_blob(out, blob);
  messages.clear();
  return true;
}

namespace {

// Sets the location of the declaration of `name` in GLSL text.
bool relocate(std::string& glsl, const std::string& name, u32 location) {
  static const std::string PREFIX = "layout(location = ";
  for (size_t line = 0; line < glsl.size();) {
    size_t end = glsl.find('\n', line);
    if (end == std::string::npos)
      end = glsl.size();
    if (glsl.compare(line, PREFIX.size(), PREFIX) == 0) {
      const std::string text = glsl.substr(line, end - line);
      if (text.find(" " + name + ";") != std::string::npos || text.find(" " + name + "[") != std::string::npos) {
        const size_t number = line + PREFIX.size();
        const size_t close = glsl.find(')', number);
        glsl.replace(number, close - number, std::to_string(location));
        return true;
      }
    }
    line = end + 1;
  }
  return false;
}

// Replaces the domain stage's input layout ("layout(triangles) in;") with the hull stage's modes.
void set_tessellation_layout(std::string& glsl, const char* modes) {
  const std::string line = std::string("layout(") + modes + ") in;\n";
  size_t at = glsl.find(") in;\n");
  while (at != std::string::npos) {
    const size_t start = glsl.rfind('\n', at) + 1;
    if (glsl.compare(start, 7, "layout(") == 0 && glsl.find(' ', start) > at) {
      glsl.replace(start, at + 6 - start, line);
      return;
    }
    at = glsl.find(") in;\n", at + 1);
  }
  const size_t version_end = glsl.find('\n') + 1;
  glsl.insert(version_end, line);
}

bool same_semantic(const gpu::Varying& a, const gpu::Varying& b) {
  return a.semantic_index == b.semantic_index && a.per_patch == b.per_patch && a.semantic == b.semantic;
}

}  // namespace

bool link_pass_stages(Vector<u8>* const* stages, String& messages) {
  constexpr u32 RASTER_STAGES = u32(ShaderStageKind::COMPUTE);
  gpu::StageBlob* blobs[RASTER_STAGES] = {};
  bool ok = true;
  for (u32 i = 0; i < RASTER_STAGES && ok; ++i) {
    if (stages[i] == nullptr || stages[i]->empty())
      continue;
    blobs[i] = stages[i]->allocator().make_new<gpu::StageBlob>(stages[i]->allocator());
    ok = reflect(stages[i]->data(), stages[i]->size(), gpu::stage_kind_name(ShaderStageKind(i)), *blobs[i]);
  }
  messages.clear();
  gpu::StageBlob* previous = nullptr;
  for (u32 i = 0; i < RASTER_STAGES && ok; ++i) {
    gpu::StageBlob* blob = blobs[i];
    if (blob == nullptr)
      continue;
    std::string glsl = blob->glsl.c_str();
    bool changed = false;
    if (previous != nullptr) {
      u32 free_location = 0;
      for (const gpu::Varying& out : previous->varyings) {
        if (out.direction == gpu::VaryingDirection::OUTPUT)
          free_location = std::max(free_location, out.location + out.location_count);
      }
      for (gpu::Varying& in : blob->varyings) {
        if (in.direction != gpu::VaryingDirection::INPUT)
          continue;
        u32 location = ~0u;
        for (const gpu::Varying& out : previous->varyings) {
          if (out.direction == gpu::VaryingDirection::OUTPUT && same_semantic(in, out))
            location = out.location;
        }
        // An input no earlier stage writes gets a location of its own, which nothing writes.
        if (location == ~0u) {
          location = free_location;
          free_location += in.location_count;
        }
        if (location != in.location) {
          relocate(glsl, in.name.c_str(), location);
          in.location = location;
          changed = true;
        }
      }
    }
    const u32 hull = u32(ShaderStageKind::HULL);
    if (i == u32(ShaderStageKind::DOMAIN) && blobs[hull] != nullptr && !blobs[hull]->tessellation.empty()) {
      set_tessellation_layout(glsl, blobs[hull]->tessellation.c_str());
      changed = true;
    }
    if (changed) {
      set_text(blob->glsl, glsl);
      stages[i]->clear();
      gpu::write_stage_blob(*blob, *stages[i]);
    }
    previous = blob;
  }
  for (u32 i = 0; i < RASTER_STAGES; ++i) {
    if (blobs[i] != nullptr)
      stages[i]->allocator().make_delete(blobs[i]);
  }
  return ok;
}

bool reflect(const u8* blob, u32 size, const char* stage_name, gpu::StageBlob& out) {
  return gpu::read_stage_blob(blob, size, stage_name, out);
}

}  // namespace tundra::hlsl
