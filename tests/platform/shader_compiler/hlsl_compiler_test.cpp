/*
 * Runs short HLSL sources through the shader compiler and compares the GLSL and the reflection
 * that come out with fixed expectations: registers, buffer offsets, vertex inputs, varyings,
 * images, storage blocks and error texts. Most tests go through the fixture's compile(), which
 * chains compile_hlsl() and reflect(), and then examine the StageBlob it filled. The failure table
 * goes through failure(), which expects that same chain to fail and hands back the message. The
 * last test calls compile_hlsl() itself, because link_pass_stages() has to run between compiling
 * the stages and reflecting them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/shader_compiler/hlsl_compiler.h"
#include "tests/support/traced_test.h"

namespace tundra::hlsl {
namespace {

using gpu::BoundResourceType;
using gpu::ShaderStageKind;

// Shared state is the one message string: compile() empties it and fills it again, failure()
// copies it out, and the tests print it when an assertion does not hold. Blobs belong to the test
// that makes them.
class HlslCompilerTest : public test::TracedTest {
protected:
  // Compiles and reads the blob back; the GLSL has already passed the GLSL front end.
  bool compile(const char* code, const char* entry, const char* profile, gpu::StageBlob& out) {
    // The pair of nulls ends the list. D3D11 is defined, with an empty value, for every source
    // that comes through here; the pass stage test hands over a list with the end pair alone.
    const Macro macros[] = {{"D3D11", ""}, {nullptr, nullptr}};
    Vector<u8> blob(allocator);
    // One test can compile several times, so text left by an earlier call must not be taken for
    // this one's. The failure table depends on it, since it compares messages from their first
    // character.
    messages.clear();
    // The name "nothing" is what the error texts quote as the source, as in "ERROR: nothing:2:".
    // Changing it here means changing every expected text in the failure table.
    if (!compile_hlsl(code, u32(strlen(code)), "nothing", macros, entry, profile, COMPILE_BACKWARDS_COMPATIBILITY,
                      blob, messages))
      return false;
    // The result is true only if both steps succeed, so a test that asserts it knows that the blob
    // compiled and could also be read back.
    return reflect(blob.data(), blob.size(), "test", out);
  }
  // Expects compile() to fail and prints the source if it does not. The text is returned as a
  // copy, because the next compile() clears the member it came from.
  std::string failure(const char* code, const char* entry, const char* profile) {
    gpu::StageBlob out(allocator);
    EXPECT_FALSE(compile(code, entry, profile, out)) << code;
    return messages.c_str();
  }
  // Finds a member by the names of both its buffer and itself, as two buffers may have members of
  // one name. The pointer leads into the blob's own list, so it holds only while that blob lives
  // unchanged; null means the pair was not reflected.
  static const gpu::BufferVariable* variable(const gpu::StageBlob& b, const char* buffer, const char* name) {
    for (const gpu::ReflectedBuffer& rb : b.buffers) {
      for (const gpu::BufferVariable& v : rb.variables) {
        if (strcmp(rb.name.c_str(), buffer) == 0 && strcmp(v.name.c_str(), name) == 0)
          return &v;
      }
    }
    return nullptr;
  }
  void TearDown() override {
    // The stage blobs are locals and are gone when a test body ends, but this member is destroyed
    // only after TearDown(). It is therefore emptied by hand, before the base class does its part.
    messages.clear();
    TracedTest::TearDown();
  }
  // Plain substring search in the generated GLSL: spacing and spelling count, so a change in how
  // the GLSL is printed can fail these checks with the meaning unchanged.
  static bool has(const gpu::StageBlob& b, const char* text) { return strstr(b.glsl.c_str(), text) != nullptr; }

  // Collects the text of compiling, linking and checking GLSL. Only compile() and TearDown() clear
  // it.
  String messages{allocator};
};

// Registers of each class keep their numbers apart; the reflection lists the used samplers,
// textures and constant buffers by register; a texture read through two samplers takes two units,
// and a Load takes one with no sampler.
TEST_F(HlslCompilerTest, ResourcesKeepTheirRegistersAndReflectInRegisterOrder) {
  // Some resources carry a register and some do not. The free ones take the lowest number left in
  // their class: point_sampler gets s0 as linear_sampler holds s1, other gets t0, and tint goes to
  // $Globals at b0. The two never_ resources are declared but not read, so they must be missing
  // from the lists below.
  const char* code = R"(
float4 tint;
cbuffer lights : register(b3) { float4 light; float4 unused_light; };
Texture2D diffuse : register(t2);
Texture2D other;
Texture2D never_read : register(t3);
cbuffer never_bound : register(b4) { float4 never_used; };
SamplerState linear_sampler : register(s1);
SamplerState point_sampler;
float4 ps_main(float2 uv : TEXCOORD0) : SV_TARGET {
  return diffuse.Sample(linear_sampler, uv) + diffuse.Sample(point_sampler, uv) + other.Load(int3(0, 0, 0)) + tint + light;
})";
  gpu::StageBlob b(allocator);
  ASSERT_TRUE(compile(code, "ps_main", "ps_4_0", b)) << messages.c_str();
  // Samplers come first, then textures, then constant buffers, each group by rising register and
  // not by order of declaration: diffuse is declared before other but follows it, as t2 comes
  // after t0.
  const struct {
    const char* name;
    BoundResourceType type;
    u32 point;
  } expected[] = {
      {"point_sampler", BoundResourceType::SAMPLER, 0},   {"linear_sampler", BoundResourceType::SAMPLER, 1},
      {"other", BoundResourceType::TEXTURE, 0},           {"diffuse", BoundResourceType::TEXTURE, 2},
      {"$Globals", BoundResourceType::CONSTANT_BUFFER, 0}, {"lights", BoundResourceType::CONSTANT_BUFFER, 3},
  };
  // The sizes must agree before the loop, which indexes the reflected list by the length of the
  // expected one.
  ASSERT_EQ(b.bound_resources.size(), std::size(expected));
  for (u32 i = 0; i < std::size(expected); ++i) {
    EXPECT_STREQ(b.bound_resources[i].name.c_str(), expected[i].name) << i;
    EXPECT_EQ(b.bound_resources[i].type, expected[i].type) << i;
    EXPECT_EQ(b.bound_resources[i].bind_point, expected[i].point) << i;
  }
  // Pixel stage: uniform blocks from 15 x 4, texture units from 32 x 4.
  ASSERT_EQ(b.uniform_blocks.size(), 2u);
  // The binding is the start of the stage's range plus the register: $Globals at b0 gives 60 + 0,
  // lights at b3 gives 60 + 3 = 63.
  EXPECT_EQ(b.uniform_blocks[0].binding, 60u);
  EXPECT_EQ(b.uniform_blocks[1].slot, 3u);
  EXPECT_EQ(b.uniform_blocks[1].binding, 63u);
  ASSERT_EQ(b.samplers.size(), 3u);
  // The order of the pairs is left open, so they are counted. Expected are diffuse with s1,
  // diffuse with s0, and other with no sampler.
  u32 pairs_of_t2 = 0, loads = 0;
  for (u32 i = 0; i < 3; ++i) {
    // Units run on without gaps from 32 x 4 = 128, one for each pair, whatever the registers:
    // three pairs take 128, 129 and 130.
    EXPECT_EQ(b.samplers[i].unit, 128 + i);
    pairs_of_t2 += b.samplers[i].texture_slot == 2 ? 1 : 0;
    if (b.samplers[i].sampler_slot == gpu::STAGE_BLOB_NO_SAMPLER) {
      EXPECT_EQ(b.samplers[i].texture_slot, 0u);
      ++loads;
    }
  }
  EXPECT_EQ(pairs_of_t2, 2u);
  EXPECT_EQ(loads, 1u);
  // A used buffer keeps every member; only the read ones are marked.
  ASSERT_NE(variable(b, "lights", "unused_light"), nullptr);
  EXPECT_EQ(variable(b, "lights", "light")->used, 1u);
  EXPECT_EQ(variable(b, "lights", "unused_light")->used, 0u);
}

// Constant buffers are laid out by std140, the layout GL reads them with, and reflected at those
// offsets; a default matrix is column-major, row_major and pack_matrix are honoured.
TEST_F(HlslCompilerTest, ConstantBuffersAreLaidOutByStd140) {
  // The members are chosen so that std140 and HLSL's own packing differ: HLSL would put b at 4,
  // right behind a, while std140 aligns a float2 to 8. All of them are read in vs_main, so the
  // buffers are kept.
  const char* code = R"(
#pragma pack_matrix(row_major)
float4x4 packed_rows;
#pragma pack_matrix(column_major)
cbuffer values : register(b0) {
  float a; float2 b; float3 c; float d; float e[2]; float3x3 m; float4x4 columns; row_major float4x4 rows; float f;
};
float4 vs_main(float4 p : POSITION) : SV_POSITION {
  return mul(p, columns) + mul(p, rows) + mul(p, packed_rows) + a + b.x + c.x + d + e[1] + m[0].x + f;
})";
  gpu::StageBlob b(allocator);
  ASSERT_TRUE(compile(code, "vs_main", "vs_4_0", b)) << messages.c_str();
  // Offsets follow from alignment: c needs 16 and takes 12 bytes, so d fits behind it at 28. Array
  // elements and matrix columns step by 16, so e takes 2 x 16 = 32 bytes and m takes 3 x 16 = 48,
  // which puts columns at 64 + 48 = 112. An element count of 0 stands for a variable that is no
  // array.
  const struct {
    const char* name;
    u32 offset, size;
    gpu::VariableClass cls;
    u32 elements;
  } expected[] = {
      {"a", 0, 4, gpu::VariableClass::SCALAR, 0},
      {"b", 8, 8, gpu::VariableClass::VECTOR, 0},
      {"c", 16, 12, gpu::VariableClass::VECTOR, 0},
      {"d", 28, 4, gpu::VariableClass::SCALAR, 0},
      {"e", 32, 32, gpu::VariableClass::SCALAR, 2},
      {"m", 64, 48, gpu::VariableClass::MATRIX_COLUMNS, 0},
      {"columns", 112, 64, gpu::VariableClass::MATRIX_COLUMNS, 0},
      {"rows", 176, 64, gpu::VariableClass::MATRIX_ROWS, 0},
      {"f", 240, 4, gpu::VariableClass::SCALAR, 0},
  };
  for (const auto& e : expected) {
    const gpu::BufferVariable* v = variable(b, "values", e.name);
    ASSERT_NE(v, nullptr) << e.name;
    EXPECT_EQ(v->offset, e.offset) << e.name;
    EXPECT_EQ(v->size, e.size) << e.name;
    EXPECT_EQ(v->variable_class, e.cls) << e.name;
    EXPECT_EQ(v->elements, e.elements) << e.name;
  }
  // The second buffer is $Globals, which holds packed_rows alone: 64 bytes. In values, f ends at
  // 244 and the size is rounded up to a multiple of 16, giving 256.
  ASSERT_EQ(b.buffers.size(), 2u);
  for (const gpu::ReflectedBuffer& rb : b.buffers)
    EXPECT_EQ(rb.size, strcmp(rb.name.c_str(), "values") == 0 ? 256u : 64u) << rb.name.c_str();
  EXPECT_EQ(variable(b, "$Globals", "packed_rows")->variable_class, gpu::VariableClass::MATRIX_ROWS);
  // Plain std140 blocks, no explicit member offsets.
  EXPECT_TRUE(has(b, "std140")) << b.glsl.c_str();
  EXPECT_FALSE(has(b, "offset =")) << b.glsl.c_str();
}

// Each variable reflects its own rows and columns as HLSL declares them: a matrix that is not
// square shows which is which, in either packing.
TEST_F(HlslCompilerTest, VariablesReflectTheirRowsAndColumns) {
  // One matrix is wider than tall and packed by columns, the other taller than wide and packed by
  // rows, so exchanged counts would show up in either case.
  const char* code = R"(
cbuffer shapes : register(b0) {
  float2x3 wide; row_major float3x2 tall; float4 v; float2 w; float s; float3 a[2];
};
float4 vs_main(float4 p : POSITION) : SV_POSITION {
  return p + wide[1].z + tall[2].y + v + w.x + s + a[1].x;
})";
  gpu::StageBlob b(allocator);
  ASSERT_TRUE(compile(code, "vs_main", "vs_4_0", b)) << messages.c_str();
  // A vector counts as one row, a scalar as one by one, and an array reports the shape of a single
  // element: a[2] of float3 is 1 by 3.
  const struct {
    const char* name;
    u32 rows, columns;
  } expected[] = {
      {"wide", 2, 3}, {"tall", 3, 2}, {"v", 1, 4}, {"w", 1, 2}, {"s", 1, 1}, {"a", 1, 3},
  };
  for (const auto& e : expected) {
    const gpu::BufferVariable* v = variable(b, "shapes", e.name);
    ASSERT_NE(v, nullptr) << e.name;
    EXPECT_EQ(v->rows, e.rows) << e.name;
    EXPECT_EQ(v->columns, e.columns) << e.name;
  }
}

// Vertex inputs keep their semantics; the older POSITION output is the position, COLORn writes
// target n, and SV_InstanceID counts from 0 whatever the first instance.
TEST_F(HlslCompilerTest, SemanticsSetPositionTargetsAndInputs) {
  // Of bones only x is read, and of world only one row, yet the inputs are expected at their full
  // declared width and with all four rows.
  const char* vs = R"(
struct VO { float4 pos : POSITION; float4 color : COLOR0; };
VO vs_main(float4 p : POSITION, float2 uv : TEXCOORD1, uint4 bones : BLENDINDICES, float4x3 world : TEXCOORD4,
           uint id : SV_InstanceID) {
  VO o; o.pos = p; o.color = float4(uv, bones.x, id) + world[3].x; return o;
})";
  gpu::StageBlob v(allocator);
  ASSERT_TRUE(compile(vs, "vs_main", "vs_4_0", v)) << messages.c_str();
  // Locations follow the order of the parameters, and the matrix moves on by one for each row:
  // world starts at location 3 and takes TEXCOORD4 to TEXCOORD7 at 3 to 6. SV_InstanceID is not a
  // vertex attribute and has no entry.
  const struct {
    const char* semantic;
    u32 index, location;
    gpu::VertexBaseType type;
    u32 components;
  } inputs[] = {
      {"POSITION", 0, 0, gpu::VertexBaseType::FLOAT, 4},
      {"TEXCOORD", 1, 1, gpu::VertexBaseType::FLOAT, 2},
      {"BLENDINDICES", 0, 2, gpu::VertexBaseType::UINT, 4},
      // A matrix input reads one attribute per row.
      {"TEXCOORD", 4, 3, gpu::VertexBaseType::FLOAT, 3},
      {"TEXCOORD", 5, 4, gpu::VertexBaseType::FLOAT, 3},
      {"TEXCOORD", 6, 5, gpu::VertexBaseType::FLOAT, 3},
      {"TEXCOORD", 7, 6, gpu::VertexBaseType::FLOAT, 3},
  };
  ASSERT_EQ(v.vertex_inputs.size(), std::size(inputs));
  for (u32 i = 0; i < std::size(inputs); ++i) {
    EXPECT_STREQ(v.vertex_inputs[i].semantic.c_str(), inputs[i].semantic);
    EXPECT_EQ(v.vertex_inputs[i].semantic_index, inputs[i].index);
    EXPECT_EQ(v.vertex_inputs[i].location, inputs[i].location);
    EXPECT_EQ(v.vertex_inputs[i].base_type, inputs[i].type);
    EXPECT_EQ(v.vertex_inputs[i].components, inputs[i].components);
  }
  EXPECT_TRUE(has(v, "gl_Position =")) << v.glsl.c_str();
  // In GL, gl_InstanceID leaves out the base instance, which is the count from 0 that
  // SV_InstanceID promises; no base may be added to it.
  EXPECT_TRUE(has(v, "gl_InstanceID")) << v.glsl.c_str();
  EXPECT_FALSE(has(v, "BaseInstance")) << v.glsl.c_str();
  // Only the color crosses to the next stage as a varying; the position went to gl_Position.
  ASSERT_EQ(v.varyings.size(), 1u);
  EXPECT_STREQ(v.varyings[0].semantic.c_str(), "COLOR");

  // The outputs are declared with target 1 before target 0, so numbering them by declaration order
  // would fail the two location checks.
  const char* ps = R"(
sampler2D tex;
struct PO { float4 second : COLOR1; float4 first : SV_Target0; };
PO ps_main(float4 c : COLOR0, float2 uv : TEXCOORD0) { PO o; o.second = tex2D(tex, uv); o.first = c; return o; })";
  gpu::StageBlob p(allocator);
  ASSERT_TRUE(compile(ps, "ps_main", "ps_4_0", p)) << messages.c_str();
  EXPECT_TRUE(has(p, "layout(location = 1) out vec4")) << p.glsl.c_str();
  EXPECT_TRUE(has(p, "layout(location = 0) out vec4")) << p.glsl.c_str();
  // sampler2D is register s0 and t0 at once.
  ASSERT_EQ(p.samplers.size(), 1u);
  EXPECT_EQ(p.samplers[0].texture_slot, 0u);
  EXPECT_EQ(p.samplers[0].sampler_slot, 0u);
  // The single sampler2D declaration shows up twice, with the sampler before the texture, as in
  // the register test.
  ASSERT_EQ(p.bound_resources.size(), 2u);
  EXPECT_EQ(p.bound_resources[0].type, BoundResourceType::SAMPLER);
  EXPECT_EQ(p.bound_resources[1].type, BoundResourceType::TEXTURE);
}

// Textures and samplers passed to functions, kept in structures and copied into locals, and a
// function with early returns, come out as GLSL that samples the declared resources; what only
// dead code or a product with zero reads is neither reflected as used nor a varying.
TEST_F(HlslCompilerTest, CodeThatNeedsLegalisingTranslatesAndReflectsOnlyWhatItReads) {
  // GLSL does not let samplers be copied between variables or held in ordinary structures, so the
  // resources must be traced back through Material, the function parameters and the local second
  // to the globals they came from.
  const char* code = R"(
cbuffer c : register(b0) { float4 tint; float4 scaled_away; };
Texture2D diffuse : register(t0);
Texture2D detail : register(t1);
SamplerState linear_sampler : register(s0);
struct Material { Texture2D map; SamplerState smp; float4 factor; };
float4 read(Texture2D t, SamplerState s, float2 uv) { return t.Sample(s, uv); }
float4 shade(Material m, float2 uv) {
  if (uv.x < 0) return m.factor;
  if (uv.y < 0) return -m.factor;
  return read(m.map, m.smp, uv) * m.factor;
}
float4 ps_main(float2 uv : TEXCOORD0, float4 unused : TEXCOORD1, float4 zeroed : COLOR0) : SV_TARGET {
  Material m;
  m.map = diffuse;
  m.smp = linear_sampler;
  m.factor = tint;
  Texture2D second = detail;
  return shade(m, uv) + read(second, linear_sampler, uv) + zeroed * 0 + scaled_away * 0;
})";
  gpu::StageBlob b(allocator);
  ASSERT_TRUE(compile(code, "ps_main", "ps_4_0", b)) << messages.c_str();
  // Two textures share one sampler, which makes two pairs with the same sampler slot and different
  // texture slots.
  ASSERT_EQ(b.samplers.size(), 2u);
  EXPECT_EQ(b.samplers[0].sampler_slot, 0u);
  EXPECT_EQ(b.samplers[1].sampler_slot, 0u);
  EXPECT_NE(b.samplers[0].texture_slot, b.samplers[1].texture_slot);
  // Only uv is left: unused is never read, and zeroed counts for nothing once it is multiplied by
  // 0.
  ASSERT_EQ(b.varyings.size(), 1u) << b.glsl.c_str();
  EXPECT_STREQ(b.varyings[0].semantic.c_str(), "TEXCOORD");
  EXPECT_EQ(b.varyings[0].semantic_index, 0u);
  EXPECT_EQ(variable(b, "c", "tint")->used, 1u);
  // The member stays in the reflected buffer, since tint keeps the buffer in use, but it is not
  // marked as read.
  EXPECT_EQ(variable(b, "c", "scaled_away")->used, 0u);
  String check(allocator);
  EXPECT_TRUE(check_glsl(b.glsl.c_str(), ShaderStageKind::PIXEL, check)) << check.c_str();
}

// Checks a compute shader's group size, image access and formats, storage bindings and comparison
// sampler. The registers have gaps, which shows what is numbered by register and what is numbered
// in sequence.
TEST_F(HlslCompilerTest, ComputeImagesAndBuffers) {
  const char* code = R"(
struct Item { float4 value; };
StructuredBuffer<Item> items : register(t1);
RWStructuredBuffer<Item> results : register(u2);
RWTexture2D<float4> written : register(u0);
RWTexture2D<float> read_back : register(u1);
Texture2D<float> depth : register(t5);
SamplerComparisonState shadow : register(s2);
[numthreads(8, 4, 1)]
void cs_main(uint3 id : SV_DispatchThreadID) {
  float4 v = items[id.x].value + read_back[id.xy] + depth.SampleCmpLevelZero(shadow, float2(0.5, 0.5), 0.3);
  results[id.y].value = v;
  written[id.xy] = v;
})";
  gpu::StageBlob b(allocator);
  ASSERT_TRUE(compile(code, "cs_main", "cs_5_0", b)) << messages.c_str();
  EXPECT_EQ(b.group_size[0], 8u);
  EXPECT_EQ(b.group_size[1], 4u);
  EXPECT_EQ(b.group_size[2], 1u);
  ASSERT_EQ(b.images.size(), 2u);
  for (const gpu::ImageBinding& i : b.images) {
    // Images keep their register as the unit: u0 is unit 0 and u1 is unit 1.
    EXPECT_EQ(i.unit, i.slot);
    if (i.slot == 0) {
      // Written only: no format, so a view of any format can be bound.
      EXPECT_EQ(i.access, gpu::ImageAccess::WRITE_ONLY);
      EXPECT_EQ(i.format, 0u);
    } else {
      // Access comes from what the code does, not from the RW type: read_back is declared writable
      // but only read. GLSL demands a format on an image that is not writeonly, so this one has to
      // carry its own.
      EXPECT_EQ(i.access, gpu::ImageAccess::READ_ONLY);
      EXPECT_EQ(i.format, 0x822Eu);  // R32F
    }
  }
  EXPECT_TRUE(has(b, "layout(binding = 0) uniform writeonly image2D written;")) << b.glsl.c_str();
  // Compute uses the first range of every kind.
  ASSERT_EQ(b.storage_blocks.size(), 2u);
  // Storage bindings are handed out in sequence, with the read-only buffer before the writable
  // one: t1 gets 0 and u2 gets 1.
  EXPECT_EQ(b.storage_blocks[0].source, gpu::StorageSource::RESOURCE);
  EXPECT_EQ(b.storage_blocks[0].slot, 1u);
  EXPECT_EQ(b.storage_blocks[0].binding, 0u);
  EXPECT_EQ(b.storage_blocks[1].source, gpu::StorageSource::UNORDERED_ACCESS);
  EXPECT_EQ(b.storage_blocks[1].slot, 2u);
  EXPECT_EQ(b.storage_blocks[1].binding, 1u);
  ASSERT_EQ(b.samplers.size(), 1u);
  // The texture sits at t5 and its sampler at s2, yet the unit is 0, since units do not follow
  // registers. The comparison mark comes from SamplerComparisonState.
  EXPECT_EQ(b.samplers[0].unit, 0u);
  EXPECT_EQ(b.samplers[0].comparison, 1u);
}

// Other stages take their own storage range; image units are shared, numbered by register.
TEST_F(HlslCompilerTest, PixelStageBuffersAndImages) {
  // This pixel shader writes an image as well as reading a buffer, so both numbering schemes are
  // seen in one stage.
  const char* code = R"(
struct Item { float4 v; };
StructuredBuffer<Item> items : register(t3);
RWTexture2D<float4> marks : register(u1);
float4 ps_main(float4 p : SV_Position) : SV_Target { marks[int2(p.xy)] = 1; return items[0].v; })";
  gpu::StageBlob b(allocator);
  ASSERT_TRUE(compile(code, "ps_main", "ps_5_0", b)) << messages.c_str();
  ASSERT_EQ(b.storage_blocks.size(), 1u);
  // The slot keeps the HLSL register while the binding is the GL number; a lookup by register has
  // to go through the slot.
  EXPECT_EQ(b.storage_blocks[0].slot, 3u);
  EXPECT_EQ(b.storage_blocks[0].binding, 64u);
  ASSERT_EQ(b.images.size(), 1u);
  // Unit 1 is the register u1 itself, with nothing added for the stage, so an image at u1 in
  // another stage has the same unit.
  EXPECT_EQ(b.images[0].unit, 1u);
}

TEST_F(HlslCompilerTest, FailuresNameTheSourceAndWhatIsWrong) {
  const struct {
    const char* code;
    // The start of the message only, so text that follows it is free to change.
    const char* expected;
  } cases[] = {
      {"float4 ps_main() : SV_TARGET {\n  return undeclared;\n}", "ERROR: nothing:2:"},
      {"#include \"other.hlsl\"\nfloat4 ps_main() : SV_TARGET { return 0; }", "ERROR: nothing:1:"},
      {"ByteAddressBuffer raw;\nfloat4 ps_main() : SV_TARGET { return asfloat(raw.Load(0)); }",
       "ERROR: nothing: buffer 'raw' is a byte-address, append, consume or counter buffer, which is not supported"},
      {"struct S { float4 v; };\nAppendStructuredBuffer<S> list : register(u1);\n"
       "float4 ps_main() : SV_TARGET { S s; s.v = 1; list.Append(s); return 0; }",
       "ERROR: nothing: buffer 'list' is a byte-address, append, consume or counter buffer, which is not supported"},
      {"tbuffer table { float4 entry; };\nfloat4 ps_main() : SV_TARGET { return entry; }",
       "ERROR: nothing: texture buffer 'table' is not supported"},
      // Registers past the slots the device binds: it would refuse the shader as it is made.
      {"cbuffer far_away : register(b14) { float4 v; };\nfloat4 ps_main() : SV_TARGET { return v; }",
       "ERROR: nothing: constant buffer 'far_away' is at register b14, beyond the 14 a stage can bind"},
      {"Texture2D far : register(t32);\nSamplerState s;\nfloat4 ps_main() : SV_TARGET { return far.Sample(s, 0); }",
       "ERROR: nothing: texture 'far' is at register t32, beyond the 32 a stage can bind"},
      {"Texture2D t;\nSamplerState far : register(s16);\nfloat4 ps_main() : SV_TARGET { return t.Sample(far, 0); }",
       "ERROR: nothing: sampler 'far' is at register s16, beyond the 16 a stage can bind"},
      {"struct S { float4 v; };\nStructuredBuffer<S> far : register(t32);\n"
       "float4 ps_main() : SV_TARGET { return far[0].v; }",
       "ERROR: nothing: buffer 'far' is at register t32, beyond the 32 a stage can bind"},
      {"RWTexture2D<float4> image : register(u8);\nfloat4 ps_main() : SV_TARGET { image[int2(0, 0)] = 1; return 0; }",
       "ERROR: nothing: image 'image' is at register u8, beyond the 8 image units"},
      {"float4 ps_main(float4 c : COLOR99999999999) : SV_TARGET { return c; }",
       "ERROR: nothing: semantic 'COLOR99999999999' has an index out of range"},
      {"Texture2D maps[2];\nSamplerState s;\nfloat4 ps_main() : SV_TARGET { return maps[0].Sample(s, 0) + maps[1].Sample(s, 1); }",
       "ERROR: nothing: resource 'maps' is an array, which is not supported"},
  };
  for (const auto& c : cases) {
    const std::string message = failure(c.code, "ps_main", "ps_5_0");
    // Searching backwards from position 0 can match only at the very start, so 0 means that the
    // message begins with the expected text.
    EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
  }
}

// The source has an unused variable and cuts 2.5 down to an int. It must compile, and the message
// string must stay empty, so that text in it after compile() points to an error.
TEST_F(HlslCompilerTest, WarningsAreDropped) {
  gpu::StageBlob b(allocator);
  ASSERT_TRUE(compile("float4 ps_main() : SV_TARGET { float unused = 1; int i = 2.5; return i; }", "ps_main",
                      "ps_4_0", b));
  EXPECT_STREQ(messages.c_str(), "");
}

// Varyings are paired by semantic, not by declaration order, and the hull stage's tessellation
// modes reach the domain stage.
TEST_F(HlslCompilerTest, PassStagesPairVaryingsBySemanticAndShareTessellationModes) {
  // The vertex outputs are declared as TEXCOORD0, TEXCOORD1, COLOR0 and the pixel inputs in the
  // reverse order, so locations given by position would join the wrong pairs. The pixel shader
  // weighs its inputs by 1, 2 and 4 and thereby reads all three.
  const char* code = R"(
struct VO { float4 pos : SV_Position; float4 a : TEXCOORD0; float4 b : TEXCOORD1; float4 c : COLOR0; };
VO vs_main(float4 p : POSITION) { VO o; o.pos = p; o.a = p; o.b = p * 2; o.c = p * 3; return o; }
float4 ps_main(float4 pos : SV_Position, float4 c : COLOR0, float4 b : TEXCOORD1, float4 a : TEXCOORD0) : SV_Target {
  return a + b * 2 + c * 4;
}
struct CP { float4 pos : POSITION0; };
struct PC { float edges[3] : SV_TessFactor; float inside : SV_InsideTessFactor; float4 extra : TEXCOORD3; };
PC patch_constants(InputPatch<CP, 3> ip) { PC o; o.edges[0] = o.edges[1] = o.edges[2] = 2; o.inside = 2; o.extra = ip[0].pos; return o; }
[domain("tri")] [partitioning("fractional_odd")] [outputtopology("triangle_cw")] [outputcontrolpoints(3)]
[patchconstantfunc("patch_constants")]
CP hs_main(InputPatch<CP, 3> ip, uint i : SV_OutputControlPointID) { CP o; o.pos = ip[i].pos; return o; }
[domain("tri")]
float4 ds_main(PC pc, float3 w : SV_DomainLocation, const OutputPatch<CP, 3> t) : SV_Position {
  return t[0].pos * w.x + t[1].pos * w.y + t[2].pos * w.z + pc.extra;
})";
  const Macro macros[] = {{nullptr, nullptr}};
  const u32 length = u32(strlen(code));
  // The index is the stage: 0 vertex, 1 hull, 2 domain and 4 pixel. Entries 3 and 5 stay empty,
  // which tells the linker that the pass has no such stage.
  Vector<u8> blobs[6] = {Vector<u8>(allocator), Vector<u8>(allocator), Vector<u8>(allocator),
                         Vector<u8>(allocator), Vector<u8>(allocator), Vector<u8>(allocator)};
  ASSERT_TRUE(compile_hlsl(code, length, "nothing", macros, "vs_main", "vs_5_0", 0, blobs[0], messages));
  ASSERT_TRUE(compile_hlsl(code, length, "nothing", macros, "ps_main", "ps_5_0", 0, blobs[4], messages));
  Vector<u8>* stages[6] = {&blobs[0], &blobs[1], &blobs[2], &blobs[3], &blobs[4], &blobs[5]};
  // Linking changes the blobs in place through these pointers, so reflection has to come after it
  // to see the final locations.
  ASSERT_TRUE(link_pass_stages(stages, messages));
  gpu::StageBlob vs(allocator), ps(allocator);
  ASSERT_TRUE(reflect(blobs[0].data(), blobs[0].size(), "vertex", vs));
  ASSERT_TRUE(reflect(blobs[4].data(), blobs[4].size(), "pixel", ps));
  u32 paired = 0;
  for (const gpu::Varying& in : ps.varyings) {
    for (const gpu::Varying& out : vs.varyings) {
      if (in.semantic == out.semantic && in.semantic_index == out.semantic_index) {
        EXPECT_EQ(in.location, out.location) << in.semantic.c_str() << in.semantic_index;
        // The generated GLSL has to declare the same location that reflection reports. All three
        // varyings are float4, hence the fixed vec4.
        const std::string declaration =
            "layout(location = " + std::to_string(out.location) + ") in vec4 " + in.name.c_str() + ";";
        EXPECT_TRUE(has(ps, declaration.c_str())) << ps.glsl.c_str();
        ++paired;
      }
    }
  }
  // Without this count the loops would also pass if no semantic matched at all.
  EXPECT_EQ(paired, 3u);
  EXPECT_TRUE(check_glsl(ps.glsl.c_str(), ShaderStageKind::PIXEL, messages)) << messages.c_str();

  ASSERT_TRUE(compile_hlsl(code, length, "nothing", macros, "hs_main", "hs_5_0", 0, blobs[1], messages));
  ASSERT_TRUE(compile_hlsl(code, length, "nothing", macros, "ds_main", "ds_5_0", 0, blobs[2], messages));
  // The pixel shader reads three varyings that ds_main does not write, so its blob is emptied
  // before the pass is linked again with the tessellation stages.
  blobs[4].clear();
  ASSERT_TRUE(link_pass_stages(stages, messages));
  gpu::StageBlob ds(allocator);
  ASSERT_TRUE(reflect(blobs[2].data(), blobs[2].size(), "domain", ds));
  // The domain source itself says only "tri"; the spacing and the winding are declared on hs_main
  // and reach this blob through linking. The winding word is turned round on the way: triangle_cw
  // in HLSL is expected as ccw in the GLSL.
  EXPECT_TRUE(has(ds, "layout(triangles, fractional_odd_spacing, ccw) in;")) << ds.glsl.c_str();
  EXPECT_TRUE(check_glsl(ds.glsl.c_str(), ShaderStageKind::DOMAIN, messages)) << messages.c_str();
}

}  // namespace
}  // namespace tundra::hlsl
