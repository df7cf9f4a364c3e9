#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/renderer/variable_binders.h"
#include "platform/shader_compiler/hlsl_compiler.h"
#include "tests/platform/gpu/gpu_fixture.h"

// HLSL compiled by the shader compiler, drawn or dispatched through the GPU layer on the headless
// driver, read back and compared with values computed here.
namespace tundra::gpu::test {
namespace {

constexpr u32 STAGES = u32(ShaderStageKind::COUNT);
const char* const ENTRIES[STAGES] = {"vs_main", "hs_main", "ds_main", "gs_main", "ps_main", "cs_main"};
const char* const PROFILES[STAGES] = {"vs_4_0", "hs_5_0", "ds_5_0", "gs_4_0", "ps_4_0", "cs_5_0"};

const f32 BLACK[4] = {0, 0, 0, 0};

// The stage blobs of one pass, in the compiler's stage order; empty where the pass has no stage.
struct Pass {
  explicit Pass(Allocator& a)
      : blobs{Vector<u8>(a), Vector<u8>(a), Vector<u8>(a), Vector<u8>(a), Vector<u8>(a), Vector<u8>(a)} {}
  Vector<u8>& operator[](ShaderStageKind s) { return blobs[u32(s)]; }
  Vector<u8> blobs[STAGES];
};

class ShaderDrawTest : public GpuTest {
protected:
  void TearDown() override {
    if (context)
      context->clear_state();
    for (Shader* s : shaders)
      s->release();
    shaders.clear();
    no_depth.reset();
    GpuTest::TearDown();
  }

  // Compiles the stages of `code` as the shader compiler does (entry points by stage, the
  // platform's macro, the older syntax accepted) and joins them into a pass.
  bool compile(Pass& pass, const char* code, std::initializer_list<ShaderStageKind> stages) {
    const hlsl::Macro macros[] = {{"D3D11", ""}, {nullptr, nullptr}};
    String messages(allocator);
    for (ShaderStageKind s : stages) {
      if (!hlsl::compile_hlsl(code, u32(strlen(code)), "nothing", macros, ENTRIES[u32(s)], PROFILES[u32(s)],
                              hlsl::COMPILE_BACKWARDS_COMPATIBILITY, pass[s], messages)) {
        ADD_FAILURE() << stage_kind_name(s) << ": " << messages.c_str();
        return false;
      }
    }
    Vector<u8>* blobs[STAGES];
    for (u32 i = 0; i < STAGES; ++i)
      blobs[i] = &pass.blobs[i];
    if (!hlsl::link_pass_stages(blobs, messages)) {
      ADD_FAILURE() << messages.c_str();
      return false;
    }
    return true;
  }

  // Makes the pass's shaders and sets them, every other stage empty.
  void use(Pass& pass) {
    for (u32 i = 0; i < STAGES; ++i) {
      Shader* s = nullptr;
      if (!pass.blobs[i].empty()) {
        ASSERT_EQ(device->create_shader(ShaderStageKind(i), pass.blobs[i].data(), pass.blobs[i].size(), &s), OK)
            << stage_kind_name(ShaderStageKind(i)) << "\n" << log.text();
        shaders.push_back(s);
      }
      context->set_shader(ShaderStageKind(i), s);
    }
  }

  // Draws the pass's three vertices, with nothing else bound, into a 4 x 4 target and reads it.
  Image draw_alone(Pass& pass) {
    Ref<Texture2D> texture;
    Ref<RenderTargetView> view;
    target(4, 4, FORMAT_R8G8B8A8_UNORM, texture, view);
    use(pass);
    context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->draw(3, 0);
    return read(texture.get());
  }

  StageBlob reflection(const Vector<u8>& blob) {
    StageBlob b(allocator);
    EXPECT_TRUE(hlsl::reflect(blob.data(), blob.size(), "test", b));
    return b;
  }

  void buffer(const void* data, u32 size, u32 binds, Ref<Buffer>& out) {
    const SubresourceData initial{data, 0, 0};
    ASSERT_EQ(device->create_buffer(buffer_desc(size, USAGE_IMMUTABLE, binds), &initial, out.out()), OK);
  }

  // A w x h colour target bound alone, with a viewport over it; depth is off.
  void target(u32 w, u32 h, Format format, Ref<Texture2D>& texture, Ref<RenderTargetView>& view) {
    ASSERT_EQ(device->create_texture_2d(texture_desc(w, h, format, BIND_RENDER_TARGET), nullptr, texture.out()), OK);
    ASSERT_EQ(device->create_render_target_view(texture.get(), nullptr, view.out()), OK);
    context->clear_render_target_view(view.get(), BLACK);
    RenderTargetView* views[] = {view.get()};
    context->om_set_render_targets(1, views, nullptr);
    const Viewport v{0, 0, f32(w), f32(h), 0, 1};
    context->rs_set_viewports(1, &v);
    DepthStencilDesc d{};
    ASSERT_EQ(device->create_depth_stencil_state(d, no_depth.out()), OK);
    context->om_set_depth_stencil_state(no_depth.get(), 0);
  }

  void sampler(Filter filter, TextureAddressMode address, Ref<SamplerState>& out) {
    SamplerDesc d{};
    d.filter = filter;
    d.address_u = d.address_v = d.address_w = address;
    d.max_anisotropy = 1;
    d.max_lod = 1000;
    ASSERT_EQ(device->create_sampler_state(d, out.out()), OK);
  }

  // A 2 x 2 RGBA8 texture with the given texels (rows top to bottom) and its view.
  void texture2x2(const u8 (&texels)[16], Ref<Texture2D>& texture, Ref<ShaderResourceView>& view) {
    const SubresourceData initial{texels, 8, 0};
    ASSERT_EQ(device->create_texture_2d(texture_desc(2, 2, FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE), &initial,
                                        texture.out()),
              OK);
    ASSERT_EQ(device->create_shader_resource_view(texture.get(), nullptr, view.out()), OK);
  }

  Image read(Texture2D* texture, Image::Kind kind = Image::RGBA8) {
    Image image(allocator, kind);
    EXPECT_EQ(context->read_back(texture, 0, image), OK);
    return image;
  }

  std::vector<Shader*> shaders;
  Ref<DepthStencilState> no_depth;
};

// A fullscreen triangle from the vertex index alone, shared by the pixel-stage fixtures.
#define FULLSCREEN_VS                                                    \
  "float4 vs_main(uint id : SV_VertexID) : SV_Position {\n"              \
  "  float2 p = float2((id << 1) & 2, id & 2);\n"                        \
  "  return float4(p * float2(2, -2) + float2(-1, 1), 0.5, 1);\n"         \
  "}\n"

u8 unorm(f32 v) { return u8(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

void expect_colour(const Image& image, u32 x, u32 y, const f32 (&expected)[4]) {
  for (u32 c = 0; c < 4; ++c)
    EXPECT_NEAR(image.texel8(x, y)[c], unorm(expected[c]), 1) << "pixel " << x << "," << y << " channel " << c;
}

}  // namespace

// mul(p, M) of a default (column-major) matrix stored transposed, as the variable binders store
// every matrix, and of a row_major one stored as it is, both equal the CPU's p x M.
TEST_F(ShaderDrawTest, MatrixProductsMatchTheCpu) {
  const char* code = FULLSCREEN_VS R"(
cbuffer transform : register(b1) { float4x4 world; row_major float4x4 rows; };
struct Targets { float4 by_columns : SV_Target0; float4 by_rows : SV_Target1; };
Targets ps_main(float4 pos : SV_Position) {
  float4 p = float4(pos.xy, pos.x * 0.25 - pos.y, 1);
  Targets o;
  o.by_columns = mul(p, world);
  o.by_rows = mul(p, rows);
  return o;
})";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::VERTEX, ShaderStageKind::PIXEL}));
  const Matrix4x4 m = {{1.5f, -2, 0.25f, 3, 0.5f, 4, -1, 0.125f, -3, 0.75f, 2, -0.5f, 10, -20, 30, 1}};
  u8 bytes[128];
  binder_math::store_transposed(bytes, m, 64);
  memcpy(bytes + 64, m.v, 64);
  // Offsets as the reflection gives them: the engine writes by them.
  const StageBlob ps = reflection(pass[ShaderStageKind::PIXEL]);
  ASSERT_EQ(ps.buffers.size(), 1u);
  ASSERT_EQ(ps.buffers[0].size, 128u);
  EXPECT_EQ(ps.buffers[0].variables[1].offset, 64u);
  Ref<Buffer> constants;
  buffer(bytes, 128, BIND_CONSTANT_BUFFER, constants);

  Ref<Texture2D> textures[2];
  Ref<RenderTargetView> views[2];
  target(4, 4, FORMAT_R32G32B32A32_FLOAT, textures[1], views[1]);
  target(4, 4, FORMAT_R32G32B32A32_FLOAT, textures[0], views[0]);
  RenderTargetView* both[] = {views[0].get(), views[1].get()};
  context->om_set_render_targets(2, both, nullptr);
  use(pass);
  Buffer* cb[] = {constants.get()};
  context->set_constant_buffers(ShaderStageKind::PIXEL, 1, 1, cb);
  context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->draw(3, 0);

  for (u32 t = 0; t < 2; ++t) {
    const Image image = read(textures[t].get(), Image::RGBA32F);
    for (u32 y = 0; y < 4; ++y) {
      for (u32 x = 0; x < 4; ++x) {
        // The pixel's centre, rows from the top.
        const f32 p[4] = {x + 0.5f, y + 0.5f, (x + 0.5f) * 0.25f - (y + 0.5f), 1};
        for (u32 c = 0; c < 4; ++c) {
          const f32 expected = p[0] * m.v[c] + p[1] * m.v[4 + c] + p[2] * m.v[8 + c] + p[3] * m.v[12 + c];
          EXPECT_NEAR(image.texelf(x, y)[c], expected, 1e-5f * std::max(1.0f, std::fabs(expected)))
              << "target " << t << " pixel " << x << "," << y << " component " << c;
        }
      }
    }
  }
}

// Every member of a constant buffer reads back bit for bit when written at the offsets the
// reflection reports: packed scalars and vectors, arrays, matrices of both orders, integers.
TEST_F(ShaderDrawTest, ConstantBufferMembersReadExactlyAtTheirReflectedOffsets) {
  const char* code = R"(
cbuffer values : register(b2) {
  float a; float2 b; float3 c; float d; int e; uint f; float g[3]; float3x3 m; row_major float2x3 r;
  int2 h; float4 colours[2]; float last;
};
RWStructuredBuffer<uint> results : register(u0);
[numthreads(1, 1, 1)]
void cs_main() {
  uint n = 0;
  results[n++] = asuint(a);
  for (uint i = 0; i < 2; ++i) results[n++] = asuint(b[i]);
  for (uint i = 0; i < 3; ++i) results[n++] = asuint(c[i]);
  results[n++] = asuint(d);
  results[n++] = asuint(e);
  results[n++] = f;
  for (uint i = 0; i < 3; ++i) results[n++] = asuint(g[i]);
  for (uint i = 0; i < 3; ++i) for (uint j = 0; j < 3; ++j) results[n++] = asuint(m[i][j]);
  for (uint i = 0; i < 2; ++i) for (uint j = 0; j < 3; ++j) results[n++] = asuint(r[i][j]);
  for (uint i = 0; i < 2; ++i) results[n++] = asuint(h[i]);
  for (uint k = 0; k < 2; ++k) for (uint i = 0; i < 4; ++i) results[n++] = asuint(colours[k][i]);
  results[n++] = asuint(last);
})";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::COMPUTE}));
  const StageBlob cs = reflection(pass[ShaderStageKind::COMPUTE]);
  ASSERT_EQ(cs.buffers.size(), 1u);

  // Each element in the order the shader reads them: arrays by element, matrices by row then
  // column. Array elements and matrix rows or columns are 16 bytes apart.
  enum Kind { FLOAT, INT, UINT };
  const struct {
    const char* name;
    Kind kind;
    u32 rows, columns;
  } members[] = {
      {"a", FLOAT, 1, 1}, {"b", FLOAT, 1, 2}, {"c", FLOAT, 1, 3}, {"d", FLOAT, 1, 1},
      {"e", INT, 1, 1},   {"f", UINT, 1, 1},  {"g", FLOAT, 1, 1}, {"m", FLOAT, 3, 3},
      {"r", FLOAT, 2, 3}, {"h", INT, 1, 2},   {"colours", FLOAT, 1, 4}, {"last", FLOAT, 1, 1},
  };
  std::vector<u8> bytes(cs.buffers[0].size, 0xee);
  std::vector<u32> expected;
  for (const auto& member : members) {
    const BufferVariable* v = nullptr;
    for (const BufferVariable& candidate : cs.buffers[0].variables)
      v = strcmp(candidate.name.c_str(), member.name) == 0 ? &candidate : v;
    ASSERT_NE(v, nullptr) << member.name;
    const bool matrix = member.rows > 1;
    for (u32 k = 0; k < std::max(v->elements, 1u); ++k) {
      for (u32 i = 0; i < member.rows; ++i) {
        for (u32 j = 0; j < member.columns; ++j) {
          const u32 n = u32(expected.size());
          u32 bits;
          if (member.kind == FLOAT) {
            const f32 value = 0.5f + f32(n) * 1.25f;
            memcpy(&bits, &value, 4);
          } else {
            bits = member.kind == INT ? u32(-7 - i32(n)) : 0x80000000u + n;
          }
          u32 at = v->offset + k * 16 + j * 4;
          if (matrix)
            at = v->offset + (v->variable_class == VariableClass::MATRIX_ROWS ? i * 16 + j * 4 : j * 16 + i * 4);
          ASSERT_LE(at + 4, bytes.size()) << member.name;
          memcpy(bytes.data() + at, &bits, 4);
          expected.push_back(bits);
        }
      }
    }
  }
  Ref<Buffer> constants, results;
  buffer(bytes.data(), u32(bytes.size()), BIND_CONSTANT_BUFFER, constants);
  BufferDesc rd = buffer_desc(u32(expected.size()) * 4, USAGE_DEFAULT, BIND_UNORDERED_ACCESS);
  rd.misc_flags = RESOURCE_MISC_BUFFER_STRUCTURED;
  rd.structure_byte_stride = 4;
  ASSERT_EQ(device->create_buffer(rd, nullptr, results.out()), OK);
  Ref<UnorderedAccessView> uav;
  ASSERT_EQ(device->create_unordered_access_view(results.get(), nullptr, uav.out()), OK);

  use(pass);
  Buffer* cb[] = {constants.get()};
  context->set_constant_buffers(ShaderStageKind::COMPUTE, 2, 1, cb);
  UnorderedAccessView* uavs[] = {uav.get()};
  context->cs_set_unordered_access_views(0, 1, uavs);
  context->dispatch(1, 1, 1);
  const std::vector<u8> stored = buffer_bytes(results.get());
  for (u32 n = 0; n < expected.size(); ++n) {
    u32 got;
    memcpy(&got, stored.data() + n * 4, 4);
    EXPECT_EQ(got, expected[n]) << "element " << n;
  }
}

// The pixel stage declares its inputs in the opposite order of the vertex stage's outputs; each
// still receives the value of its semantic.
TEST_F(ShaderDrawTest, VaryingsPairBySemanticAcrossDeclarationOrders) {
  const char* code = R"(
struct VsOut {
  float4 position : SV_Position; float4 a : TEXCOORD0; float2 b : TEXCOORD3; float4 c : COLOR0; float d : COLOR1;
};
VsOut vs_main(uint id : SV_VertexID) {
  VsOut o;
  float2 p = float2((id << 1) & 2, id & 2);
  o.position = float4(p * float2(2, -2) + float2(-1, 1), 0.5, 1);
  o.a = float4(10, 20, 30, 40) / 255;
  o.b = float2(50, 60) / 255;
  o.c = float4(70, 80, 90, 100) / 255;
  o.d = 110.0 / 255;
  return o;
}
float4 ps_main(float d : COLOR1, float4 c : COLOR0, float2 b : TEXCOORD3, float4 a : TEXCOORD0) : SV_Target {
  return float4(a.y, b.y, c.z, d);
})";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::VERTEX, ShaderStageKind::PIXEL}));
  const Image image = draw_alone(pass);
  for (u32 y = 0; y < 4; ++y) {
    for (u32 x = 0; x < 4; ++x) {
      const u8* t = image.texel8(x, y);
      EXPECT_EQ(t[0], 20);
      EXPECT_EQ(t[1], 60);
      EXPECT_EQ(t[2], 90);
      EXPECT_EQ(t[3], 110);
    }
  }
}

// The older syntax: POSITION and COLOR semantics through an input layout with a normalised byte
// colour, a sampler2D read with tex2D, and a COLOR output.
TEST_F(ShaderDrawTest, OlderSyntaxDrawsWithSampler2DAndColourSemantics) {
  const char* code = R"(
sampler2D picture;
void vs_main(float3 p : POSITION, float4 c : COLOR, out float4 position : POSITION, out float4 colour : COLOR0,
             out float2 uv : TEXCOORD0) {
  position = float4(p, 1);
  colour = c;
  uv = p.xy * float2(0.5, -0.5) + 0.5;
}
float4 ps_main(float4 colour : COLOR0, float2 uv : TEXCOORD0) : COLOR {
  return tex2D(picture, uv) * colour;
})";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::VERTEX, ShaderStageKind::PIXEL}));
  const InputElementDesc elements[] = {
      {"POSITION", 0, FORMAT_R32G32B32_FLOAT, 0, 0, INPUT_PER_VERTEX_DATA, 0},
      {"COLOR", 0, FORMAT_R8G8B8A8_UNORM, 0, 12, INPUT_PER_VERTEX_DATA, 0},
  };
  const Vector<u8>& vs = pass[ShaderStageKind::VERTEX];
  Ref<InputLayout> layout;
  ASSERT_EQ(device->create_input_layout(elements, 2, vs.data(), vs.size(), layout.out()), OK) << log.text();
  // A quad over the whole target as two clockwise triangles, one colour at every corner.
  struct Vertex {
    f32 x, y, z;
    u8 colour[4];
  };
  const u8 tint[4] = {255, 128, 64, 255};
  auto corner = [&](f32 x, f32 y) { return Vertex{x, y, 0.5f, {tint[0], tint[1], tint[2], tint[3]}}; };
  const Vertex vertices[] = {corner(-1, 1), corner(1, 1),  corner(-1, -1),
                             corner(1, 1),  corner(1, -1), corner(-1, -1)};
  Ref<Buffer> vb;
  buffer(vertices, sizeof vertices, BIND_VERTEX_BUFFER, vb);
  const u8 texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  Ref<Texture2D> picture;
  Ref<ShaderResourceView> srv;
  texture2x2(texels, picture, srv);
  Ref<SamplerState> point;
  sampler(FILTER_MIN_MAG_MIP_POINT, TEXTURE_ADDRESS_CLAMP, point);

  Ref<Texture2D> texture;
  Ref<RenderTargetView> view;
  target(8, 8, FORMAT_R8G8B8A8_UNORM, texture, view);
  use(pass);
  Buffer* vbs[] = {vb.get()};
  const u32 stride = sizeof(Vertex), offset = 0;
  context->ia_set_input_layout(layout.get());
  context->ia_set_vertex_buffers(0, 1, vbs, &stride, &offset);
  context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  ShaderResourceView* srvs[] = {srv.get()};
  SamplerState* samplers[] = {point.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, srvs);
  context->set_samplers(ShaderStageKind::PIXEL, 0, 1, samplers);
  context->draw(6, 0);
  const Image image = read(texture.get());
  for (u32 y = 0; y < 8; ++y) {
    for (u32 x = 0; x < 8; ++x) {
      const u8* texel = texels + ((y / 4) * 2 + x / 4) * 4;
      f32 expected[4];
      for (u32 c = 0; c < 4; ++c)
        expected[c] = (texel[c] / 255.0f) * (tint[c] / 255.0f);
      expect_colour(image, x, y, expected);
    }
  }
}

// In the older syntax a geometry stage reads the POSITION the vertex stage wrote, which is the
// position itself, and passes it on the same way.
TEST_F(ShaderDrawTest, GeometryStageReadsThePositionTheVertexStageWrote) {
  const char* code = R"(
struct Vertex { float4 position : POSITION; float4 colour : COLOR0; };
Vertex vs_main(uint id : SV_VertexID) {
  Vertex o;
  float2 p = float2((id << 1) & 2, id & 2);
  o.position = float4(p * float2(2, -2) + float2(-1, 1), 0.5, 1);
  o.colour = float4(30, 60, 90, 255) / 255;
  return o;
}
[maxvertexcount(3)]
void gs_main(triangle Vertex corners[3], inout TriangleStream<Vertex> stream) {
  for (int i = 0; i < 3; ++i) {
    Vertex o = corners[i];
    o.colour.g = o.position.z;
    stream.Append(o);
  }
}
float4 ps_main(float4 colour : COLOR0) : COLOR { return colour; })";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::VERTEX, ShaderStageKind::GEOMETRY, ShaderStageKind::PIXEL}));
  const Image image = draw_alone(pass);
  for (u32 y = 0; y < 4; ++y) {
    for (u32 x = 0; x < 4; ++x)
      expect_colour(image, x, y, {30 / 255.0f, 0.5f, 90 / 255.0f, 1});
  }
}

// One texture read through two samplers (clamped and wrapped) and with Load: three texture units,
// each with its own sampler state or none.
TEST_F(ShaderDrawTest, OneTextureWithTwoSamplersAndLoad) {
  const char* code = FULLSCREEN_VS R"(
Texture2D picture : register(t3);
SamplerState clamped : register(s0);
SamplerState wrapped : register(s2);
float4 ps_main(float4 pos : SV_Position) : SV_Target {
  float2 uv = pos.xy / 4 - 0.5;
  int2 texel = int2(pos.xy) % 2;
  return float4(picture.Sample(clamped, uv).r, picture.Sample(wrapped, uv).g, picture.Load(int3(texel, 0)).b, 1);
})";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::VERTEX, ShaderStageKind::PIXEL}));
  const StageBlob ps = reflection(pass[ShaderStageKind::PIXEL]);
  ASSERT_EQ(ps.samplers.size(), 3u);
  const u8 texels[16] = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255};
  Ref<Texture2D> picture;
  Ref<ShaderResourceView> srv;
  texture2x2(texels, picture, srv);
  Ref<SamplerState> clamped, wrapped;
  sampler(FILTER_MIN_MAG_MIP_POINT, TEXTURE_ADDRESS_CLAMP, clamped);
  sampler(FILTER_MIN_MAG_MIP_POINT, TEXTURE_ADDRESS_WRAP, wrapped);

  Ref<Texture2D> texture;
  Ref<RenderTargetView> view;
  target(8, 8, FORMAT_R8G8B8A8_UNORM, texture, view);
  use(pass);
  ShaderResourceView* srvs[] = {srv.get()};
  SamplerState* samplers[] = {clamped.get(), nullptr, wrapped.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 3, 1, srvs);
  context->set_samplers(ShaderStageKind::PIXEL, 0, 3, samplers);
  context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->draw(3, 0);
  const Image image = read(texture.get());
  // Texel coordinates run from -0.75 to 2.75 in steps of 0.5: none on a texel's edge.
  auto texel_of = [](u32 x, bool wrap) {
    const f32 t = (x + 0.5f) / 2 - 1;
    const i32 i = i32(std::floor(t));
    return wrap ? u32(((i % 2) + 2) % 2) : u32(std::clamp(i, 0, 1));
  };
  for (u32 y = 0; y < 8; ++y) {
    for (u32 x = 0; x < 8; ++x) {
      const u8* t = image.texel8(x, y);
      EXPECT_EQ(t[0], texels[(texel_of(y, false) * 2 + texel_of(x, false)) * 4 + 0]) << x << "," << y;
      EXPECT_EQ(t[1], texels[(texel_of(y, true) * 2 + texel_of(x, true)) * 4 + 1]) << x << "," << y;
      EXPECT_EQ(t[2], texels[((y % 2) * 2 + x % 2) * 4 + 2]) << x << "," << y;
    }
  }
}

// Instanced from a first instance of 3: the per-instance data starts at element 3 while
// SV_InstanceID counts from 0, as Direct3D 11 draws.
TEST_F(ShaderDrawTest, FirstInstanceOffsetsInstanceDataButNotTheInstanceId) {
  const char* code = R"(
struct VsOut { float4 position : SV_Position; float4 colour : COLOR0; };
VsOut vs_main(float2 p : POSITION, float4 colour : COLOR3, uint instance : SV_InstanceID) {
  VsOut o;
  o.position = float4(p.x + instance * 0.5, p.y, 0.5, 1);
  o.colour = colour;
  return o;
}
float4 ps_main(VsOut i) : SV_Target { return i.colour; })";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::VERTEX, ShaderStageKind::PIXEL}));
  const InputElementDesc elements[] = {
      {"POSITION", 0, FORMAT_R32G32_FLOAT, 0, 0, INPUT_PER_VERTEX_DATA, 0},
      {"COLOR", 3, FORMAT_R8G8B8A8_UNORM, 1, 0, INPUT_PER_INSTANCE_DATA, 1},
  };
  const Vector<u8>& vs = pass[ShaderStageKind::VERTEX];
  Ref<InputLayout> layout;
  ASSERT_EQ(device->create_input_layout(elements, 2, vs.data(), vs.size(), layout.out()), OK) << log.text();
  // The left quarter of the target, clockwise.
  const f32 quad[] = {-1, 1, -0.5f, 1, -1, -1, -0.5f, 1, -0.5f, -1, -1, -1};
  const u8 colours[5][4] = {{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}, {200, 100, 50, 255}, {25, 75, 125, 255}};
  Ref<Buffer> vb, ib;
  buffer(quad, sizeof quad, BIND_VERTEX_BUFFER, vb);
  buffer(colours, sizeof colours, BIND_VERTEX_BUFFER, ib);

  Ref<Texture2D> texture;
  Ref<RenderTargetView> view;
  target(8, 2, FORMAT_R8G8B8A8_UNORM, texture, view);
  use(pass);
  Buffer* vbs[] = {vb.get(), ib.get()};
  const u32 strides[] = {8, 4}, offsets[] = {0, 0};
  context->ia_set_input_layout(layout.get());
  context->ia_set_vertex_buffers(0, 2, vbs, strides, offsets);
  context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->draw_instanced(6, 2, 0, 3);
  const Image image = read(texture.get());
  for (u32 x = 0; x < 8; ++x) {
    const u8* expected = x < 2 ? colours[3] : x < 4 ? colours[4] : nullptr;
    for (u32 c = 0; c < 4; ++c)
      EXPECT_EQ(image.texel8(x, 1)[c], expected ? expected[c] : 0) << "column " << x << " channel " << c;
  }
}

// Joint indices stored as integer bits in 32-bit float components reach an integer input bit for
// bit; components the element lacks read as (0, 0, 1) for the last ones, as for every input.
TEST_F(ShaderDrawTest, IntegerInputsTakeTheBitsOfFloatComponents) {
  const char* code = R"(
struct VsOut { float4 position : SV_Position; float4 colour : COLOR0; };
VsOut vs_main(float2 p : POSITION, uint4 joints : BLENDINDICES) {
  VsOut o;
  o.position = float4(p, 0.5, 1);
  o.colour = float4(joints) / 255.0;
  return o;
}
float4 ps_main(VsOut i) : SV_Target { return i.colour; })";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::VERTEX, ShaderStageKind::PIXEL}));
  const struct {
    Format format;
    u32 components;
    u8 expected[4];
  } cases[] = {{FORMAT_R32G32B32A32_FLOAT, 4, {10, 40, 200, 250}}, {FORMAT_R32G32B32_FLOAT, 3, {10, 40, 200, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.components);
    const InputElementDesc elements[] = {
        {"POSITION", 0, FORMAT_R32G32_FLOAT, 0, 0, INPUT_PER_VERTEX_DATA, 0},
        {"BLENDINDICES", 0, c.format, 0, 8, INPUT_PER_VERTEX_DATA, 0},
    };
    const Vector<u8>& vs = pass[ShaderStageKind::VERTEX];
    Ref<InputLayout> layout;
    ASSERT_EQ(device->create_input_layout(elements, 2, vs.data(), vs.size(), layout.out()), OK) << log.text();
    // A triangle over the whole target; each vertex: x, y, then the joints' bits.
    std::vector<u32> vertices;
    const f32 corners[3][2] = {{-1, 3}, {3, -1}, {-1, -1}};
    for (const auto& corner : corners) {
      for (const f32 v : corner) {
        u32 bits;
        memcpy(&bits, &v, 4);
        vertices.push_back(bits);
      }
      for (u32 k = 0; k < c.components; ++k)
        vertices.push_back(c.expected[k]);
    }
    Ref<Buffer> vb;
    buffer(vertices.data(), u32(vertices.size() * 4), BIND_VERTEX_BUFFER, vb);
    Ref<Texture2D> texture;
    Ref<RenderTargetView> view;
    target(2, 2, FORMAT_R8G8B8A8_UNORM, texture, view);
    use(pass);
    Buffer* vbs[] = {vb.get()};
    const u32 stride = 8 + 4 * c.components, offset = 0;
    context->ia_set_input_layout(layout.get());
    context->ia_set_vertex_buffers(0, 1, vbs, &stride, &offset);
    context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->draw(3, 0);
    const Image image = read(texture.get());
    for (u32 k = 0; k < 4; ++k)
      EXPECT_EQ(image.texel8(1, 1)[k], c.expected[k]) << "channel " << k;
  }
}

// A triangle patch through the hull and domain stages: the tessellated triangles cover what the
// patch covers, face the way the hull stage's output topology says (back faces are culled), and
// each pixel's domain location is its barycentric position in the patch.
TEST_F(ShaderDrawTest, HullAndDomainStagesTessellateAPatch) {
  const char* code = R"(
struct Point { float4 position : POSITION; };
Point vs_main(uint id : SV_VertexID) {
  // Top left, top right, bottom left: clockwise on the target.
  const float2 corners[3] = { float2(-1, 1), float2(1, 1), float2(-1, -1) };
  Point o;
  o.position = float4(corners[id], 0.5, 1);
  return o;
}
cbuffer tessellation : register(b0) { float level; };
struct Factors { float edges[3] : SV_TessFactor; float inside : SV_InsideTessFactor; float alpha : TEXCOORD2; };
Factors patch_factors(InputPatch<Point, 3> patch) {
  Factors f;
  f.edges[0] = f.edges[1] = f.edges[2] = level;
  f.inside = level;
  f.alpha = 1;
  return f;
}
[domain("tri")] [partitioning("integer")] [outputtopology("triangle_cw")] [outputcontrolpoints(3)]
[patchconstantfunc("patch_factors")]
Point hs_main(InputPatch<Point, 3> patch, uint i : SV_OutputControlPointID) { return patch[i]; }
struct DsOut { float4 position : SV_Position; float4 weights : TEXCOORD0; };
[domain("tri")]
DsOut ds_main(Factors f, float3 w : SV_DomainLocation, const OutputPatch<Point, 3> patch) {
  DsOut o;
  o.position = patch[0].position * w.x + patch[1].position * w.y + patch[2].position * w.z;
  o.weights = float4(w, f.alpha);
  return o;
}
float4 ps_main(DsOut i) : SV_Target { return i.weights; })";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code,
                      {ShaderStageKind::VERTEX, ShaderStageKind::HULL, ShaderStageKind::DOMAIN, ShaderStageKind::PIXEL}));
  const f32 level[4] = {3, 0, 0, 0};
  Ref<Buffer> constants;
  buffer(level, 16, BIND_CONSTANT_BUFFER, constants);
  Ref<Texture2D> texture;
  Ref<RenderTargetView> view;
  target(8, 8, FORMAT_R8G8B8A8_UNORM, texture, view);
  use(pass);
  Buffer* cb[] = {constants.get()};
  context->set_constant_buffers(ShaderStageKind::HULL, 0, 1, cb);
  context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST);
  context->draw(3, 0);
  const Image image = read(texture.get());
  for (u32 y = 0; y < 8; ++y) {
    for (u32 x = 0; x < 8; ++x) {
      if (x + y == 7)
        continue;  // centred on the diagonal edge
      if (x + y > 7) {
        expect_colour(image, x, y, BLACK);
        continue;
      }
      // Barycentric weights of the pixel's centre: corner 1 grows to the right, corner 2 down.
      const f32 w1 = (x + 0.5f) / 8, w2 = (y + 0.5f) / 8;
      expect_colour(image, x, y, {1 - w1 - w2, w1, w2, 1});
    }
  }
}

// A compute shader writes an image through a view of another format than the image declares;
// resources named with GLSL's reserved words ("output", "input", "sample") bind by their HLSL names.
TEST_F(ShaderDrawTest, ComputeWritesAnImageNamedWithAReservedWord) {
  const char* code = R"(
cbuffer input : register(b0) { float4 sample; };
RWTexture2D<float4> output : register(u1);
[numthreads(4, 4, 1)]
void cs_main(uint3 id : SV_DispatchThreadID) { output[id.xy] = float4(id.xy / 255.0, sample.zw); })";
  Pass pass(allocator);
  ASSERT_TRUE(compile(pass, code, {ShaderStageKind::COMPUTE}));
  const StageBlob cs = reflection(pass[ShaderStageKind::COMPUTE]);
  ASSERT_EQ(cs.bound_resources.size(), 2u);
  EXPECT_STREQ(cs.bound_resources[0].name.c_str(), "output");
  EXPECT_EQ(cs.bound_resources[0].type, BoundResourceType::UAV_TYPED);
  EXPECT_EQ(cs.bound_resources[0].bind_point, 1u);
  EXPECT_STREQ(cs.bound_resources[1].name.c_str(), "input");
  ASSERT_EQ(cs.buffers.size(), 1u);
  EXPECT_STREQ(cs.buffers[0].variables[0].name.c_str(), "sample");

  const f32 values[4] = {0, 0, 128 / 255.0f, 1};
  Ref<Buffer> constants;
  buffer(values, 16, BIND_CONSTANT_BUFFER, constants);
  Ref<Texture2D> picture;
  ASSERT_EQ(device->create_texture_2d(texture_desc(8, 8, FORMAT_R8G8B8A8_UNORM, BIND_UNORDERED_ACCESS), nullptr,
                                      picture.out()),
            OK);
  Ref<UnorderedAccessView> uav;
  ASSERT_EQ(device->create_unordered_access_view(picture.get(), nullptr, uav.out()), OK);
  use(pass);
  Buffer* cb[] = {constants.get()};
  context->set_constant_buffers(ShaderStageKind::COMPUTE, 0, 1, cb);
  UnorderedAccessView* uavs[] = {uav.get()};
  context->cs_set_unordered_access_views(1, 1, uavs);
  context->dispatch(2, 2, 1);
  const Image image = read(picture.get());
  for (u32 y = 0; y < 8; ++y) {
    for (u32 x = 0; x < 8; ++x) {
      const u8* t = image.texel8(x, y);
      EXPECT_EQ(t[0], x);
      EXPECT_EQ(t[1], y);
      EXPECT_EQ(t[2], 128);
      EXPECT_EQ(t[3], 255);
    }
  }
}

}  // namespace tundra::gpu::test
