/*
 * Translates state keywords and HLSL into the numbers, bytecode and binding tables of a runtime
 * library. During the compile, convert_value reads state text with the tables the constructor
 * fills, and compile builds one stage at a time and lists the names it uses. Afterwards
 * convert_library links the stages of each pass, reflects the linked bytecode and lays out each
 * shader's instance data. Resources and buffer layouts are shared by all passes of a shader, while
 * states and bytecode are kept per pass. Reflection must follow linking, and the layout must
 * follow the last pass.
 */
#include "application/rendering/shader_compiler/platform_d3d11.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "foundation/memory/temp_allocator.h"
#include "platform/shader_compiler/hlsl_compiler.h"

namespace tundra::shader_compiler {

namespace {

// One word of the state language and the number stored for it. Whether the number is a key or a
// value depends on the table it stands in.
struct Keyword {
  const char* word;
  u32 number;
};

// Per-target words without a digit mean target 0: src_blend and src_blend0 are both 38. The steps
// of eight between them leave room for targets 1 to 7, so src_blend7 is 45 and dest_blend starts
// at 46.
const Keyword RENDER_STATE_KEYS[] = {
    {"fill_mode", 0},
    {"cull_mode", 1},
    {"front_counter_clock_wise", 2},
    {"depth_bias", 3},
    {"depth_bias_clamp", 4},
    {"slope_scale_depth_bias", 5},
    {"depth_clip_enable", 6},
    {"scissor_test_enable", 7},
    {"multisample_antialias", 8},
    {"antialiased_line_enable", 9},
    {"z_enable", 10},
    {"z_write_enable", 11},
    {"z_func", 12},
    {"stencil_enable", 13},
    {"stencil_mask", 14},
    {"stencil_write_mask", 15},
    {"stencil_fail", 16},
    {"stencil_z_fail", 17},
    {"stencil_pass", 18},
    {"stencil_func", 19},
    {"stencil_fail_back_side", 20},
    {"stencil_z_fail_back_side", 21},
    {"stencil_pass_back_side", 22},
    {"stencil_func_back_side", 23},
    {"stencil_ref", 24},
    {"nv_dbt_enable", 25},
    {"nv_dbt_min", 26},
    {"nv_dbt_max", 27},
    {"alpha_to_coverage_enable", 28},
    {"independent_blend_enable", 29},
    {"blend_enable", 30},
    {"src_blend", 38},
    {"dest_blend", 46},
    {"blend_op", 54},
    {"separate_alpha_blend_enable", 62},
    {"src_blend_alpha", 70},
    {"dest_blend_alpha", 78},
    {"blend_op_alpha", 86},
    {"write_mask", 94},
    {"sample_mask", 102},
};

// Base words of the per-render-target keys: the word followed by the target number 0 to 7 is the
// key base + target.
const Keyword RENDER_TARGET_KEYS[] = {
    {"blend_enable", 30},     {"src_blend", 38},        {"dest_blend", 46},
    {"blend_op", 54},         {"separate_alpha_blend_enable", 62},
    {"src_blend_alpha", 70},  {"dest_blend_alpha", 78}, {"blend_op_alpha", 86},
    {"write_mask", 94},       {"srgb", 103},
};
// Tied to the spacing of the key numbers: a ninth target would make src_blend8 equal to 46, the
// number of dest_blend0.
constexpr u32 RENDER_TARGETS = 8;

// Used for both depth or stencil tests and comparison samplers, so the constructor adds it to both
// value tables.
const Keyword COMPARISONS[] = {
    {"never", 1},   {"less", 2},      {"equal", 3},         {"less_equal", 4},
    {"greater", 5}, {"not_equal", 6}, {"greater_equal", 7}, {"always", 8},
};
const Keyword BOOLEANS[] = {{"true", 1}, {"false", 0}};

// The colour words at the end are single bits meant to be combined: "red|green" gives 1 | 2 = 3,
// and "all" is the four together, 15. The other words are plain enumeration values that stand
// alone.
const Keyword RENDER_STATE_VALUES[] = {
    {"fill_wireframe", 2},
    {"fill_solid", 3},
    {"cull_none", 1},
    {"cull_ccw", 2},
    {"cull_cw", 3},
    {"stencil_op_keep", 1},
    {"stencil_op_zero", 2},
    {"stencil_op_replace", 3},
    {"stencil_op_incr_sat", 4},
    {"stencil_op_decr_sat", 5},
    {"stencil_op_invert", 6},
    {"stencil_op_incr", 7},
    {"stencil_op_decr", 8},
    {"blend_zero", 1},
    {"blend_one", 2},
    {"blend_src_color", 3},
    {"blend_inv_src_color", 4},
    {"blend_src_alpha", 5},
    {"blend_inv_src_alpha", 6},
    {"blend_dest_alpha", 7},
    {"blend_inv_dest_alpha", 8},
    {"blend_dest_color", 9},
    {"blend_inv_dest_color", 10},
    {"blend_src_alpha_sat", 11},
    {"blend_blend_factor", 14},
    {"blend_inv_blend_factor", 15},
    {"blend_src_1color", 16},
    {"blend_inv_src_1color", 17},
    {"blend_src1_alpha", 18},
    {"blend_inv_src1_alpha", 19},
    {"blend_op_add", 1},
    {"blend_op_sub", 2},
    {"blend_op_rev_sub", 3},
    {"blend_op_min", 4},
    {"blend_op_max", 5},
    {"all", 15},
    {"red", 1},
    {"green", 2},
    {"blue", 4},
    {"alpha", 8},
};

// The numbering starts again at 0, so a key number means something only together with its set: 1
// is address_u here but cull_mode among the render states.
const Keyword SAMPLER_STATE_KEYS[] = {
    {"filter", 0},         {"address_u", 1},       {"address_v", 2},       {"address_w", 3},
    {"mip_lod_bias", 4},   {"max_anisotropy", 5},  {"comparison_func", 6}, {"border_color0", 7},
    {"border_color1", 8},  {"border_color2", 9},   {"border_color3", 10},  {"min_lod", 11},
    {"max_lod", 12},       {"srgb", 13},
};

// The filter numbers are sums of bits: linear mip adds 1, linear mag 4, linear min 16 and
// comparison 128. So min_mag_mip_linear is 16 + 4 + 1 = 21 and its comparison form 149.
const Keyword SAMPLER_STATE_VALUES[] = {
    {"min_mag_mip_point", 0},
    {"min_mag_point_mip_linear", 1},
    {"min_point_mag_linear_mip_point", 4},
    {"min_point_mag_mip_linear", 5},
    {"min_linear_mag_mip_point", 16},
    {"min_linear_mag_point_mip_linear", 17},
    {"min_mag_linear_mip_point", 20},
    {"min_mag_mip_linear", 21},
    {"anisotropic", 85},
    {"comparison_min_mag_mip_point", 128},
    {"comparison_min_mag_point_mip_linear", 129},
    {"comparison_min_point_mag_linear_mip_point", 132},
    {"comparison_min_point_mag_mip_linear", 133},
    {"comparison_min_linear_mag_mip_point", 144},
    {"comparison_min_linear_mag_point_mip_linear", 145},
    {"comparison_min_mag_linear_mip_point", 148},
    {"comparison_min_mag_mip_linear", 149},
    {"comparison_anisotropic", 213},
    {"address_wrap", 1},
    {"address_mirror", 2},
    {"address_clamp", 3},
    {"address_border", 4},
    {"address_mirror_once", 5},
};

// The array's length is deduced from the argument, so a table can grow without a count to update.
// The strings are made with the map's own allocator.
template <size_t N> void insert_all(Map<String, u32>& map, const Keyword (&keywords)[N]) {
  for (const Keyword& k : keywords)
    map.insert(String(map.allocator(), k.word))->value = k.number;
}

struct StageInfo {
  const char* entry;
  const char* profile;
};
// Indexed by the compiler's stage number, so the order must match the entry names that
// library_compiler.cpp searches the code for. Hull and domain shaders exist only from shader model
// 5 on, while the vertex, geometry and pixel profiles stay at 4.0.
const StageInfo STAGES[COMPILER_STAGE_COUNT] = {
    {"vs_main", "vs_4_0"}, {"hs_main", "hs_5_0"}, {"ds_main", "ds_5_0"},
    {"gs_main", "gs_4_0"}, {"ps_main", "ps_4_0"}, {"cs_main", "cs_5_0"},
};

// The runtime stage slot of each compiler stage: hull and domain trade places.
constexpr u32 RUNTIME_SLOT[COMPILER_STAGE_COUNT] = {STAGE_SLOT_VERTEX, STAGE_SLOT_HULL,     STAGE_SLOT_DOMAIN,
                                                    STAGE_SLOT_GEOMETRY, STAGE_SLOT_PIXEL, STAGE_SLOT_COMPUTE};

// The id of a name, registered with the compile run's string repository. The record keeps no
// pointer to the text, which is gone once the compile moves on.
IdString32 registered_id(const String& text) {
  // Id 0 stands for no name, as for a pass whose layer is empty.
  if (text.empty())
    return IdString32(0u);
  return IdString32(IdString32(text).id());
}

// Searches n bytes that need not be terminated; strstr would run on into the parts after a '|'.
// Writing the bound as i + m <= n avoids an unsigned underflow when the word is longer than the
// text.
bool contains(const char* p, u32 n, const char* what) {
  const u32 m = u32(strlen(what));
  for (u32 i = 0; i + m <= n; ++i) {
    if (memcmp(p + i, what, m) == 0)
      return true;
  }
  return false;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A hexadecimal number, whole: "0x" (or "0X") and at least one hex digit, nothing else, at most
// 32 bits.
bool parse_hex(const char* p, u32 n, u32& out) {
  if (n < 3 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X'))
    return false;
  for (u32 i = 2; i < n; ++i) {
    if (!is_hex_digit(p[i]))
      return false;
  }
  // from_chars does not accept the "0x" itself, so reading starts after it. "0xff" gives 255,
  // while "0x100000000" needs 33 bits and fails as out of range.
  const auto r = std::from_chars(p + 2, p + n, out, 16);
  return r.ec == std::errc() && r.ptr == p + n;
}

// A decimal float, whole, read the same in every locale.
bool parse_float(const char* p, u32 n, u32& bits) {
  // from_chars takes a minus sign but no plus, so a leading plus is skipped here.
  if (n > 0 && p[0] == '+') {
    ++p;
    --n;
  }
  float f = 0;
  const auto r = std::from_chars(p, p + n, f);
  // The number must use up the whole part: "1.5f" is refused because the f is left over, and an
  // empty part because it has no digits.
  if (r.ec != std::errc() || r.ptr != p + n)
    return false;
  // The float's bit pattern is what gets stored, so "1" becomes 0x3f800000. An integer value has
  // to be written in hexadecimal.
  memcpy(&bits, &f, sizeof bits);
  return true;
}

}  // namespace

PlatformD3D11::PlatformD3D11(Allocator& a) : _allocator(a), _keyword_tables(a), _messages(a) {
  KeywordTables& t = _keyword_tables;
  insert_all(t.render_state_keys, RENDER_STATE_KEYS);
  // Adds the numbered forms, such as src_blend3 with 38 + 3 = 41. srgb exists only in this form,
  // from srgb0 at 103 to srgb7 at 110.
  for (u32 n = 0; n < RENDER_TARGETS; ++n) {
    for (const Keyword& k : RENDER_TARGET_KEYS) {
      char word[64];
      snprintf(word, sizeof word, "%s%u", k.word, n);
      t.render_state_keys.insert(String(a, word))->value = k.number + n;
    }
  }
  // Keywords of all kinds share one value table per set, so a value is looked up without regard to
  // the key it is given for.
  insert_all(t.render_state_values, RENDER_STATE_VALUES);
  insert_all(t.render_state_values, BOOLEANS);
  insert_all(t.render_state_values, COMPARISONS);
  insert_all(t.sampler_state_keys, SAMPLER_STATE_KEYS);
  insert_all(t.sampler_state_values, SAMPLER_STATE_VALUES);
  insert_all(t.sampler_state_values, COMPARISONS);
  insert_all(t.sampler_state_values, BOOLEANS);
}

// Splits the value at '|' and combines the parts with a bitwise or: "red|blue" gives 1 | 4 = 5.
// One part that cannot be read fails the whole value, and out may then be partly written, so it
// must be used only after a true result.
bool PlatformD3D11::convert_value(const KeywordTables& tables, RenderState& out, u32 set, const String& key,
                                  const String& value) {
  const Map<String, u32>& keys = set == 0 ? tables.render_state_keys : tables.sampler_state_keys;
  const Map<String, u32>& values = set == 0 ? tables.render_state_values : tables.sampler_state_values;
  const auto k = keys.find(key);
  if (k == keys.end()) {
    printf("Failed looking up key: %s", key.c_str());
    return false;
  }
  out.key = k->value;
  out.value.kind = RenderStateValue::LITERAL;
  out.value.value = 0;

  // Parts are keywords and numbers: short enough to look up from the stack. A longer one is no
  // keyword and goes to the number readers as it stands.
  char word[64];
  const char* text = value.c_str();
  // Has no end condition of its own: it leaves at the part without a following bar, or at the
  // first failure. An empty value is still one part, and is refused by the float reader.
  for (const char* start = text;;) {
    const char* bar = strchr(start, '|');
    const u32 n = u32(bar ? bar - start : strlen(start));
    // Strictly less, so that the terminator fits: up to 63 characters are looked up.
    const bool short_part = n < sizeof word;
    if (short_part) {
      memcpy(word, start, n);
      word[n] = 0;
    }
    const String part(short_part ? word : "");
    const auto v = short_part ? values.find(part) : values.end();
    u32 number = 0;
    if (v != values.end()) {
      out.value.value |= v->value;
    } else if (contains(start, n, "ref_")) {
      TempAllocator ta;
      out.value.kind = RenderStateValue::REFERENCE;
      // The id is made from the whole part, with "ref_" included, so whatever supplies the value
      // must use the same full name. The kind stays a reference even if further parts follow.
      out.value.reference = registered_id(String(ta, start, n));
    } else if (memchr(start, 'x', n) != nullptr) {
      if (!parse_hex(start, n, number)) {
        printf("Failed converting value: %s to hex.\n", text);
        fflush(stdout);
        return false;
      }
      out.value.value |= number;
    } else {
      if (!parse_float(start, n, number)) {
        printf("Failed converting value: %s to float.\n", text);
        fflush(stdout);
        return false;
      }
      out.value.value |= number;
    }
    if (bar == nullptr)
      return true;
    start = bar + 1;
  }
}

// Compiles one stage and then reflects it for its names. On failure the reason is in _messages,
// which the caller reads through messages(), and exports is left unchanged.
bool PlatformD3D11::compile(u32 stage, Vector<u8>& bytecode, const String& code, const Vector<Define>& defines,
                            Vector<Export>& exports) {
  XASSERT(stage < COMPILER_STAGE_COUNT);
  TempAllocator ta;
  Vector<hlsl::Macro> macros(ta);
  for (const Define& d : defines)
    macros.push_back({d.name.c_str(), d.value.c_str()});
  // The compiler finds the end of the macro list by an entry with null pointers. The other entries
  // point into defines, which must stay unchanged during the call.
  macros.push_back({nullptr, nullptr});

  // The code names its source files and lines itself (line directives), which the messages
  // then name.
  if (!hlsl::compile_hlsl(code.c_str(), code.size(), "hlsl", macros.data(), STAGES[stage].entry,
                          STAGES[stage].profile, hlsl::COMPILE_BACKWARDS_COMPATIBILITY, bytecode, _messages))
    return false;

  gpu::StageBlob blob(ta);
  // The cast relies on the compiler's stage numbers being those of gpu::ShaderStageKind.
  hlsl::reflect(bytecode.data(), bytecode.size(), gpu::stage_kind_name(gpu::ShaderStageKind(stage)), blob);
  Allocator& ea = exports.allocator();
  // The reflected names live in temporary memory, so each one is copied with the allocator of
  // exports.
  auto add = [&](const String& name, i32 value) {
    Export& e = exports.push_back(Export(ea));
    e.name = String(ea, name.c_str());
    e.value = value;
  };
  for (const gpu::BoundResource& r : blob.bound_resources) {
    if (r.type == gpu::BoundResourceType::CONSTANT_BUFFER || r.type == gpu::BoundResourceType::TEXTURE_BUFFER) {
      // A binding and the description of its contents are separate records, matched by name.
      for (const gpu::ReflectedBuffer& b : blob.buffers) {
        if (b.name != r.name)
          continue;
        for (const gpu::BufferVariable& v : b.variables) {
          // Variables that the stage declares but does not use are left out, so an annotation on
          // them is not picked up from this stage. The value -1 tells them from semantics.
          if (v.used)
            add(v.name, -1);
        }
      }
    } else if (r.type == gpu::BoundResourceType::TEXTURE) {
      add(r.name, -1);
    }
  }
  // Only the vertex stage's inputs come from vertex data; those of later stages are filled by the
  // stage before. The index is exported as the value: TEXCOORD1 gives the name TEXCOORD and 1.
  if (stage == 0) {
    for (const gpu::VertexInput& in : blob.vertex_inputs)
      add(in.semantic, i32(in.semantic_index));
  }
  return true;
}

namespace {

// The array form of a type lies 4 above its plain form, which the SHADER_VARIABLE_ constants must
// keep to. An array of one element counts as an array; elements is 0 only for a plain variable.
u32 variable_type(const gpu::BufferVariable& v) {
  const u32 array = v.elements != 0 ? 4 : 0;
  switch (v.variable_class) {
    case gpu::VariableClass::SCALAR: return SHADER_VARIABLE_SCALAR + array;
    case gpu::VariableClass::VECTOR:
      if (v.columns == 2)
        return SHADER_VARIABLE_VECTOR2 + array;
      if (v.columns == 3)
        return SHADER_VARIABLE_VECTOR3 + array;
      // Vectors of one or four columns end up here, as arrays too, so their type does not show
      // whether they are arrays. The elements field still does.
      return SHADER_VARIABLE_OTHER;
    case gpu::VariableClass::MATRIX_ROWS:
    case gpu::VariableClass::MATRIX_COLUMNS: return SHADER_VARIABLE_MATRIX + array;
    default: return SHADER_VARIABLE_OTHER;
  }
}

// The name decides for buffers: one that begins with "global_" is classed as global, any other as
// the shader's own. Samplers do not reach this, since reflect_stage handles them first.
u32 resource_kind(const gpu::BoundResource& r) {
  switch (r.type) {
    case gpu::BoundResourceType::CONSTANT_BUFFER:
    case gpu::BoundResourceType::TEXTURE_BUFFER:
      return strncmp(r.name.c_str(), "global_", 7) == 0 ? SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER
                                                         : SHADER_RESOURCE_CONSTANT_BUFFER;
    case gpu::BoundResourceType::TEXTURE: return SHADER_RESOURCE_TEXTURE;
    case gpu::BoundResourceType::STRUCTURED: return SHADER_RESOURCE_STRUCTURED_BUFFER;
    case gpu::BoundResourceType::UAV_TYPED:
    case gpu::BoundResourceType::UAV_STRUCTURED: return SHADER_RESOURCE_UNORDERED_ACCESS_VIEW;
    default: return SHADER_RESOURCE_OTHER;
  }
}

// Takes in all variables of the buffer, used or not, unlike the exports, so the layout describes
// the buffer completely. A buffer without variables is not allowed.
void build_layout(const gpu::ReflectedBuffer& buffer, ConstantBufferLayout& layout) {
  XASSERT(!buffer.variables.empty());
  for (const gpu::BufferVariable& v : buffer.variables) {
    ShaderVariable& out = layout._variables.push_back(ShaderVariable());
    out.type = variable_type(v);
    out.elements = v.elements;
    out.name = registered_id(v.name);
    out.offset = v.offset;
  }
  layout.size = buffer.size;
}

// Reflects the blob of one stage into its slot's binding tables, adding the resources and
// constant-buffer layouts the shader does not have yet.
void reflect_stage(const Vector<u8>& bytecode, const char* stage_name, CompiledShader& s, ShaderStage& slot) {
  TempAllocator ta;
  gpu::StageBlob blob(ta);
  hlsl::reflect(bytecode.data(), bytecode.size(), stage_name, blob);
  for (const gpu::BoundResource& r : blob.bound_resources) {
    const IdString32 name = registered_id(r.name);
    // Samplers are bound by name within the stage alone and get no entry in the shader's
    // resources.
    if (r.type == gpu::BoundResourceType::SAMPLER) {
      slot.samplers.push_back({name, r.bind_point, r.bind_count});
      continue;
    }
    const u32 kind = resource_kind(r);
    const bool buffer = kind == SHADER_RESOURCE_CONSTANT_BUFFER || kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER;
    u32 index = 0;
    // A resource is the same only if both kind and name agree. A buffer used by the vertex and
    // pixel stages gets one entry and one layout, taken from the stage met first, while a texture
    // with a buffer's name gets its own entry.
    while (index < s._resources.size() && !(s._resources[index].kind == kind && s._resources[index].name == name))
      ++index;
    if (index == s._resources.size()) {
      s._resources.push_back({name, kind, 0});
      if (buffer) {
        // Until the instance layout is computed, a buffer's offset field holds its layout's index.
        s._resources[index].offset = s._constant_buffers.size();
        ConstantBufferLayout& layout = s._constant_buffers.push_back(ConstantBufferLayout(s._constant_buffers.allocator()));
        for (const gpu::ReflectedBuffer& b : blob.buffers) {
          if (b.name == r.name) {
            build_layout(b, layout);
            break;
          }
        }
      }
    }
    // Following offset as an index is valid only until the instance layout is computed, so all
    // stages of all passes must be reflected before that.
    const u32 buffer_size = buffer ? s._constant_buffers[s._resources[index].offset].size : 0;
    switch (kind) {
      case SHADER_RESOURCE_CONSTANT_BUFFER:
      case SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER:
        slot.constant_buffers.push_back({index, buffer_size, r.bind_point, r.bind_count});
        break;
      case SHADER_RESOURCE_TEXTURE:
      case SHADER_RESOURCE_STRUCTURED_BUFFER:
        slot.resources.push_back({name, index, r.bind_point, r.bind_count});
        break;
      case SHADER_RESOURCE_UNORDERED_ACCESS_VIEW:
        // Carries id 0 for the name; the name itself is found in the shader's resources through
        // index.
        slot.unordered_access_views.push_back({IdString32(0u), index, r.bind_point, r.bind_count});
        break;
      // Other kinds are listed in the shader's resources, but no slot refers to them.
      default: break;
    }
  }
}

// Copies the pass's states and bytecode into the program, then links and reflects there. The
// resources found are added to s, which earlier passes may already have filled.
bool convert_pass(const PassData& pass, CompiledShader& s, ShaderProgram& p) {
  p._render_states = pass.render_states;
  p._sampler_states.resize(pass.samplers.size());
  for (u32 i = 0; i < pass.samplers.size(); ++i) {
    p._sampler_states[i].name = registered_id(pass.samplers[i].name);
    p._sampler_states[i]._states = pass.samplers[i].states;
  }
  // Linking wants the stages in compiler order while the program stores them in runtime order, so
  // this array maps one to the other. The pointers lead to the program's copies, so linking leaves
  // the pass data as it was.
  Vector<u8>* by_compiler_stage[COMPILER_STAGE_COUNT];
  for (u32 stage = 0; stage < COMPILER_STAGE_COUNT; ++stage) {
    Vector<u8>& bytes = p.stages[RUNTIME_SLOT[stage]].bytecode;
    bytes = pass.bytecode[stage];
    by_compiler_stage[stage] = &bytes;
  }
  // The stages of a pass meet here first: their varyings and tessellation modes are joined.
  TempAllocator ta;
  String messages(ta);
  if (!hlsl::link_pass_stages(by_compiler_stage, messages)) {
    printf("%s\n", messages.c_str());
    fflush(stdout);
    return false;
  }
  for (u32 stage = 0; stage < COMPILER_STAGE_COUNT; ++stage) {
    ShaderStage& slot = p.stages[RUNTIME_SLOT[stage]];
    // Stages the pass does not have are left empty and have nothing to reflect. The others are
    // read after linking, so the tables describe the bytecode that is stored.
    if (!slot.bytecode.empty())
      reflect_stage(slot.bytecode, gpu::stage_kind_name(gpu::ShaderStageKind(stage)), s, slot);
  }
  return true;
}

// Passes run in order and share the resource list of s, so the index of a resource is the same in
// each of them.
bool convert_shader(const ShaderEntry& entry, CompiledShader& s, Vector<ShaderProgram>& programs) {
  s.sort_flag = entry.sort_flag;
  s._passes.resize(entry.passes.size());
  programs.resize(entry.passes.size());
  for (u32 j = 0; j < entry.passes.size(); ++j) {
    s._passes[j].layer = registered_id(entry.passes[j].layer);
    if (!convert_pass(entry.passes[j], s, programs[j]))
      return false;
  }
  s.name = IdString32(entry.name.id());
  // Has to come after the last pass: until now the offsets of buffers hold layout indices, and a
  // later pass could still add resources.
  s.instance_size = ConstantBufferLayout::compute(s._resources, s._constant_buffers);
  return true;
}

}  // namespace

// The shaders and their programs are parallel lists: entry i of both comes from entry i of data.
// Both are sized before the loop, so the references passed on stay valid. A failure stops at that
// shader and leaves the library partly filled.
bool PlatformD3D11::convert_library(ShaderLibrary& library, const LibraryData& data) {
  library._templates = data.templates;
  library._shaders.resize(data.shaders.size());
  library._programs.resize(data.shaders.size());
  for (u32 i = 0; i < data.shaders.size(); ++i) {
    if (!convert_shader(data.shaders[i], library._shaders[i], library._programs[i]))
      return false;
  }
  return true;
}

}  // namespace tundra::shader_compiler
