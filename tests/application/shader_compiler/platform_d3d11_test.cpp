#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "application/rendering/shader_compiler/platform_d3d11.h"
#include "platform/shader_compiler/hlsl_compiler.h"
#include "tests/support/traced_test.h"

namespace tundra::shader_compiler {
namespace {

class PlatformD3D11Test : public test::TracedTest {
protected:
  // Compiles `code` for each stage whose entry name it contains, as the library compiler does.
  void compile_pass(const char* code, PassData& pass, Vector<Export>& exports) {
    static const char* const ENTRIES[] = {"vs_main", "hs_main", "ds_main", "gs_main", "ps_main", "cs_main"};
    Vector<Define> defines(allocator);
    defines.push_back(Define(allocator)).name = String(allocator, "D3D11");
    const String text(allocator, code);
    for (u32 stage = 0; stage < COMPILER_STAGE_COUNT; ++stage) {
      if (strstr(code, ENTRIES[stage]) != nullptr) {
        testing::internal::CaptureStdout();
        const bool ok = platform.compile(stage, pass.bytecode[stage], text, defines, exports);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
      }
    }
  }

  // Converts one state entry; returns what it printed, "" on success.
  std::string convert(u32 set, const char* key, const char* value, RenderState& out) {
    testing::internal::CaptureStdout();
    const bool ok = PlatformD3D11::convert_value(platform.keyword_tables(), out, set, String(key), String(value));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, printed.empty()) << printed;
    return printed;
  }

  void TearDown() override {
    _platform.reset();
    TracedTest::TearDown();
  }

  std::optional<PlatformD3D11> _platform{std::in_place, allocator};
  PlatformD3D11& platform = *_platform;
};

// Every keyword of the four tables with its number, written out here once: each table holds
// exactly these. The per-target render-state keys are the base word and the target 0 to 7, keyed
// base number + target.
TEST_F(PlatformD3D11Test, KeywordTablesHoldTheStateNumbers) {
  using Table = std::map<std::string, u32>;
  Table render_keys = {
      {"fill_mode", 0}, {"cull_mode", 1}, {"front_counter_clock_wise", 2}, {"depth_bias", 3},
      {"depth_bias_clamp", 4}, {"slope_scale_depth_bias", 5}, {"depth_clip_enable", 6},
      {"scissor_test_enable", 7}, {"multisample_antialias", 8}, {"antialiased_line_enable", 9},
      {"z_enable", 10}, {"z_write_enable", 11}, {"z_func", 12}, {"stencil_enable", 13}, {"stencil_mask", 14},
      {"stencil_write_mask", 15}, {"stencil_fail", 16}, {"stencil_z_fail", 17}, {"stencil_pass", 18},
      {"stencil_func", 19}, {"stencil_fail_back_side", 20}, {"stencil_z_fail_back_side", 21},
      {"stencil_pass_back_side", 22}, {"stencil_func_back_side", 23}, {"stencil_ref", 24},
      {"nv_dbt_enable", 25}, {"nv_dbt_min", 26}, {"nv_dbt_max", 27}, {"alpha_to_coverage_enable", 28},
      {"independent_blend_enable", 29}, {"blend_enable", 30}, {"src_blend", 38}, {"dest_blend", 46},
      {"blend_op", 54}, {"separate_alpha_blend_enable", 62}, {"src_blend_alpha", 70},
      {"dest_blend_alpha", 78}, {"blend_op_alpha", 86}, {"write_mask", 94}, {"sample_mask", 102},
  };
  const std::pair<const char*, u32> per_target[] = {
      {"blend_enable", 30}, {"src_blend", 38}, {"dest_blend", 46}, {"blend_op", 54},
      {"separate_alpha_blend_enable", 62}, {"src_blend_alpha", 70}, {"dest_blend_alpha", 78},
      {"blend_op_alpha", 86}, {"write_mask", 94}, {"srgb", 103},
  };
  for (const auto& [word, base] : per_target)
    for (u32 n = 0; n < 8; ++n)
      render_keys[word + std::to_string(n)] = base + n;
  const Table comparisons = {{"never", 1}, {"less", 2}, {"equal", 3}, {"less_equal", 4},
                             {"greater", 5}, {"not_equal", 6}, {"greater_equal", 7}, {"always", 8},
                             {"true", 1}, {"false", 0}};
  Table render_values = {
      {"fill_wireframe", 2}, {"fill_solid", 3}, {"cull_none", 1}, {"cull_ccw", 2}, {"cull_cw", 3},
      {"stencil_op_keep", 1}, {"stencil_op_zero", 2}, {"stencil_op_replace", 3}, {"stencil_op_incr_sat", 4},
      {"stencil_op_decr_sat", 5}, {"stencil_op_invert", 6}, {"stencil_op_incr", 7}, {"stencil_op_decr", 8},
      {"blend_zero", 1}, {"blend_one", 2}, {"blend_src_color", 3}, {"blend_inv_src_color", 4},
      {"blend_src_alpha", 5}, {"blend_inv_src_alpha", 6}, {"blend_dest_alpha", 7}, {"blend_inv_dest_alpha", 8},
      {"blend_dest_color", 9}, {"blend_inv_dest_color", 10}, {"blend_src_alpha_sat", 11},
      {"blend_blend_factor", 14}, {"blend_inv_blend_factor", 15}, {"blend_src_1color", 16},
      {"blend_inv_src_1color", 17}, {"blend_src1_alpha", 18}, {"blend_inv_src1_alpha", 19},
      {"blend_op_add", 1}, {"blend_op_sub", 2}, {"blend_op_rev_sub", 3}, {"blend_op_min", 4},
      {"blend_op_max", 5}, {"all", 15}, {"red", 1}, {"green", 2}, {"blue", 4}, {"alpha", 8},
  };
  render_values.insert(comparisons.begin(), comparisons.end());
  const Table sampler_keys = {
      {"filter", 0}, {"address_u", 1}, {"address_v", 2}, {"address_w", 3}, {"mip_lod_bias", 4},
      {"max_anisotropy", 5}, {"comparison_func", 6}, {"border_color0", 7}, {"border_color1", 8},
      {"border_color2", 9}, {"border_color3", 10}, {"min_lod", 11}, {"max_lod", 12}, {"srgb", 13},
  };
  Table sampler_values = {
      {"min_mag_mip_point", 0}, {"min_mag_point_mip_linear", 1}, {"min_point_mag_linear_mip_point", 4},
      {"min_point_mag_mip_linear", 5}, {"min_linear_mag_mip_point", 16}, {"min_linear_mag_point_mip_linear", 17},
      {"min_mag_linear_mip_point", 20}, {"min_mag_mip_linear", 21}, {"anisotropic", 85},
      {"comparison_min_mag_mip_point", 128}, {"comparison_min_mag_point_mip_linear", 129},
      {"comparison_min_point_mag_linear_mip_point", 132}, {"comparison_min_point_mag_mip_linear", 133},
      {"comparison_min_linear_mag_mip_point", 144}, {"comparison_min_linear_mag_point_mip_linear", 145},
      {"comparison_min_mag_linear_mip_point", 148}, {"comparison_min_mag_mip_linear", 149},
      {"comparison_anisotropic", 213}, {"address_wrap", 1}, {"address_mirror", 2}, {"address_clamp", 3},
      {"address_border", 4}, {"address_mirror_once", 5},
  };
  sampler_values.insert(comparisons.begin(), comparisons.end());

  const KeywordTables& t = platform.keyword_tables();
  const struct {
    const char* name;
    const Map<String, u32>* map;
    const Table* expected;
    size_t size;  // as counted by hand: the tables above must not lose or gain an entry either
  } tables[] = {
      {"render-state keys", &t.render_state_keys, &render_keys, 120},
      {"render-state values", &t.render_state_values, &render_values, 50},
      {"sampler-state keys", &t.sampler_state_keys, &sampler_keys, 14},
      {"sampler-state values", &t.sampler_state_values, &sampler_values, 33},
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    ASSERT_EQ(table.expected->size(), table.size);
    Table actual;
    for (auto it = table.map->begin(); it != table.map->end(); ++it)
      actual[it->key.c_str()] = it->value;
    EXPECT_EQ(actual, *table.expected);
  }
}

TEST_F(PlatformD3D11Test, ConvertValueOrsItsParts) {
  const struct {
    u32 set;
    const char* key;
    const char* value;
    u32 number;
    u32 key_number;
  } cases[] = {
      {0, "write_mask", "red|green|blue", 7, 94},
      {0, "write_mask", "red|alpha", 9, 94},
      {0, "write_mask", "all", 15, 94},
      {0, "stencil_ref", "0x10", 16, 24},
      {0, "stencil_mask", "0xfF", 255, 14},
      {0, "depth_bias_clamp", "0.5", 0x3f000000, 4},
      {0, "depth_bias_clamp", "1", 0x3f800000, 4},
      {0, "depth_bias_clamp", "-2.5e-1", 0xbe800000, 4},
      {1, "comparison_func", "less_equal", 4, 6},
      {1, "max_anisotropy", "0x10|0x1", 17, 5},
  };
  for (const auto& c : cases) {
    RenderState out;
    EXPECT_EQ(convert(c.set, c.key, c.value, out), "") << c.value;
    EXPECT_EQ(out.key, c.key_number) << c.value;
    EXPECT_EQ(out.value.kind, RenderStateValue::LITERAL) << c.value;
    EXPECT_EQ(out.value.value, c.number) << c.value;
  }
  RenderState ref;
  EXPECT_EQ(convert(0, "z_func", "ref_depth_test", ref), "");
  EXPECT_EQ(ref.value.kind, RenderStateValue::REFERENCE);
  EXPECT_EQ(ref.value.value, 0u);
  EXPECT_EQ(ref.value.reference, IdString32("ref_depth_test"));
}

// Each part is read whole, in every locale: trailing text, a misspelt keyword that happens to
// contain an "x" and begin with hex digits, and empty parts all fail with the value named.
TEST_F(PlatformD3D11Test, ConvertValueFailuresNameWhatFailed) {
  const struct {
    u32 set;
    const char* key;
    const char* value;
    const char* printed;
  } cases[] = {
      {0, "z_fnuc", "less", "Failed looking up key: z_fnuc"},
      {1, "blend_enable", "true", "Failed looking up key: blend_enable"},
      {0, "stencil_ref", "0x1g", "Failed converting value: 0x1g to hex.\n"},
      {0, "blend_op", "add_x", "Failed converting value: add_x to hex.\n"},
      {0, "stencil_ref", "0x100000000", "Failed converting value: 0x100000000 to hex.\n"},
      {0, "depth_bias_clamp", "1.0abc", "Failed converting value: 1.0abc to float.\n"},
      {0, "depth_bias_clamp", "1,5", "Failed converting value: 1,5 to float.\n"},
      {0, "write_mask", "red||blue", "Failed converting value: red||blue to float.\n"},
      {0, "write_mask", "", "Failed converting value:  to float.\n"},
      {0, "stencil_ref", "0X10", "Failed converting value: 0X10 to float.\n"},
  };
  for (const auto& c : cases) {
    RenderState out;
    EXPECT_EQ(convert(c.set, c.key, c.value, out), c.printed);
  }
}

TEST_F(PlatformD3D11Test, CompileExportsUsedNamesAndKeepsTheMessagesOfFailures) {
  const char* code = R"(
float4 used_value;
float4 unused_value;
Texture2D albedo;
SamplerState albedo_sampler;
float4 vs_main(float4 p : POSITION, float2 uv : TEXCOORD1) : SV_Position { return p + used_value + float4(uv, 0, 0); }
float4 ps_main(float4 p : SV_Position) : SV_Target { return albedo.Sample(albedo_sampler, p.xy); }
)";
  PassData pass(allocator);
  Vector<Export> exports(allocator);
  compile_pass(code, pass, exports);
  const struct {
    const char* name;
    i32 value;
  } expected[] = {{"used_value", -1}, {"POSITION", 0}, {"TEXCOORD", 1}, {"albedo", -1}};
  ASSERT_EQ(exports.size(), std::size(expected));
  for (u32 i = 0; i < std::size(expected); ++i) {
    EXPECT_STREQ(exports[i].name.c_str(), expected[i].name);
    EXPECT_EQ(exports[i].value, expected[i].value);
  }

  // The compiler's messages are kept for the report; a line directive names the file and line.
  Vector<Define> defines(allocator);
  Vector<u8> bytecode(allocator);
  EXPECT_FALSE(platform.compile(4, bytecode, String(allocator, "float4 ps_main() : SV_Target {\n  return missing;\n}"),
                                defines, exports));
  EXPECT_NE(std::string(platform.messages().c_str()).find("ERROR: hlsl:2: 'missing'"), std::string::npos)
      << platform.messages().c_str();
  EXPECT_TRUE(bytecode.empty());
  EXPECT_FALSE(platform.compile(4, bytecode, String(allocator, "#line 40 \"lib.shader_source\"\nfloat4 ps_main() : SV_Target {\n  return missing;\n}"),
                                defines, exports));
  EXPECT_NE(std::string(platform.messages().c_str()).find("ERROR: lib.shader_source:41: 'missing'"), std::string::npos)
      << platform.messages().c_str();
}

// Two constant buffers of 64 and 32 bytes and a texture, in that resource order: slots at 0, 12
// and 24, the buffers' data at 32 and 96, 128 bytes in all. Stages go to their slots.
TEST_F(PlatformD3D11Test, ConvertLibraryLaysOutResourcesAndStages) {
  const char* code = R"(
cbuffer first : register(b0) { float4x4 transform; };
cbuffer second : register(b1) { float4 colour; float2 scale; float offset; };
Texture2D albedo : register(t0);
SamplerState clamp_sampler : register(s0);
float4 vs_main(float4 p : POSITION) : SV_Position { return mul(p, transform) + colour; }
float4 ps_main(float4 p : SV_Position) : SV_Target { return albedo.Sample(clamp_sampler, p.xy * scale) + offset; })";
  LibraryData data(allocator);
  ShaderEntry& entry = data.shaders.push_back(ShaderEntry(allocator));
  entry.name = IdString32("shader:default");
  entry.sort_flag = 0;
  PassData& pass = entry.passes.push_back(PassData(allocator));
  pass.layer = String(allocator, "opaque");
  SamplerEntry& sampler = pass.samplers.push_back(SamplerEntry(allocator));
  sampler.name = String(allocator, "clamp_sampler");
  sampler.states.push_back(RenderState{1, {RenderStateValue::LITERAL, 3, IdString32()}});
  Vector<Export> exports(allocator);
  compile_pass(code, pass, exports);
  ShaderTemplate& t = data.templates.push_back(ShaderTemplate(allocator));
  t.name = IdString32("shader");

  ShaderLibrary library(allocator);
  ASSERT_TRUE(platform.convert_library(library, data));
  ASSERT_EQ(library._templates.size(), 1u);
  EXPECT_EQ(library._templates[0].name, IdString32("shader"));
  ASSERT_EQ(library._shaders.size(), 1u);
  const CompiledShader& s = library._shaders[0];
  EXPECT_EQ(s.name, IdString32("shader:default"));
  EXPECT_EQ(s.sort_flag, 0u);
  ASSERT_EQ(s._passes.size(), 1u);
  EXPECT_EQ(s._passes[0].layer, IdString32("opaque"));

  const struct {
    const char* name;
    u32 kind, offset;
  } resources[] = {{"first", SHADER_RESOURCE_CONSTANT_BUFFER, 0},
                   {"second", SHADER_RESOURCE_CONSTANT_BUFFER, 12},
                   {"albedo", SHADER_RESOURCE_TEXTURE, 24}};
  ASSERT_EQ(s._resources.size(), std::size(resources));
  for (u32 i = 0; i < std::size(resources); ++i) {
    EXPECT_EQ(s._resources[i].name, IdString32(resources[i].name)) << i;
    EXPECT_EQ(s._resources[i].kind, resources[i].kind) << i;
    EXPECT_EQ(s._resources[i].offset, resources[i].offset) << i;
  }
  ASSERT_EQ(s._constant_buffers.size(), 2u);
  EXPECT_EQ(s._constant_buffers[0].size, 64u);
  EXPECT_EQ(s._constant_buffers[1].size, 32u);
  EXPECT_EQ(s._constant_buffers[0].data_offset, 32u);
  EXPECT_EQ(s._constant_buffers[1].data_offset, 96u);
  EXPECT_EQ(s.instance_size, 128u);

  const ShaderProgram& p = library._programs[0][0];
  for (u32 slot = 0; slot < STAGE_SLOT_COUNT; ++slot)
    EXPECT_EQ(p.stages[slot].bytecode.empty(), slot != STAGE_SLOT_VERTEX && slot != STAGE_SLOT_PIXEL) << slot;
  const ShaderStage& vs = p.stages[STAGE_SLOT_VERTEX];
  const ShaderStage& ps = p.stages[STAGE_SLOT_PIXEL];
  ASSERT_EQ(vs.constant_buffers.size(), 2u);
  EXPECT_EQ(vs.constant_buffers[1].resource_index, 1u);
  EXPECT_EQ(vs.constant_buffers[1].size, 32u);
  EXPECT_EQ(vs.constant_buffers[1].bind_point, 1u);
  ASSERT_EQ(ps.constant_buffers.size(), 1u);
  EXPECT_EQ(ps.constant_buffers[0].resource_index, 1u);
  ASSERT_EQ(ps.resources.size(), 1u);
  EXPECT_EQ(ps.resources[0].resource_index, 2u);
  EXPECT_EQ(ps.resources[0].name, IdString32("albedo"));
  ASSERT_EQ(ps.samplers.size(), 1u);
  EXPECT_EQ(ps.samplers[0].name, IdString32("clamp_sampler"));
  ASSERT_EQ(p._sampler_states.size(), 1u);
  EXPECT_EQ(p._sampler_states[0].name, IdString32("clamp_sampler"));
  EXPECT_EQ(p._sampler_states[0]._states[0].value.value, 3u);
  // The stored stage is a stage blob the GPU layer reads.
  gpu::StageBlob blob(allocator);
  EXPECT_TRUE(hlsl::reflect(ps.bytecode.data(), ps.bytecode.size(), "pixel", blob));
}

// A global buffer gets kind 1, a 12-byte slot and no data in the instance block; shaders that
// read different members of it reflect the same layout. A texture two stages read is one
// resource bound in each. Hull and domain trade slots.
TEST_F(PlatformD3D11Test, GlobalBuffersSharedTexturesAndTessellationSlots) {
  const char* reads_a = R"(
cbuffer global_frame : register(b2) { float4 a; float4 b; float2 s; float3 o; float4x4 palette[16]; float4x4 m; };
float4 vs_main(float4 p : POSITION) : SV_Position { return p + a; })";
  const char* reads_b = R"(
cbuffer global_frame : register(b2) { float4 a; float4 b; float2 s; float3 o; float4x4 palette[16]; float4x4 m; };
Texture2D<float4> shared_map : register(t1);
struct CP { float4 pos : TEXCOORD0; };
struct PC { float edges[3] : SV_TessFactor; float inside : SV_InsideTessFactor; };
float4 vs_main(float4 p : POSITION) : TEXCOORD0 { return p + b + shared_map.Load(int3(0, 0, 0)); }
PC patch_constants(InputPatch<CP, 3> ip) { PC o; o.edges[0] = o.edges[1] = o.edges[2] = 1; o.inside = 1; return o; }
[domain("tri")] [partitioning("integer")] [outputtopology("triangle_ccw")] [outputcontrolpoints(3)]
[patchconstantfunc("patch_constants")]
CP hs_main(InputPatch<CP, 3> ip, uint i : SV_OutputControlPointID) { CP o; o.pos = ip[i].pos; return o; }
[domain("tri")]
float4 ds_main(PC pc, float3 w : SV_DomainLocation, const OutputPatch<CP, 3> t) : SV_Position {
  return t[0].pos * w.x + t[1].pos * w.y + t[2].pos * w.z;
}
float4 ps_main() : SV_Target { return shared_map.Load(int3(1, 1, 0)); })";
  LibraryData data(allocator);
  Vector<Export> exports(allocator);
  for (const char* code : {reads_a, reads_b}) {
    ShaderEntry& entry = data.shaders.push_back(ShaderEntry(allocator));
    compile_pass(code, entry.passes.push_back(PassData(allocator)), exports);
  }
  ShaderLibrary library(allocator);
  ASSERT_TRUE(platform.convert_library(library, data));
  const struct {
    const char* name;
    u32 type, elements, offset;
  } variables[] = {{"a", SHADER_VARIABLE_OTHER, 0, 0},          {"b", SHADER_VARIABLE_OTHER, 0, 16},
                   {"s", SHADER_VARIABLE_VECTOR2, 0, 32},       {"o", SHADER_VARIABLE_VECTOR3, 0, 48},
                   {"palette", SHADER_VARIABLE_MATRIX_ARRAY, 16, 64}, {"m", SHADER_VARIABLE_MATRIX, 0, 1088}};
  for (const CompiledShader& s : library._shaders) {
    const u32 global = s._resources.size() - 1;  // the texture, when there is one, comes first
    EXPECT_EQ(s._resources[global].kind, u32(SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER));
    EXPECT_EQ(s._resources[global].offset, global * 8);
    EXPECT_EQ(s.instance_size, global * 8 + 12);
    ASSERT_EQ(s._constant_buffers.size(), 1u);
    EXPECT_EQ(s._constant_buffers[0].data_offset, 0u);
    EXPECT_EQ(s._constant_buffers[0].size, 1152u);
    const Vector<ShaderVariable>& vars = s._constant_buffers[0]._variables;
    ASSERT_EQ(vars.size(), std::size(variables));
    for (u32 i = 0; i < std::size(variables); ++i) {
      EXPECT_EQ(vars[i].name, IdString32(variables[i].name)) << i;
      EXPECT_EQ(vars[i].type, variables[i].type) << i;
      EXPECT_EQ(vars[i].elements, variables[i].elements) << i;
      EXPECT_EQ(vars[i].offset, variables[i].offset) << i;
    }
  }
  const ShaderProgram& p = library._programs[1][0];
  ASSERT_EQ(library._shaders[1]._resources.size(), 2u);
  for (u32 slot : {STAGE_SLOT_VERTEX, STAGE_SLOT_PIXEL}) {
    ASSERT_EQ(p.stages[slot].resources.size(), 1u) << slot;
    EXPECT_EQ(p.stages[slot].resources[0].resource_index, 0u) << slot;
    EXPECT_EQ(p.stages[slot].resources[0].bind_point, 1u) << slot;
  }
  gpu::StageBlob hull(allocator), domain(allocator);
  ASSERT_TRUE(hlsl::reflect(p.stages[STAGE_SLOT_HULL].bytecode.data(), p.stages[STAGE_SLOT_HULL].bytecode.size(),
                            "hull", hull));
  ASSERT_TRUE(hlsl::reflect(p.stages[STAGE_SLOT_DOMAIN].bytecode.data(),
                            p.stages[STAGE_SLOT_DOMAIN].bytecode.size(), "domain", domain));
  EXPECT_EQ(hull.stage, gpu::ShaderStageKind::HULL);
  EXPECT_EQ(domain.stage, gpu::ShaderStageKind::DOMAIN);
  // The hull stage's counter-clockwise output is GL's clockwise order (the tessellators' domains
  // turn opposite ways).
  EXPECT_NE(strstr(domain.glsl.c_str(), "layout(triangles, equal_spacing, cw) in;"), nullptr) << domain.glsl.c_str();
}

}  // namespace
}  // namespace tundra::shader_compiler
