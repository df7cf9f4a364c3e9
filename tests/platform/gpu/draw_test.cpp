#include <cmath>
#include <thread>

#include "platform/gpu/command_list.h"
#include "platform/gpu/gl/gl_device.h"
#include "platform/window/native_window.h"
#include "tests/platform/gpu/gpu_fixture.h"

namespace tundra::gpu::test {

namespace {

// A fullscreen triangle from the vertex id alone; its winding on the target flips with `flip`.
const char* FULLSCREEN_VS = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
layout(std140, binding = 0) uniform Placement { vec4 depth_flip; };
void main() {
  vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2) * 2.0 - 1.0;
  if (depth_flip.y != 0.0) p = p.yx;
  gl_Position = vec4(p, depth_flip.x, 1.0);
}
)";

// Writes the colour of its constant buffer (and a second colour for dual-source blending).
const char* COLOR_PS = R"(#version 450
layout(std140, binding = 60) uniform Color { vec4 color; vec4 color1; };
layout(location = 0, index = 0) out vec4 target0;
layout(location = 0, index = 1) out vec4 target1;
void main() { target0 = color; target1 = color1; }
)";

// Samples resource slot 0 with sampler slot 0 at the pixel's place in a 0..1 square.
const char* SAMPLE_PS = R"(#version 450
layout(binding = 128) uniform sampler2D tex;
layout(location = 0) out vec4 target0;
void main() { target0 = texture(tex, gl_FragCoord.xy / vec2(textureSize(tex, 0))); }
)";

class DrawTest : public GpuTest {
protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure())
      return;
    vs = shader(ShaderStageKind::VERTEX, FULLSCREEN_VS, {{0, 0, 16}});
    ps = shader(ShaderStageKind::PIXEL, COLOR_PS, {{0, 60, 32}});
    ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER,
                                                CPU_ACCESS_WRITE),
                                    nullptr, placement.out()),
              OK);
    ASSERT_EQ(device->create_buffer(buffer_desc(32, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER,
                                                CPU_ACCESS_WRITE),
                                    nullptr, colors.out()),
              OK);
    target(8, 8, FORMAT_R8G8B8A8_UNORM);
    // Draws ignore depth unless a test asks for it.
    DepthStencilDesc d{};
    ASSERT_EQ(device->create_depth_stencil_state(d, no_depth.out()), OK);
    context->om_set_depth_stencil_state(no_depth.get(), 0);
  }

  void TearDown() override {
    if (context)
      context->clear_state();
    for (Shader*& s : shaders)
      s->release();
    shaders.clear();
    rt.reset();
    rtv.reset();
    depth.reset();
    dsv.reset();
    placement.reset();
    colors.reset();
    no_depth.reset();
    GpuTest::TearDown();
  }

  Shader* shader(ShaderStageKind stage, const char* glsl,
                 std::initializer_list<UniformBlockBinding> blocks = {},
                 std::initializer_list<CombinedSampler> samplers = {},
                 std::initializer_list<StorageBlockBinding> storage = {},
                 std::initializer_list<ImageBinding> images = {}) {
    StageBlob b(allocator);
    b.stage = stage;
    b.glsl = String(allocator, glsl);
    for (const UniformBlockBinding& u : blocks)
      b.uniform_blocks.push_back(u);
    for (const CombinedSampler& c : samplers)
      b.samplers.push_back(c);
    for (const StorageBlockBinding& sb : storage)
      b.storage_blocks.push_back(sb);
    for (const ImageBinding& i : images)
      b.images.push_back(i);
    Vector<u8> bytes(allocator);
    write_stage_blob(b, bytes);
    Shader* s = nullptr;
    EXPECT_EQ(device->create_shader(stage, bytes.data(), bytes.size(), &s), OK) << log.text();
    if (s)
      shaders.push_back(s);
    return s;
  }

  // An 8 x 8 colour target (and depth-stencil) bound with a full viewport.
  void target(u32 w, u32 h, Format format, u32 samples = 1) {
    Texture2DDesc d = texture_desc(w, h, format, BIND_RENDER_TARGET | BIND_SHADER_RESOURCE);
    d.sample_desc.count = samples;
    ASSERT_EQ(device->create_texture_2d(d, nullptr, rt.out()), OK);
    RenderTargetViewDesc rd{format == FORMAT_R8G8B8A8_TYPELESS ? FORMAT_R8G8B8A8_UNORM : format,
                            samples > 1 ? RTV_DIMENSION_TEXTURE2DMS : RTV_DIMENSION_TEXTURE2D, 0,
                            0, 1};
    ASSERT_EQ(device->create_render_target_view(rt.get(), &rd, rtv.out()), OK);
    Texture2DDesc dd = texture_desc(w, h, FORMAT_R24G8_TYPELESS, BIND_DEPTH_STENCIL);
    dd.sample_desc.count = samples;
    ASSERT_EQ(device->create_texture_2d(dd, nullptr, depth.out()), OK);
    DepthStencilViewDesc dv{FORMAT_D24_UNORM_S8_UINT,
                            samples > 1 ? DSV_DIMENSION_TEXTURE2DMS : DSV_DIMENSION_TEXTURE2D, 0, 0,
                            1};
    ASSERT_EQ(device->create_depth_stencil_view(depth.get(), &dv, dsv.out()), OK);
    context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH | CLEAR_STENCIL, 1.0f, 0);
    RenderTargetView* targets[] = {rtv.get()};
    context->om_set_render_targets(1, targets, dsv.get());
    Viewport v{0, 0, f32(w), f32(h), 0, 1};
    context->rs_set_viewports(1, &v);
  }

  // Binds a state, kept in `state`, that writes the depth of every fragment.
  void write_every_depth(Ref<DepthStencilState>& state) {
    DepthStencilDesc d{};
    d.depth_enable = true;
    d.depth_write_mask = 1;
    d.depth_func = COMPARISON_ALWAYS;
    ASSERT_EQ(device->create_depth_stencil_state(d, state.out()), OK);
    context->om_set_depth_stencil_state(state.get(), 0);
  }

  void write(Buffer* b, const f32* values, u32 count) {
    MappedSubresource m;
    ASSERT_EQ(context->map(b, 0, MAP_WRITE_DISCARD, 0, &m), OK);
    memcpy(m.data, values, count * 4);
    context->unmap(b, 0);
  }

  // Draws the fullscreen triangle at `z` in `color` with the shaders of the fixture; flipped, it
  // runs clockwise on the target and faces front under the default state.
  void fullscreen(const f32 color[4], f32 z = 0.5f, bool flip = true,
                  const f32* color1 = nullptr) {
    const f32 p[4] = {z, flip ? 1.0f : 0.0f, 0, 0};
    write(placement.get(), p, 4);
    f32 c[8] = {};
    memcpy(c, color, 16);
    if (color1)
      memcpy(c + 4, color1, 16);
    write(colors.get(), c, 8);
    Buffer* vs_buffers[] = {placement.get()};
    Buffer* ps_buffers[] = {colors.get()};
    context->set_shader(ShaderStageKind::VERTEX, vs);
    context->set_shader(ShaderStageKind::PIXEL, ps);
    context->set_constant_buffers(ShaderStageKind::VERTEX, 0, 1, vs_buffers);
    context->set_constant_buffers(ShaderStageKind::PIXEL, 0, 1, ps_buffers);
    context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->draw(3, 0);
  }

  // A full-screen draw in white through a pixel-stage sampler of the description; the frame.
  Image draw_sampled(const SamplerDesc& sd) {
    const f32 white[4] = {1, 1, 1, 1};
    Ref<SamplerState> sampler;
    EXPECT_EQ(device->create_sampler_state(sd, sampler.out()), OK);
    SamplerState* samplers[] = {sampler.get()};
    context->set_samplers(ShaderStageKind::PIXEL, 0, 1, samplers);
    fullscreen(white);
    return read();
  }

  Image read(u32 subresource = 0) {
    Image image(allocator);
    EXPECT_EQ(context->read_back(rt.get(), subresource, image), OK);
    return image;
  }

  void depth_stencil_at(u32 x, u32 y, f32& d, f32& s) {
    Image image(allocator, Image::RGBA32F);
    ASSERT_EQ(context->read_back(depth.get(), 0, image), OK);
    d = image.texelf(x, y)[0];
    s = image.texelf(x, y)[1];
  }

  Shader* vs = nullptr;
  Shader* ps = nullptr;
  std::vector<Shader*> shaders;
  Ref<Buffer> placement, colors;
  Ref<DepthStencilState> no_depth;
  Ref<Texture2D> rt, depth;
  Ref<RenderTargetView> rtv;
  Ref<DepthStencilView> dsv;
};

const f32 BLACK[4] = {0, 0, 0, 0};
const f32 WHITE[4] = {1, 1, 1, 1};

u8 unorm(f32 v) { return u8(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

// The fullscreen triangle in both windings, each cull mode, each front-face rule: it is drawn
// unless it faces the culled way. Unflipped it runs counter-clockwise on the target (rows down):
// (-1, -1), (3, -1), (-1, 3) are bottom left, bottom right, top left.
TEST_F(DrawTest, CullingFollowsFrontFaceAndWinding) {
  for (CullMode cull : {CULL_NONE, CULL_FRONT, CULL_BACK})
    for (bool front_ccw : {false, true})
      for (bool flip : {false, true}) {
        RasterizerDesc d{FILL_SOLID, cull, front_ccw, 0, 0, 0, true, false, false, false};
        Ref<RasterizerState> rs;
        ASSERT_EQ(device->create_rasterizer_state(d, rs.out()), OK);
        context->rs_set_state(rs.get());
        context->clear_render_target_view(rtv.get(), BLACK);
        fullscreen(WHITE, 0.5f, flip);
        bool clockwise = flip;
        bool front = front_ccw ? !clockwise : clockwise;
        bool drawn = cull == CULL_NONE || (cull == CULL_BACK ? front : !front);
        EXPECT_EQ(read().texel8(4, 4)[0], drawn ? 255 : 0)
            << "cull " << cull << " ccw " << front_ccw << " flip " << flip;
      }
}

TEST_F(DrawTest, WireframeDrawsEdgesOnly) {
  RasterizerDesc d{FILL_WIREFRAME, CULL_NONE, false, 0, 0, 0, true, false, false, false};
  Ref<RasterizerState> rs;
  ASSERT_EQ(device->create_rasterizer_state(d, rs.out()), OK);
  context->rs_set_state(rs.get());
  // Moved by two and a half texels, the triangle's left and top edges cross texel centres.
  Viewport v{2.5f, 2.5f, 8, 8, 0, 1};
  context->rs_set_viewports(1, &v);
  context->clear_render_target_view(rtv.get(), BLACK);
  fullscreen(WHITE);
  Image image = read();
  // The left edge runs down column 2; inside the triangle nothing is drawn.
  EXPECT_EQ(image.texel8(2, 5)[0], 255);
  EXPECT_EQ(image.texel8(5, 5)[0], 0);
  EXPECT_EQ(image.texel8(1, 1)[0], 0);
}

// Every comparison against a stored 0.5, with and without depth writes.
TEST_F(DrawTest, DepthComparisonsAndWrites) {
  auto passes = [](ComparisonFunc f, f32 z, f32 stored) {
    switch (f) {
      case COMPARISON_NEVER: return false;
      case COMPARISON_LESS: return z < stored;
      case COMPARISON_EQUAL: return z == stored;
      case COMPARISON_LESS_EQUAL: return z <= stored;
      case COMPARISON_GREATER: return z > stored;
      case COMPARISON_NOT_EQUAL: return z != stored;
      case COMPARISON_GREATER_EQUAL: return z >= stored;
      default: return true;
    }
  };
  for (u32 f = COMPARISON_NEVER; f <= COMPARISON_ALWAYS; ++f)
    for (f32 z : {0.25f, 0.5f, 0.75f})
      for (u32 write_mask : {0u, 1u}) {
        DepthStencilDesc d{};
        d.depth_enable = true;
        d.depth_write_mask = write_mask;
        d.depth_func = ComparisonFunc(f);
        Ref<DepthStencilState> ds;
        ASSERT_EQ(device->create_depth_stencil_state(d, ds.out()), OK);
        context->om_set_depth_stencil_state(ds.get(), 0);
        context->clear_render_target_view(rtv.get(), BLACK);
        context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH, 0.5f, 0);
        fullscreen(WHITE, z);
        // 0.5 is exact in 24 bits; z reaches the buffer exactly too.
        bool pass = passes(ComparisonFunc(f), z, 0.5f);
        f32 stored = 0, stencil = 0;
        depth_stencil_at(2, 2, stored, stencil);
        SCOPED_TRACE(testing::Message() << "func " << f << " z " << z << " write " << write_mask);
        EXPECT_EQ(read().texel8(2, 2)[0], pass ? 255 : 0);
        EXPECT_NEAR(stored, pass && write_mask ? z : 0.5f, 1e-6);
      }
}

TEST_F(DrawTest, StencilOperations) {
  struct Case {
    StencilOp op;
    u32 expected;  // from a stored 5 with reference 9
  };
  const Case cases[] = {
      {STENCIL_OP_KEEP, 5},      {STENCIL_OP_ZERO, 0}, {STENCIL_OP_REPLACE, 9},
      {STENCIL_OP_INCR_SAT, 6},  {STENCIL_OP_DECR_SAT, 4}, {STENCIL_OP_INVERT, 250},
      {STENCIL_OP_INCR, 6},      {STENCIL_OP_DECR, 4},
  };
  for (bool on_fail : {false, true})
    for (const Case& c : cases) {
      DepthStencilDesc d{};
      d.depth_enable = false;
      d.stencil_enable = true;
      d.stencil_read_mask = d.stencil_write_mask = 0xff;
      // Passing ops run with ALWAYS, failing ones with NEVER.
      DepthStencilOpDesc face{STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_KEEP,
                              on_fail ? COMPARISON_NEVER : COMPARISON_ALWAYS};
      (on_fail ? face.stencil_fail_op : face.stencil_pass_op) = c.op;
      d.front_face = d.back_face = face;
      Ref<DepthStencilState> ds;
      ASSERT_EQ(device->create_depth_stencil_state(d, ds.out()), OK);
      context->om_set_depth_stencil_state(ds.get(), 9);
      context->clear_depth_stencil_view(dsv.get(), CLEAR_STENCIL, 1.0f, 5);
      fullscreen(WHITE);
      f32 stored = 0, stencil = 0;
      depth_stencil_at(3, 3, stored, stencil);
      EXPECT_EQ(stencil, f32(c.expected)) << "op " << c.op << " on fail " << on_fail;
    }
  // Saturation and wrapping at the ends of the range.
  DepthStencilDesc d{};
  d.stencil_enable = true;
  d.stencil_read_mask = d.stencil_write_mask = 0xff;
  d.front_face = d.back_face = {STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_INCR_SAT,
                                COMPARISON_ALWAYS};
  Ref<DepthStencilState> ds;
  ASSERT_EQ(device->create_depth_stencil_state(d, ds.out()), OK);
  context->om_set_depth_stencil_state(ds.get(), 0);
  context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH | CLEAR_STENCIL, 1.0f, 255);
  fullscreen(WHITE, 0.5f);
  f32 stored = 0, stencil = 0;
  depth_stencil_at(3, 3, stored, stencil);
  EXPECT_EQ(stencil, 255.0f);
}

// Each factor and operation against a CPU evaluation of the blend equation.
TEST_F(DrawTest, BlendFactorsAndOperations) {
  const f32 src[4] = {0.8f, 0.4f, 0.2f, 0.6f};
  const f32 src1[4] = {0.1f, 0.9f, 0.5f, 0.3f};
  const f32 dst[4] = {0.2f, 0.6f, 1.0f, 0.4f};
  const f32 factor[4] = {0.25f, 0.5f, 0.75f, 0.9f};
  // The stored destination is what 8 bits hold.
  f32 d[4];
  for (u32 c = 0; c < 4; ++c)
    d[c] = unorm(dst[c]) / 255.0f;
  auto weight = [&](Blend b, u32 c) -> f32 {
    bool alpha = c == 3;
    switch (b) {
      case BLEND_ZERO: return 0;
      case BLEND_ONE: return 1;
      case BLEND_SRC_COLOR: return src[c];
      case BLEND_INV_SRC_COLOR: return 1 - src[c];
      case BLEND_SRC_ALPHA: return src[3];
      case BLEND_INV_SRC_ALPHA: return 1 - src[3];
      case BLEND_DEST_ALPHA: return d[3];
      case BLEND_INV_DEST_ALPHA: return 1 - d[3];
      case BLEND_DEST_COLOR: return d[c];
      case BLEND_INV_DEST_COLOR: return 1 - d[c];
      case BLEND_SRC_ALPHA_SAT: return alpha ? 1 : std::min(src[3], 1 - d[3]);
      case BLEND_BLEND_FACTOR: return factor[c];
      case BLEND_INV_BLEND_FACTOR: return 1 - factor[c];
      case BLEND_SRC1_COLOR: return src1[c];
      case BLEND_INV_SRC1_COLOR: return 1 - src1[c];
      case BLEND_SRC1_ALPHA: return src1[3];
      case BLEND_INV_SRC1_ALPHA: return 1 - src1[3];
      default: return 0;
    }
  };
  const Blend factors[] = {BLEND_ZERO, BLEND_ONE, BLEND_SRC_COLOR, BLEND_INV_SRC_COLOR,
                           BLEND_SRC_ALPHA, BLEND_INV_SRC_ALPHA, BLEND_DEST_ALPHA,
                           BLEND_INV_DEST_ALPHA, BLEND_DEST_COLOR, BLEND_INV_DEST_COLOR,
                           BLEND_SRC_ALPHA_SAT, BLEND_BLEND_FACTOR, BLEND_INV_BLEND_FACTOR,
                           BLEND_SRC1_COLOR, BLEND_INV_SRC1_COLOR, BLEND_SRC1_ALPHA,
                           BLEND_INV_SRC1_ALPHA};
  struct Pair {
    Blend src, dst;
    BlendOp op;
  };
  std::vector<Pair> pairs;
  for (Blend f : factors) {
    pairs.push_back({f, BLEND_ONE, BLEND_OP_ADD});
    pairs.push_back({BLEND_ONE, f, BLEND_OP_ADD});
  }
  for (BlendOp op : {BLEND_OP_SUBTRACT, BLEND_OP_REV_SUBTRACT, BLEND_OP_MIN, BLEND_OP_MAX})
    pairs.push_back({BLEND_SRC_ALPHA, BLEND_INV_SRC_ALPHA, op});
  for (const Pair& p : pairs) {
    auto is_colour = [](Blend b) {
      return b == BLEND_SRC_COLOR || b == BLEND_INV_SRC_COLOR || b == BLEND_DEST_COLOR ||
             b == BLEND_INV_DEST_COLOR || b == BLEND_SRC1_COLOR || b == BLEND_INV_SRC1_COLOR;
    };
    BlendDesc bd{};
    RenderTargetBlendDesc& t = bd.render_target[0];
    t = {true, p.src, p.dst, p.op, is_colour(p.src) ? BLEND_ONE : p.src,
         is_colour(p.dst) ? BLEND_ONE : p.dst, p.op, COLOR_WRITE_ALL};
    Ref<BlendState> bs;
    ASSERT_EQ(device->create_blend_state(bd, bs.out()), OK);
    context->om_set_blend_state(bs.get(), factor, 0xffffffff);
    context->clear_render_target_view(rtv.get(), dst);
    fullscreen(src, 0.5f, true, src1);
    Image image = read();
    const u8* got = image.texel8(5, 5);
    for (u32 c = 0; c < 4; ++c) {
      Blend sf = c == 3 ? t.src_blend_alpha : t.src_blend;
      Blend df = c == 3 ? t.dest_blend_alpha : t.dest_blend;
      f32 s = src[c] * weight(sf, c), dd = d[c] * weight(df, c);
      f32 v = p.op == BLEND_OP_ADD ? s + dd
              : p.op == BLEND_OP_SUBTRACT ? s - dd
              : p.op == BLEND_OP_REV_SUBTRACT ? dd - s
              : p.op == BLEND_OP_MIN ? std::min(src[c], d[c])
                                     : std::max(src[c], d[c]);
      EXPECT_NEAR(got[c], unorm(v), 1) << "src " << p.src << " dst " << p.dst << " op " << p.op
                                       << " channel " << c;
    }
  }
}

// Write masks keep channels; clears ignore both masks and the scissor.
TEST_F(DrawTest, WriteMasksAndClearsThatIgnoreThem) {
  RasterizerDesc rd{FILL_SOLID, CULL_NONE, false, 0, 0, 0, true, true, false, false};
  Ref<RasterizerState> rs;
  ASSERT_EQ(device->create_rasterizer_state(rd, rs.out()), OK);
  context->rs_set_state(rs.get());
  Rect scissor{2, 1, 6, 3};
  context->rs_set_scissor_rects(1, &scissor);
  // Each channel alone, and two together: every channel's bit is its own.
  const u32 channel_bits[4] = {COLOR_WRITE_RED, COLOR_WRITE_GREEN, COLOR_WRITE_BLUE, COLOR_WRITE_ALPHA};
  Ref<BlendState> bs;
  Image image(allocator);
  for (u32 mask : {u32(COLOR_WRITE_RED), u32(COLOR_WRITE_GREEN), u32(COLOR_WRITE_BLUE), u32(COLOR_WRITE_ALPHA),
                   u32(COLOR_WRITE_RED | COLOR_WRITE_ALPHA)}) {
    SCOPED_TRACE(mask);
    BlendDesc bd{};
    bd.render_target[0].render_target_write_mask = u8(mask);
    ASSERT_EQ(device->create_blend_state(bd, bs.out()), OK);
    context->om_set_blend_state(bs.get(), nullptr, 0xffffffff);
    context->clear_render_target_view(rtv.get(), BLACK);
    fullscreen(WHITE);
    image = read();
    for (u32 y = 0; y < 8; ++y)
      for (u32 x = 0; x < 8; ++x) {
        const bool inside = x >= 2 && x < 6 && y >= 1 && y < 3;
        for (u32 c = 0; c < 4; ++c)
          ASSERT_EQ(image.texel8(x, y)[c], inside && (mask & channel_bits[c]) ? 255 : 0)
              << x << "," << y << " channel " << c;
      }
  }
  // A clear with the same masks and scissor in place still covers everything.
  const f32 gray[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  context->clear_render_target_view(rtv.get(), gray);
  DepthStencilDesc dd{};
  dd.depth_enable = true;
  dd.depth_write_mask = 0;
  dd.stencil_enable = true;
  dd.stencil_write_mask = 0;
  Ref<DepthStencilState> ds;
  ASSERT_EQ(device->create_depth_stencil_state(dd, ds.out()), OK);
  context->om_set_depth_stencil_state(ds.get(), 0);
  fullscreen(BLACK);  // applies the masks
  context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH | CLEAR_STENCIL, 0.25f, 3);
  image = read();
  EXPECT_EQ(image.texel8(0, 7)[1], 128);
  EXPECT_EQ(image.texel8(7, 0)[2], 128);
  f32 stored = 0, stencil = 0;
  depth_stencil_at(7, 7, stored, stencil);
  EXPECT_NEAR(stored, 0.25f, 1e-6);
  EXPECT_EQ(stencil, 3.0f);
  // And the masks are back afterwards: a draw still writes red only.
  fullscreen(WHITE);
  EXPECT_EQ(read().texel8(3, 2)[1], 128);
}

// A back buffer only cleared is shown by clearing the window. Whatever a draw left behind, that
// clear goes to the window's own framebuffer, not to the target the draw used (which keeps its
// drawing), and writes every channel, whatever write mask the draw had.
TEST_F(DrawTest, APresentedClearReachesTheWindowWhateverTheLastDrawLeft) {
  NativeWindow* window = native_window_create("gpu test", 0, 0, 16, 16);
  ASSERT_NE(window, nullptr) << native_window_failure();
  SwapChain* chain = nullptr;
  SwapChainDesc sd = swap_chain_desc(window);
  ASSERT_EQ(factory->create_swap_chain(device, sd, &chain), OK);
  Ref<Texture2D> back;
  ASSERT_EQ(chain->get_buffer(0, back.out()), OK);
  RenderTargetViewDesc rd{FORMAT_R8G8B8A8_UNORM, RTV_DIMENSION_TEXTURE2D, 0, 0, 1};
  Ref<RenderTargetView> back_view;
  ASSERT_EQ(device->create_render_target_view(back.get(), &rd, back_view.out()), OK);
  const f32 red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
  // The window shows red before.
  for (u32 frame = 0; frame < 2; ++frame) {
    context->clear_render_target_view(back_view.get(), red);
    ASSERT_EQ(chain->present(0, 0), OK);
  }

  // A draw into the fixture's target through a red-only mask, then a blue back buffer shown.
  BlendDesc bd{};
  bd.render_target[0].render_target_write_mask = COLOR_WRITE_RED;
  Ref<BlendState> red_only;
  ASSERT_EQ(device->create_blend_state(bd, red_only.out()), OK);
  context->om_set_blend_state(red_only.get(), nullptr, 0xffffffff);
  context->clear_render_target_view(rtv.get(), BLACK);
  fullscreen(WHITE);
  context->clear_render_target_view(back_view.get(), blue);
  const Image shown = present_shown(chain);
  ASSERT_EQ(shown.width, 16u);
  ASSERT_EQ(shown.height, 16u);
  u32 blue_texels = 0;
  for (u32 y = 0; y < 16; ++y)
    for (u32 x = 0; x < 16; ++x)
      blue_texels += shown.texel8(x, y)[0] == 0 && shown.texel8(x, y)[1] == 0 && shown.texel8(x, y)[2] == 255;
  EXPECT_EQ(blue_texels, 16u * 16u) << "top left " << u32(shown.texel8(0, 0)[0]) << " " << u32(shown.texel8(0, 0)[1])
                                    << " " << u32(shown.texel8(0, 0)[2]);
  const Image drawn = read();
  for (u32 c = 0; c < 4; ++c)
    EXPECT_EQ(drawn.texel8(3, 3)[c], c == 0 ? 255 : 0) << "channel " << c << " of the drawn target";

  back_view.reset();
  back.reset();
  chain->release();
  native_window_destroy(window);
}

// Depth bias moves stored depth by a fixed step per unit, up to its clamp; without depth
// clipping, depth beyond the far plane is clamped rather than clipped. The states follow one
// another, so each draw shows its state's fields reached GL whatever the state before set.
TEST_F(DrawTest, DepthBiasClampAndClipping) {
  Ref<DepthStencilState> ds;
  write_every_depth(ds);
  struct Case {
    i32 bias;
    f32 clamp;
    bool clip;
    f32 z;
    bool drawn;
  };
  const Case cases[] = {
      {1 << 20, 0.0f, true, 0.5f, true},   {0, 0.0f, true, 0.5f, true},
      {1 << 20, 0.03f, true, 0.5f, true},  {-(1 << 20), 0.0f, true, 0.5f, true},
      {0, 0.0f, true, 1.5f, false},        {0, 0.0f, false, 1.5f, true},
      {1 << 20, 0.0f, false, 0.25f, true}, {0, 0.0f, true, 0.25f, true},
  };
  // GL leaves the size of a unit to the driver: the format's resolution (2^-24) or twice it.
  f32 step = 0;
  for (const Case& c : cases) {
    RasterizerDesc rd{FILL_SOLID, CULL_NONE, false, c.bias, c.clamp, 0, c.clip, false, false, false};
    Ref<RasterizerState> rs;
    ASSERT_EQ(device->create_rasterizer_state(rd, rs.out()), OK);
    context->rs_set_state(rs.get());
    context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH, 0.0f, 0);
    context->clear_render_target_view(rtv.get(), BLACK);
    fullscreen(WHITE, c.z);
    f32 stored = 0, stencil = 0;
    depth_stencil_at(4, 4, stored, stencil);
    if (c.bias && !step) {
      step = (stored - c.z) / f32(c.bias);
      EXPECT_TRUE(std::abs(step - 0x1p-24f) < 1e-9f || std::abs(step - 0x1p-23f) < 1e-9f) << step;
    }
    f32 expected = std::min(c.z, 1.0f) + f32(c.bias) * step;
    if (c.clamp > 0)
      expected = std::min(expected, c.z + c.clamp);
    EXPECT_EQ(read().texel8(4, 4)[0], c.drawn ? 255 : 0) << c.bias << " z " << c.z;
    EXPECT_NEAR(stored, c.drawn ? expected : 0.0f, 1e-6f) << c.bias << " z " << c.z;
  }
}

// A viewport covers its own rectangle (rows from the top) and maps depth into its range.
TEST_F(DrawTest, ViewportsPlaceAndScaleDepth) {
  Viewport v{2, 4, 4, 2, 0.2f, 0.6f};
  context->rs_set_viewports(1, &v);
  Ref<DepthStencilState> ds;
  write_every_depth(ds);
  context->clear_render_target_view(rtv.get(), BLACK);
  context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH, 1.0f, 0);
  fullscreen(WHITE, 0.5f);
  Image image = read();
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 8; ++x)
      EXPECT_EQ(image.texel8(x, y)[0], (x >= 2 && x < 6 && y >= 4 && y < 6) ? 255 : 0)
          << x << "," << y;
  f32 stored = 0, stencil = 0;
  depth_stencil_at(3, 4, stored, stencil);
  EXPECT_NEAR(stored, 0.2f + 0.5f * (0.6f - 0.2f), 1e-6);
}

// Blending on an sRGB view happens on linear values; an sRGB texture samples decoded.
TEST_F(DrawTest, SrgbBlendsAndSamplesLinear) {
  target(8, 8, FORMAT_R8G8B8A8_TYPELESS);
  RenderTargetViewDesc srgb{FORMAT_R8G8B8A8_UNORM_SRGB, RTV_DIMENSION_TEXTURE2D, 0, 0, 1};
  Ref<RenderTargetView> srgb_view;
  ASSERT_EQ(device->create_render_target_view(rt.get(), &srgb, srgb_view.out()), OK);
  RenderTargetView* targets[] = {srgb_view.get()};
  context->om_set_render_targets(1, targets, nullptr);
  BlendDesc bd{};
  bd.render_target[0] = {true, BLEND_ONE, BLEND_ONE, BLEND_OP_ADD, BLEND_ONE, BLEND_ONE,
                         BLEND_OP_ADD, COLOR_WRITE_ALL};
  Ref<BlendState> bs;
  ASSERT_EQ(device->create_blend_state(bd, bs.out()), OK);
  context->om_set_blend_state(bs.get(), nullptr, 0xffffffff);
  const f32 quarter[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  context->clear_render_target_view(srgb_view.get(), quarter);
  fullscreen(quarter);
  // 0.25 + 0.25 in linear terms, encoded once.
  auto encode = [](f32 l) {
    return u8(std::lround((l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f) * 255));
  };
  Image blended = read();
  const u8* got = blended.texel8(4, 4);
  EXPECT_NEAR(got[0], encode(0.5f), 1);
  EXPECT_NEAR(got[3], 128, 1);  // alpha is linear

  // Sampling: an sRGB view of stored 188 reads about 0.5.
  context->om_set_blend_state(nullptr, nullptr, 0xffffffff);
  Ref<Texture2D> tex;
  std::vector<u8> texels(8 * 8 * 4, 188);
  SubresourceData init{texels.data(), 32, 0};
  ASSERT_EQ(device->create_texture_2d(texture_desc(8, 8, FORMAT_R8G8B8A8_UNORM_SRGB,
                                                   BIND_SHADER_RESOURCE),
                                      &init, tex.out()),
            OK);
  Ref<ShaderResourceView> srv;
  ASSERT_EQ(device->create_shader_resource_view(tex.get(), nullptr, srv.out()), OK);
  Shader* sample = shader(ShaderStageKind::PIXEL, SAMPLE_PS, {}, {{128, 0, 0, 0}});
  target(8, 8, FORMAT_R32G32B32A32_FLOAT);
  context->set_shader(ShaderStageKind::PIXEL, sample);
  ShaderResourceView* views[] = {srv.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  Shader* saved = ps;
  ps = sample;
  fullscreen(WHITE);
  ps = saved;
  Image image(allocator, Image::RGBA32F);
  ASSERT_EQ(context->read_back(rt.get(), 0, image), OK);
  f32 expected = std::pow((188 / 255.0f + 0.055f) / 1.055f, 2.4f);
  EXPECT_NEAR(image.texelf(3, 3)[0], expected, 1e-3);
  EXPECT_NEAR(image.texelf(3, 3)[3], 188 / 255.0f, 1e-3);
}

// An empty resource slot reads zeros, and so does a resource that is also the draw's target.
TEST_F(DrawTest, EmptySlotsAndResourcesBoundAsOutputsReadZero) {
  Shader* sample = shader(ShaderStageKind::PIXEL, SAMPLE_PS, {}, {{128, 0, 0, 0}});
  ps = sample;
  context->clear_render_target_view(rtv.get(), WHITE);
  fullscreen(WHITE);
  EXPECT_EQ(read().texel8(1, 1)[0], 0);
  EXPECT_EQ(read().texel8(1, 1)[3], 0);
  Ref<ShaderResourceView> self;
  ASSERT_EQ(device->create_shader_resource_view(rt.get(), nullptr, self.out()), OK);
  context->clear_render_target_view(rtv.get(), WHITE);
  ShaderResourceView* views[] = {self.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  fullscreen(WHITE);
  EXPECT_EQ(read().texel8(1, 1)[0], 0);
}

// Each draw sees the constant data written for it, though one buffer is rewritten with DISCARD
// between them.
TEST_F(DrawTest, DiscardBetweenDrawsKeepsEachDrawsData) {
  Viewport left{0, 0, 4, 8, 0, 1}, right{4, 0, 4, 8, 0, 1};
  const f32 red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
  context->clear_render_target_view(rtv.get(), BLACK);
  context->rs_set_viewports(1, &left);
  fullscreen(red);
  context->rs_set_viewports(1, &right);
  fullscreen(green);
  Image image = read();
  EXPECT_EQ(image.texel8(1, 1)[0], 255);
  EXPECT_EQ(image.texel8(1, 1)[1], 0);
  EXPECT_EQ(image.texel8(6, 1)[0], 0);
  EXPECT_EQ(image.texel8(6, 1)[1], 255);
}

// A clear waits for its target's next use and is made there: a draw into part of the target, a
// draw sampling it, a copy out of it and a read each see it, and of several clears before a use
// the last is seen. A target cleared and never used costs no GL clear; one that goes away with a
// clear waiting leaves nothing behind.
TEST_F(DrawTest, ClearsWaitForTheTargetsNextUse) {
  auto& gl = static_cast<gl::GlContext&>(*context);
  const f32 red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
  auto make_target = [&](Ref<Texture2D>& t, Ref<RenderTargetView>& v) {
    ASSERT_EQ(device->create_texture_2d(texture_desc(8, 8, FORMAT_R8G8B8A8_UNORM,
                                                     BIND_RENDER_TARGET | BIND_SHADER_RESOURCE),
                                        nullptr, t.out()),
              OK);
    ASSERT_EQ(device->create_render_target_view(t.get(), nullptr, v.out()), OK);
  };
  // Drawn into over its left half: the right half shows the last clear.
  context->clear_render_target_view(rtv.get(), red);
  context->clear_render_target_view(rtv.get(), BLACK);
  Viewport left{0, 0, 4, 8, 0, 1}, whole{0, 0, 8, 8, 0, 1};
  context->rs_set_viewports(1, &left);
  fullscreen(green);
  Image image = read();
  EXPECT_EQ(image.texel8(1, 1)[1], 255);
  EXPECT_EQ(image.texel8(6, 1)[0], 0);
  EXPECT_EQ(image.texel8(6, 1)[3], 0);
  EXPECT_EQ(gl.deferred_clears(), 0u);
  // Cleared and left: the clear waits, and a second one takes its place.
  Ref<Texture2D> source;
  Ref<RenderTargetView> source_rtv;
  make_target(source, source_rtv);
  context->clear_render_target_view(source_rtv.get(), green);
  context->clear_render_target_view(source_rtv.get(), red);
  EXPECT_EQ(gl.deferred_clears(), 1u);
  // Sampled by a draw over the whole target.
  Ref<ShaderResourceView> source_srv;
  ASSERT_EQ(device->create_shader_resource_view(source.get(), nullptr, source_srv.out()), OK);
  ps = shader(ShaderStageKind::PIXEL, SAMPLE_PS, {}, {{128, 0, 0, 0}});
  ShaderResourceView* views[] = {source_srv.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  context->rs_set_viewports(1, &whole);
  fullscreen(WHITE);
  image = read();
  EXPECT_EQ(image.texel8(6, 6)[0], 255);
  EXPECT_EQ(image.texel8(6, 6)[1], 0);
  EXPECT_EQ(gl.deferred_clears(), 0u);
  views[0] = nullptr;
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  // Copied out of.
  context->clear_render_target_view(source_rtv.get(), green);
  context->copy_subresource_region(rt.get(), 0, 0, 0, 0, source.get(), 0, nullptr);
  EXPECT_EQ(read().texel8(3, 4)[1], 255);
  // Gone with a clear waiting.
  Ref<Texture2D> idle;
  Ref<RenderTargetView> idle_rtv;
  make_target(idle, idle_rtv);
  context->clear_render_target_view(idle_rtv.get(), red);
  EXPECT_EQ(gl.deferred_clears(), 1u);
  idle_rtv.reset();
  idle.reset();
  context->flush();
  EXPECT_EQ(gl.deferred_clears(), 0u);
}

TEST_F(DrawTest, DrawsTheDeviceCannotRunAreDropped) {
  context->clear_render_target_view(rtv.get(), BLACK);
  context->set_shader(ShaderStageKind::VERTEX, nullptr);
  context->set_shader(ShaderStageKind::PIXEL, ps);
  log.clear();
  context->draw(3, 0);
  EXPECT_NE(log.text().find("draw without a vertex shader is dropped"), std::string::npos);
  context->set_shader(ShaderStageKind::VERTEX, vs);
  context->draw_indexed(3, 0, 0);
  EXPECT_NE(log.text().find("draw_indexed without an index buffer is dropped"), std::string::npos);
  EXPECT_EQ(read().texel8(4, 4)[0], 0);
  // Two stages naming one GL binding would read each other's buffers: the draw is dropped.
  Shader* clashing = shader(ShaderStageKind::PIXEL, COLOR_PS, {{0, 0, 32}});
  context->set_shader(ShaderStageKind::PIXEL, clashing);
  log.clear();
  context->draw(3, 0);
  EXPECT_NE(log.text().find("Two stages claim uniform binding 0; the draw is dropped"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read().texel8(4, 4)[0], 0);
  // GLSL that does not compile fails creation, its log logged.
  StageBlob b(allocator);
  b.stage = ShaderStageKind::PIXEL;
  b.glsl = String(allocator, "#version 450\nvoid main() { undefined_call(); }\n");
  Vector<u8> bytes(allocator);
  write_stage_blob(b, bytes);
  Shader* broken = nullptr;
  EXPECT_EQ(device->create_shader(ShaderStageKind::PIXEL, bytes.data(), bytes.size(), &broken),
            INVALID_ARG);
  EXPECT_NE(log.text().find("The pixel stage does not compile"), std::string::npos);
  // A binding past the device's limits fails before GL sees it (a slot past the stage's is refused
  // by the blob's reader).
  b.glsl = String(allocator, "#version 450\nvoid main() {}\n");
  b.uniform_blocks.push_back({13, 1000, 16});
  bytes.clear();
  write_stage_blob(b, bytes);
  EXPECT_EQ(device->create_shader(ShaderStageKind::PIXEL, bytes.data(), bytes.size(), &broken),
            INVALID_ARG);
  // A truncated blob is a fatal error naming the stage.
  bytes.resize(bytes.size() - 3);
  EXPECT_NE(tundra::test::fatal_message([&] {
              device->create_shader(ShaderStageKind::PIXEL, bytes.data(), bytes.size(), &broken);
            }).find("pixel"),
            std::string::npos);
  EXPECT_EQ(device->live_objects(ObjectKind::SHADER), shaders.size());
}

}  // namespace tundra::gpu::test

namespace tundra::gpu::test {

namespace {

class DeferredTest : public DrawTest {
protected:
  // A small scene: a clear, then two colours through one constant buffer rewritten with DISCARD,
  // in two halves, then a texel written by an update.
  void scene(DeviceContext& c) {
    const f32 red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    RenderTargetView* targets[] = {rtv.get()};
    c.om_set_render_targets(1, targets, nullptr);
    c.om_set_depth_stencil_state(no_depth.get(), 0);
    c.clear_render_target_view(rtv.get(), BLACK);
    Buffer* vs_buffers[] = {placement.get()};
    Buffer* ps_buffers[] = {colors.get()};
    c.set_shader(ShaderStageKind::VERTEX, vs);
    c.set_shader(ShaderStageKind::PIXEL, ps);
    c.set_constant_buffers(ShaderStageKind::VERTEX, 0, 1, vs_buffers);
    c.set_constant_buffers(ShaderStageKind::PIXEL, 0, 1, ps_buffers);
    c.ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    const f32 p[4] = {0.5f, 1.0f, 0, 0};
    MappedSubresource m;
    ASSERT_EQ(c.map(placement.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
    memcpy(m.data, p, 16);
    c.unmap(placement.get(), 0);
    const f32* colours[] = {red, blue};
    for (u32 half = 0; half < 2; ++half) {
      Viewport v{half * 4.0f, 0, 4, 8, 0, 1};
      c.rs_set_viewports(1, &v);
      ASSERT_EQ(c.map(colors.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
      memcpy(m.data, colours[half], 16);
      c.unmap(colors.get(), 0);
      c.draw(3, 0);
    }
    u8 green[4] = {0, 255, 0, 255};
    Box texel{3, 3, 0, 4, 4, 1};
    c.update_subresource(rt.get(), 0, &texel, green, 4, 0);
    green[1] = 1;  // the recording keeps its own copy
  }

  void expect_scene() {
    Image image = read();
    EXPECT_EQ(image.texel8(1, 6)[0], 255);
    EXPECT_EQ(image.texel8(6, 6)[2], 255);
    EXPECT_EQ(image.texel8(6, 6)[0], 0);
    EXPECT_EQ(image.texel8(3, 3)[1], 255);
  }
};

}  // namespace

TEST_F(DeferredTest, ARecordedSceneReplaysAsTheImmediateOneDraws) {
  scene(*context);
  expect_scene();
  context->clear_render_target_view(rtv.get(), WHITE);

  DeviceContext* deferred = nullptr;
  ASSERT_EQ(device->create_deferred_context(0, &deferred), OK);
  scene(*deferred);
  Ref<CommandList> list;
  ASSERT_EQ(deferred->finish_command_list(false, list.out()), OK);
  // Nothing ran while recording.
  EXPECT_EQ(read().texel8(1, 6)[1], 255);
  ASSERT_EQ(context->execute_command_list(list.get(), false), OK);
  expect_scene();
  // A list stays valid after execution: run it again over a different image.
  context->clear_render_target_view(rtv.get(), WHITE);
  ASSERT_EQ(context->execute_command_list(list.get(), false), OK);
  expect_scene();
  deferred->release();

  // Without restore, what follows starts from the cleared state: no shader is bound, so a
  // draw is dropped.
  log.clear();
  context->draw(3, 0);
  EXPECT_NE(log.text().find("draw without a vertex shader is dropped"), std::string::npos);
}

// With restore, the state from before the list is back, GL state included: a write mask set
// inside the list does not leak out, and what was bound before still draws.
TEST_F(DeferredTest, RestoreBringsBackTheStateFromBefore) {
  BlendDesc masked{};
  masked.render_target[0].render_target_write_mask = COLOR_WRITE_GREEN;
  Ref<BlendState> bs;
  ASSERT_EQ(device->create_blend_state(masked, bs.out()), OK);
  DeviceContext* deferred = nullptr;
  ASSERT_EQ(device->create_deferred_context(0, &deferred), OK);
  deferred->om_set_blend_state(bs.get(), nullptr, 0xffffffff);
  Ref<CommandList> list;
  ASSERT_EQ(deferred->finish_command_list(true, list.out()), OK);
  deferred->release();

  fullscreen(WHITE);  // binds shaders and buffers on the immediate context
  const Viewport full{0, 0, 8, 8, 0, 1};
  context->clear_render_target_view(rtv.get(), BLACK);
  ASSERT_EQ(context->execute_command_list(list.get(), true), OK);
  context->draw(3, 0);
  EXPECT_EQ(read().texel8(4, 4)[0], 255);
  EXPECT_EQ(read().texel8(4, 4)[1], 255);
  context->clear_render_target_view(rtv.get(), BLACK);
  ASSERT_EQ(context->execute_command_list(list.get(), false), OK);
  RenderTargetView* targets[] = {rtv.get()};
  context->om_set_render_targets(1, targets, nullptr);
  context->rs_set_viewports(1, &full);
  fullscreen(WHITE);
  EXPECT_EQ(read().texel8(4, 4)[0], 255);  // the default write mask again
}

TEST_F(DeferredTest, CallsThatDoNotBelongFail) {
  DeviceContext* deferred = nullptr;
  ASSERT_EQ(device->create_deferred_context(0, &deferred), OK);
  MappedSubresource m;
  EXPECT_EQ(deferred->map(colors.get(), 0, MAP_READ, 0, &m), INVALID_ARG);
  Ref<Buffer> staging;
  ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_STAGING, 0, CPU_ACCESS_READ), nullptr,
                                  staging.out()),
            OK);
  EXPECT_EQ(deferred->map(staging.get(), 0, MAP_READ, 0, &m), INVALID_ARG);
  CommandList* list = nullptr;
  EXPECT_EQ(context->finish_command_list(false, &list), FAIL);
  ASSERT_EQ(deferred->map(colors.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
  EXPECT_EQ(deferred->finish_command_list(false, &list), FAIL);  // still mapped
  deferred->unmap(colors.get(), 0);
  ASSERT_EQ(deferred->finish_command_list(false, &list), OK);
  EXPECT_EQ(deferred->execute_command_list(list, false), FAIL);
  Image image(allocator);
  EXPECT_EQ(deferred->read_back(rt.get(), 0, image), FAIL);
  list->release();
  deferred->release();
  EXPECT_EQ(device->live_objects(ObjectKind::COMMAND_LIST), 0u);
  EXPECT_EQ(device->live_objects(ObjectKind::DEFERRED_CONTEXT), 0u);
}

// Eight threads record at once, each its own target; the immediate context runs the lists.
TEST_F(DeferredTest, EightThreadsRecordAtOnce) {
  constexpr u32 THREADS = 8;
  Ref<Texture2D> textures[THREADS];
  Ref<RenderTargetView> views[THREADS];
  for (u32 i = 0; i < THREADS; ++i) {
    ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                     BIND_RENDER_TARGET),
                                        nullptr, textures[i].out()),
              OK);
    ASSERT_EQ(device->create_render_target_view(textures[i].get(), nullptr, views[i].out()), OK);
  }
  CommandList* lists[THREADS] = {};
  std::vector<std::thread> threads;
  for (u32 i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      DeviceContext* deferred = nullptr;
      ASSERT_EQ(device->create_deferred_context(0, &deferred), OK);
      RenderTargetView* targets[] = {views[i].get()};
      deferred->om_set_render_targets(1, targets, nullptr);
      Viewport v{0, 0, 4, 4, 0, 1};
      deferred->rs_set_viewports(1, &v);
      deferred->clear_render_target_view(views[i].get(), BLACK);
      deferred->set_shader(ShaderStageKind::VERTEX, vs);
      deferred->set_shader(ShaderStageKind::PIXEL, ps);
      Buffer* vs_buffers[] = {placement.get()};
      deferred->set_constant_buffers(ShaderStageKind::VERTEX, 0, 1, vs_buffers);
      Buffer* ps_buffers[] = {colors.get()};
      deferred->set_constant_buffers(ShaderStageKind::PIXEL, 0, 1, ps_buffers);
      deferred->om_set_depth_stencil_state(no_depth.get(), 0);
      deferred->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      MappedSubresource m;
      const f32 p[4] = {0.5f, 1.0f, 0, 0};
      ASSERT_EQ(deferred->map(placement.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
      memcpy(m.data, p, 16);
      deferred->unmap(placement.get(), 0);
      const f32 c[8] = {f32(i) / 8, 1, 0, 1, 0, 0, 0, 0};
      ASSERT_EQ(deferred->map(colors.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
      memcpy(m.data, c, 32);
      deferred->unmap(colors.get(), 0);
      deferred->draw(3, 0);
      ASSERT_EQ(deferred->finish_command_list(false, &lists[i]), OK);
      deferred->release();
    });
  for (std::thread& t : threads)
    t.join();
  for (u32 i = 0; i < THREADS; ++i) {
    ASSERT_NE(lists[i], nullptr);
    ASSERT_EQ(context->execute_command_list(lists[i], false), OK);
    lists[i]->release();
  }
  for (u32 i = 0; i < THREADS; ++i) {
    Image image(allocator);
    ASSERT_EQ(context->read_back(textures[i].get(), 0, image), OK);
    EXPECT_EQ(image.texel8(2, 2)[0], unorm(f32(i) / 8)) << i;
    EXPECT_EQ(image.texel8(2, 2)[1], 255) << i;
  }
}

}  // namespace tundra::gpu::test

namespace tundra::gpu::test {

namespace {

// Position from a float2 attribute, colour from an integer attribute of a second, per-instance
// slot: the instance's integer picks the red level, and each instance moves right by its index.
const char* ATTRIBUTE_VS = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) in vec2 position;
layout(location = 1) in ivec2 level;
layout(location = 0) out vec4 colour;
void main() {
  gl_Position = vec4(position.x + float(gl_InstanceID) * 0.5, position.y, 0.5, 1.0);
  colour = vec4(float(level.x) / 255.0, float(level.y) / 255.0, 0.0, 1.0);
}
)";

const char* VARYING_PS = R"(#version 450
layout(location = 0) in vec4 colour;
layout(location = 0) out vec4 target0;
void main() { target0 = colour; }
)";

class AttributeTest : public DrawTest {
protected:
  Vector<u8> vertex_blob() {
    StageBlob b(allocator);
    b.stage = ShaderStageKind::VERTEX;
    b.glsl = String(allocator, ATTRIBUTE_VS);
    VertexInput& p = b.vertex_inputs.push_back(VertexInput(allocator));
    p.semantic = String(allocator, "POSITION");
    p.location = 0;
    p.components = 2;
    VertexInput& l = b.vertex_inputs.push_back(VertexInput(allocator));
    l.semantic = String(allocator, "TEXCOORD");
    l.semantic_index = 1;
    l.location = 1;
    l.base_type = VertexBaseType::INT;
    l.components = 2;
    Vector<u8> bytes(allocator);
    write_stage_blob(b, bytes);
    return bytes;
  }
};

}  // namespace

// Vertices in slot 0 (float2), an integer pair per instance in slot 1; drawn indexed with a base
// vertex and an index offset, two instances.
TEST_F(AttributeTest, IntegerAndPerInstanceAttributesWithBaseVertexAndIndexOffset) {
  Vector<u8> blob = vertex_blob();
  Shader* attribute_vs = nullptr;
  ASSERT_EQ(device->create_shader(ShaderStageKind::VERTEX, blob.data(), blob.size(), &attribute_vs),
            OK);
  shaders.push_back(attribute_vs);
  Shader* varying_ps = shader(ShaderStageKind::PIXEL, VARYING_PS);
  const InputElementDesc elements[] = {
      {"POSITION", 0, FORMAT_R32G32_FLOAT, 0, 0, INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 1, FORMAT_R16G16_SINT, 1, 0, INPUT_PER_INSTANCE_DATA, 1},
      {"NORMAL", 0, FORMAT_R32G32B32_FLOAT, 2, 0, INPUT_PER_VERTEX_DATA, 0},  // unused: ignored
  };
  Ref<InputLayout> layout;
  ASSERT_EQ(device->create_input_layout(elements, 3, blob.data(), blob.size(), layout.out()), OK);
  // Two junk vertices first: the base vertex skips them. A quad of the left quarter, clockwise.
  const f32 vertices[] = {9, 9, 9, 9, -1, 1, -0.5f, 1, -0.5f, -1, -1, -1};
  const i16 levels[] = {100, 7, 200, 9};
  // The first two indices are skipped by the offset; the last two only make a degenerate
  // triangle of a start read past where it belongs.
  const u16 indices[] = {0xffff, 0xffff, 0, 1, 2, 0, 2, 3, 0, 0};
  SubresourceData vd{vertices, 0, 0}, ld{levels, 0, 0}, id{indices, 0, 0};
  Ref<Buffer> vb, lb, ib;
  ASSERT_EQ(device->create_buffer(buffer_desc(sizeof vertices, USAGE_IMMUTABLE, BIND_VERTEX_BUFFER),
                                  &vd, vb.out()),
            OK);
  ASSERT_EQ(device->create_buffer(buffer_desc(sizeof levels, USAGE_IMMUTABLE, BIND_VERTEX_BUFFER),
                                  &ld, lb.out()),
            OK);
  ASSERT_EQ(device->create_buffer(buffer_desc(sizeof indices, USAGE_IMMUTABLE, BIND_INDEX_BUFFER),
                                  &id, ib.out()),
            OK);
  Buffer* buffers[] = {vb.get(), lb.get()};
  const u32 strides[] = {8, 4}, offsets[] = {0, 0};
  context->ia_set_input_layout(layout.get());
  context->ia_set_vertex_buffers(0, 2, buffers, strides, offsets);
  context->ia_set_index_buffer(ib.get(), FORMAT_R16_UINT, 4);
  context->ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->set_shader(ShaderStageKind::VERTEX, attribute_vs);
  context->set_shader(ShaderStageKind::PIXEL, varying_ps);
  context->clear_render_target_view(rtv.get(), BLACK);
  context->draw_indexed_instanced(6, 2, 0, 2, 0);
  Image image = read();
  // Instance 0 covers columns 0-1 with level (100, 7), instance 1 columns 2-3 with (200, 9).
  for (u32 x = 0; x < 8; ++x) {
    const u8* t = image.texel8(x, 4);
    u32 red = x < 2 ? 100 : x < 4 ? 200 : 0;
    u32 green = x < 2 ? 7 : x < 4 ? 9 : 0;
    EXPECT_EQ(t[0], red) << x;
    EXPECT_EQ(t[1], green) << x;
  }
  // A start index counts indices after the buffer's byte offset: from index 3, the quad's second
  // triangle alone (its lower left half).
  context->clear_render_target_view(rtv.get(), BLACK);
  context->draw_indexed_instanced(3, 1, 3, 2, 0);
  image = read();
  EXPECT_EQ(image.texel8(0, 7)[0], 100);
  EXPECT_EQ(image.texel8(1, 0)[0], 0);
  // A layout without the shader's TEXCOORD1 fails; a slot mixing classes fails.
  Ref<InputLayout> bad;
  EXPECT_EQ(device->create_input_layout(elements, 1, blob.data(), blob.size(), bad.out()),
            INVALID_ARG);
  const InputElementDesc mixed[] = {
      {"POSITION", 0, FORMAT_R32G32_FLOAT, 0, 0, INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 1, FORMAT_R16G16_SINT, 0, APPEND_ALIGNED_ELEMENT, INPUT_PER_INSTANCE_DATA, 1},
  };
  EXPECT_EQ(device->create_input_layout(mixed, 2, blob.data(), blob.size(), bad.out()),
            INVALID_ARG);
  // Without a layout, the draw lacks the shader's inputs and is dropped.
  context->ia_set_input_layout(nullptr);
  log.clear();
  context->draw_indexed_instanced(6, 2, 0, 2, 0);
  EXPECT_NE(log.text().find("the input layout lacks the vertex input POSITION0"), std::string::npos)
      << log.text();
}

namespace {

// Writes (x, y, 1, 1) / 255 into a 4x4 image and x + 4y into a storage buffer.
const char* COMPUTE_CS = R"(#version 450
layout(local_size_x = 4, local_size_y = 4) in;
layout(binding = 0, rgba8) uniform writeonly image2D picture;
layout(std430, binding = 1) buffer Values { uint values[]; };
void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  imageStore(picture, ivec2(p), vec4(vec2(p) / 255.0, 1.0, 1.0));
  values[p.x + 4u * p.y] = p.x + 4u * p.y + 1000u;
}
)";

}  // namespace

// A compute pass writes an image and a storage buffer; a draw after it samples the image.
TEST_F(DrawTest, ComputeWritesAreSeenByLaterWork) {
  Shader* cs = shader(ShaderStageKind::COMPUTE, COMPUTE_CS, {}, {},
                      {{StorageSource::UNORDERED_ACCESS, 1, 1}},
                      {{0, 0, 0x8058, ImageAccess::WRITE_ONLY}});
  ASSERT_NE(cs, nullptr);
  Ref<Texture2D> picture;
  ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                   BIND_UNORDERED_ACCESS | BIND_SHADER_RESOURCE),
                                      nullptr, picture.out()),
            OK);
  BufferDesc sd = buffer_desc(64, USAGE_DEFAULT, BIND_UNORDERED_ACCESS | BIND_SHADER_RESOURCE);
  sd.misc_flags = RESOURCE_MISC_BUFFER_STRUCTURED;
  sd.structure_byte_stride = 4;
  Ref<Buffer> values;
  ASSERT_EQ(device->create_buffer(sd, nullptr, values.out()), OK);
  Ref<UnorderedAccessView> image_uav, buffer_uav;
  ASSERT_EQ(device->create_unordered_access_view(picture.get(), nullptr, image_uav.out()), OK);
  ASSERT_EQ(device->create_unordered_access_view(values.get(), nullptr, buffer_uav.out()), OK);
  UnorderedAccessView* uavs[] = {image_uav.get(), buffer_uav.get()};
  context->set_shader(ShaderStageKind::COMPUTE, cs);
  context->cs_set_unordered_access_views(0, 2, uavs);
  context->dispatch(1, 1, 1);
  std::vector<u8> stored = buffer_bytes(values.get());
  for (u32 i = 0; i < 16; ++i) {
    u32 v = 0;
    memcpy(&v, stored.data() + i * 4, 4);
    EXPECT_EQ(v, i + 1000) << i;
  }
  // Sampled by a draw: the image, at its own size, into the 8 x 8 target's top-left 4 x 4.
  context->cs_set_unordered_access_views(0, 2, nullptr);
  Ref<ShaderResourceView> srv;
  ASSERT_EQ(device->create_shader_resource_view(picture.get(), nullptr, srv.out()), OK);
  ps = shader(ShaderStageKind::PIXEL, SAMPLE_PS, {}, {{128, 0, STAGE_BLOB_NO_SAMPLER, 0}});
  ShaderResourceView* views[] = {srv.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  Viewport v{0, 0, 4, 4, 0, 1};
  context->rs_set_viewports(1, &v);
  fullscreen(WHITE);
  Image image = read();
  for (u32 y = 0; y < 4; ++y)
    for (u32 x = 0; x < 4; ++x) {
      EXPECT_EQ(image.texel8(x, y)[0], x) << x << "," << y;
      EXPECT_EQ(image.texel8(x, y)[1], y) << x << "," << y;
    }
}

namespace {

// Reads texel (0, 0) of the texture at unit 128, the unit the pixel shaders sample, into a
// storage buffer.
const char* FETCH_CS = R"(#version 450
layout(local_size_x = 1) in;
layout(binding = 128) uniform sampler2D picture;
layout(std430, binding = 1) buffer Values { vec4 value; };
void main() { value = texelFetch(picture, ivec2(0), 0); }
)";

}  // namespace

// Draws bind only what changed, yet see what GL holds after work the stage did not see: a
// dispatch that took the stage's texture unit, a target that became the stage's input, and a
// texture made under the GL name of one deleted since the last draw.
TEST_F(DrawTest, BindingsFollowChangesOutsideTheStage) {
  auto solid = [&](u8 r, u8 g, u8 b, Ref<Texture2D>& t, Ref<ShaderResourceView>& v) {
    std::vector<u8> texels;
    for (u32 i = 0; i < 16; ++i)
      texels.insert(texels.end(), {r, g, b, 255});
    SubresourceData init{texels.data(), 16, 0};
    ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                     BIND_SHADER_RESOURCE | BIND_UNORDERED_ACCESS),
                                        &init, t.out()),
              OK);
    ASSERT_EQ(device->create_shader_resource_view(t.get(), nullptr, v.out()), OK);
  };
  Ref<Texture2D> red, green;
  Ref<ShaderResourceView> red_view, green_view;
  solid(255, 0, 0, red, red_view);
  solid(0, 255, 0, green, green_view);
  ps = shader(ShaderStageKind::PIXEL, SAMPLE_PS, {}, {{128, 0, STAGE_BLOB_NO_SAMPLER, 0}});
  ShaderResourceView* views[] = {red_view.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  fullscreen(WHITE);
  EXPECT_EQ(read().texel8(2, 2)[0], 255);

  // Compute samples another texture through the same unit; the next draw sees its own again.
  Shader* cs = shader(ShaderStageKind::COMPUTE, FETCH_CS, {}, {{128, 0, STAGE_BLOB_NO_SAMPLER, 0}},
                      {{StorageSource::UNORDERED_ACCESS, 0, 1}});
  ASSERT_NE(cs, nullptr);
  BufferDesc vd = buffer_desc(16, USAGE_DEFAULT, BIND_UNORDERED_ACCESS);
  vd.misc_flags = RESOURCE_MISC_BUFFER_STRUCTURED;
  vd.structure_byte_stride = 16;
  Ref<Buffer> value;
  ASSERT_EQ(device->create_buffer(vd, nullptr, value.out()), OK);
  Ref<UnorderedAccessView> value_uav;
  ASSERT_EQ(device->create_unordered_access_view(value.get(), nullptr, value_uav.out()), OK);
  UnorderedAccessView* uavs[] = {value_uav.get()};
  ShaderResourceView* compute_views[] = {green_view.get()};
  context->set_shader(ShaderStageKind::COMPUTE, cs);
  context->set_shader_resources(ShaderStageKind::COMPUTE, 0, 1, compute_views);
  context->cs_set_unordered_access_views(0, 1, uavs);
  context->dispatch(1, 1, 1);
  std::vector<u8> fetched = buffer_bytes(value.get());
  f32 texel[4];
  memcpy(texel, fetched.data(), 16);
  EXPECT_EQ(texel[1], 1.0f);
  context->clear_render_target_view(rtv.get(), BLACK);
  context->draw(3, 0);
  EXPECT_EQ(read().texel8(2, 2)[0], 255);
  EXPECT_EQ(read().texel8(2, 2)[1], 0);
  context->cs_set_unordered_access_views(0, 1, nullptr);

  // The sampled texture becomes an output, as an unordered-access view: it reads zero; no
  // longer an output, it reads red again.
  Ref<UnorderedAccessView> red_uav;
  ASSERT_EQ(device->create_unordered_access_view(red.get(), nullptr, red_uav.out()), OK);
  uavs[0] = red_uav.get();
  context->cs_set_unordered_access_views(0, 1, uavs);
  context->draw(3, 0);
  EXPECT_EQ(read().texel8(2, 2)[0], 0);
  context->cs_set_unordered_access_views(0, 1, nullptr);
  context->draw(3, 0);
  EXPECT_EQ(read().texel8(2, 2)[0], 255);

  // The red texture goes; a blue one made after may take its GL names, and is bound anew.
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, nullptr);
  red_view.reset();
  red_uav.reset();
  red.reset();
  context->flush();  // deletes the names
  Ref<Texture2D> blue;
  Ref<ShaderResourceView> blue_view;
  solid(0, 0, 255, blue, blue_view);
  views[0] = blue_view.get();
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  context->draw(3, 0);
  EXPECT_EQ(read().texel8(2, 2)[2], 255);
}

namespace {

// Samples with a footprint eight times longer down than across: 8 texels of the 64 per pixel
// across, 64 down.
const char* STRETCHED_PS = R"(#version 450
layout(binding = 128) uniform sampler2D tex;
layout(location = 0) out vec4 target0;
void main() { target0 = texture(tex, gl_FragCoord.xy / 8.0 * vec2(1.0, 8.0)); }
)";

// Writes sample (x mod 4) of texel (0, 0) of a multisampled texture at pixel column x.
const char* FETCH_SAMPLE_PS = R"(#version 450
layout(binding = 128) uniform sampler2DMS samples;
layout(location = 0) out vec4 target0;
void main() { target0 = texelFetch(samples, ivec2(0), int(gl_FragCoord.x) % 4); }
)";

// A triangle over the top-left half of the target, as three control points.
const char* CORNER_VS = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
void main() {
  const vec2 corners[3] = vec2[](vec2(-1.0, 1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0));
  gl_Position = vec4(corners[gl_VertexID], 0.5, 1.0);
}
)";

const char* PASS_HS = R"(#version 450
layout(vertices = 3) out;
in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; } gl_out[];
void main() {
  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
  if (gl_InvocationID == 0) {
    gl_TessLevelOuter[0] = 1.0;
    gl_TessLevelOuter[1] = 1.0;
    gl_TessLevelOuter[2] = 1.0;
    gl_TessLevelInner[0] = 1.0;
  }
}
)";

const char* PASS_DS = R"(#version 450
layout(triangles, equal_spacing, cw) in;
in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; };
void main() {
  gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position +
                gl_TessCoord.z * gl_in[2].gl_Position;
}
)";

const char* RED_PS = R"(#version 450
layout(location = 0) out vec4 target0;
void main() { target0 = vec4(1.0, 0.0, 0.0, 1.0); }
)";

}  // namespace

namespace {

// Samples u from -0.375 (pixel column 0) to 1.375 (column 7) across the row, v at 0.5.
const char* OUTSIDE_PS = R"(#version 450
layout(binding = 128) uniform sampler2D tex;
layout(location = 0) out vec4 target0;
void main() { target0 = texture(tex, vec2(gl_FragCoord.x / 4.0 - 0.5, 0.5)); }
)";

// Compares 0.25 (left half) or 0.75 (right half) with the depth texture's texel.
const char* COMPARE_PS = R"(#version 450
layout(binding = 128) uniform sampler2DShadow tex;
layout(location = 0) out vec4 target0;
void main() {
  float r = texture(tex, vec3(0.5, 0.5, gl_FragCoord.x < 4.0 ? 0.25 : 0.75));
  target0 = vec4(r, r, r, 1.0);
}
)";

}  // namespace

// Each address mode reaches GL as itself: a 2 x 1 texture, red then green, sampled left of 0 and
// right of 1 with point filtering (the border colour blue).
TEST_F(DrawTest, AddressModesOutsideTheTexture) {
  const u8 texels[] = {255, 0, 0, 255, 0, 255, 0, 255};
  SubresourceData init{texels, 8, 0};
  Ref<Texture2D> t;
  ASSERT_EQ(device->create_texture_2d(texture_desc(2, 1, FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE), &init,
                                      t.out()),
            OK);
  Ref<ShaderResourceView> view;
  ASSERT_EQ(device->create_shader_resource_view(t.get(), nullptr, view.out()), OK);
  ps = shader(ShaderStageKind::PIXEL, OUTSIDE_PS, {}, {{128, 0, 0, 0}});
  ShaderResourceView* views[] = {view.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  const u8 red[3] = {255, 0, 0}, green[3] = {0, 255, 0}, blue[3] = {0, 0, 255};
  const struct {
    TextureAddressMode mode;
    const u8* left;   // at u = -0.375
    const u8* right;  // at u = 1.375
  } cases[] = {
      {TEXTURE_ADDRESS_WRAP, green, red},          {TEXTURE_ADDRESS_MIRROR, red, green},
      {TEXTURE_ADDRESS_CLAMP, red, green},         {TEXTURE_ADDRESS_BORDER, blue, blue},
      {TEXTURE_ADDRESS_MIRROR_ONCE, red, green},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Image image =
        draw_sampled({FILTER_MIN_MAG_MIP_POINT, c.mode, c.mode, c.mode, 0, 1, COMPARISON_NEVER, {0, 0, 1, 1}, 0, 1000});
    for (u32 ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(image.texel8(0, 4)[ch], c.left[ch]) << ch;
      EXPECT_EQ(image.texel8(7, 4)[ch], c.right[ch]) << ch;
    }
  }
}

// Each comparison function reaches GL as itself: a depth texel of 0.5 compared with 0.25 and
// with 0.75 passes as the function says.
TEST_F(DrawTest, ComparisonSamplersCompareWithTheirFunction) {
  Ref<Texture2D> t;
  ASSERT_EQ(device->create_texture_2d(
                texture_desc(1, 1, FORMAT_R24G8_TYPELESS, BIND_DEPTH_STENCIL | BIND_SHADER_RESOURCE), nullptr,
                t.out()),
            OK);
  DepthStencilViewDesc dv{FORMAT_D24_UNORM_S8_UINT, DSV_DIMENSION_TEXTURE2D, 0, 0, 1};
  Ref<DepthStencilView> texel;
  ASSERT_EQ(device->create_depth_stencil_view(t.get(), &dv, texel.out()), OK);
  context->clear_depth_stencil_view(texel.get(), CLEAR_DEPTH, 0.5f, 0);
  ShaderResourceViewDesc vd{FORMAT_R24_UNORM_X8_TYPELESS, SRV_DIMENSION_TEXTURE2D, 0, 1, 0, 1, 0, 0};
  Ref<ShaderResourceView> view;
  ASSERT_EQ(device->create_shader_resource_view(t.get(), &vd, view.out()), OK);
  ps = shader(ShaderStageKind::PIXEL, COMPARE_PS, {}, {{128, 0, 0, 1}});
  ShaderResourceView* views[] = {view.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  const struct {
    ComparisonFunc func;
    u8 at_quarter, at_three_quarters;  // 255 where the reference passes
  } cases[] = {
      {COMPARISON_NEVER, 0, 0},          {COMPARISON_LESS, 255, 0},        {COMPARISON_EQUAL, 0, 0},
      {COMPARISON_LESS_EQUAL, 255, 0},   {COMPARISON_GREATER, 0, 255},     {COMPARISON_NOT_EQUAL, 255, 255},
      {COMPARISON_GREATER_EQUAL, 0, 255}, {COMPARISON_ALWAYS, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func);
    const Image image = draw_sampled({FILTER_COMPARISON_MIN_MAG_MIP_POINT, TEXTURE_ADDRESS_CLAMP, TEXTURE_ADDRESS_CLAMP,
                                      TEXTURE_ADDRESS_CLAMP, 0, 1, c.func, {0, 0, 0, 0}, 0, 1000});
    EXPECT_EQ(image.texel8(1, 4)[0], c.at_quarter);
    EXPECT_EQ(image.texel8(6, 4)[0], c.at_three_quarters);
  }
}

// A linear filter samples alike whatever anisotropy its sampler names, as anisotropy applies to
// anisotropic filters only; an anisotropic filter on the same footprint keeps detail a linear
// one averages away.
TEST_F(DrawTest, AnisotropyAppliesToAnisotropicFiltersOnly) {
  // Vertical stripes 8 texels wide in red, with the mips a box filter makes of them: stripes
  // down to mip 3, where they alternate every texel, then grey.
  constexpr u32 MIPS = 7;
  std::vector<std::vector<u8>> mips(MIPS);
  SubresourceData init[MIPS];
  for (u32 l = 0; l < MIPS; ++l) {
    u32 size = 64 >> l;
    for (u32 v = 0; v < size; ++v)
      for (u32 u = 0; u < size; ++u) {
        u8 red = l <= 3 ? (((u << l) / 8) % 2 ? 255 : 0) : 128;
        mips[l].insert(mips[l].end(), {red, 0, 0, 255});
      }
    init[l] = {mips[l].data(), size * 4, 0};
  }
  Texture2DDesc d = texture_desc(64, 64, FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE);
  d.mip_levels = MIPS;
  Ref<Texture2D> stripes;
  ASSERT_EQ(device->create_texture_2d(d, init, stripes.out()), OK);
  Ref<ShaderResourceView> view;
  ASSERT_EQ(device->create_shader_resource_view(stripes.get(), nullptr, view.out()), OK);
  ps = shader(ShaderStageKind::PIXEL, STRETCHED_PS, {}, {{128, 0, 0, 0}});
  ShaderResourceView* views[] = {view.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  auto sampled = [&](Filter filter, u32 anisotropy) {
    return draw_sampled({filter, TEXTURE_ADDRESS_WRAP, TEXTURE_ADDRESS_WRAP, TEXTURE_ADDRESS_WRAP, 0, anisotropy,
                         COMPARISON_NEVER, {0, 0, 0, 0}, 0, 1000});
  };
  Image linear = sampled(FILTER_MIN_MAG_MIP_LINEAR, 1);
  Image linear16 = sampled(FILTER_MIN_MAG_MIP_LINEAR, 16);
  Image anisotropic = sampled(FILTER_ANISOTROPIC, 16);
  ASSERT_EQ(linear.pixels.size(), linear16.pixels.size());
  EXPECT_EQ(memcmp(linear.pixels.data(), linear16.pixels.data(), linear.pixels.size()), 0);
  // The linear filter reaches the 1 x 1 mip: grey everywhere.
  EXPECT_NEAR(linear.texel8(2, 2)[0], 128, 2);
  EXPECT_NEAR(linear.texel8(3, 2)[0], 128, 2);
  EXPECT_GE(device->limits().max_anisotropy, 16.0f);
  EXPECT_GT(std::abs(anisotropic.texel8(2, 2)[0] - anisotropic.texel8(3, 2)[0]), 32)
      << "anisotropic filtering kept no stripes";
}

// Each sample of a multisampled target keeps what was drawn into it alone, and texelFetch reads
// it by index: samples 0 to 2 drawn red, green and blue through the sample mask, 3 left clear.
TEST_F(DrawTest, MultisampledTexelsReadPerSample) {
  Texture2DDesc d = texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                 BIND_RENDER_TARGET | BIND_SHADER_RESOURCE);
  d.sample_desc.count = 4;
  Ref<Texture2D> ms;
  ASSERT_EQ(device->create_texture_2d(d, nullptr, ms.out()), OK);
  Ref<RenderTargetView> ms_target;
  ASSERT_EQ(device->create_render_target_view(ms.get(), nullptr, ms_target.out()), OK);
  RenderTargetView* targets[] = {ms_target.get()};
  context->om_set_render_targets(1, targets, nullptr);
  context->clear_render_target_view(ms_target.get(), BLACK);
  const f32 colours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
  for (u32 sample = 0; sample < 3; ++sample) {
    context->om_set_blend_state(nullptr, nullptr, 1u << sample);
    fullscreen(colours[sample]);
  }
  context->om_set_blend_state(nullptr, nullptr, 0xffffffff);
  // Resolved, each colour counts a quarter.
  Image resolved(allocator);
  ASSERT_EQ(context->read_back(ms.get(), 0, resolved), OK);
  for (u32 c = 0; c < 3; ++c)
    EXPECT_NEAR(resolved.texel8(1, 1)[c], 64, 1) << c;

  Ref<ShaderResourceView> view;
  ASSERT_EQ(device->create_shader_resource_view(ms.get(), nullptr, view.out()), OK);
  targets[0] = rtv.get();
  context->om_set_render_targets(1, targets, dsv.get());
  ps = shader(ShaderStageKind::PIXEL, FETCH_SAMPLE_PS, {}, {{128, 0, STAGE_BLOB_NO_SAMPLER, 0}});
  ShaderResourceView* views[] = {view.get()};
  context->set_shader_resources(ShaderStageKind::PIXEL, 0, 1, views);
  fullscreen(WHITE);
  Image image = read();
  for (u32 x = 0; x < 8; ++x) {
    u32 sample = x % 4;
    for (u32 c = 0; c < 3; ++c)
      EXPECT_EQ(image.texel8(x, 0)[c], sample == c ? 255 : 0)
          << "sample " << sample << " channel " << c;
  }
}

// Three-point patches through hull and domain stages that pass their points on cover what the
// triangle of those points covers without them.
TEST_F(DrawTest, PassThroughPatchesDrawTheirTriangle) {
  Shader* corner = shader(ShaderStageKind::VERTEX, CORNER_VS);
  Shader* hull = shader(ShaderStageKind::HULL, PASS_HS);
  Shader* domain = shader(ShaderStageKind::DOMAIN, PASS_DS);
  Shader* red = shader(ShaderStageKind::PIXEL, RED_PS);
  ASSERT_TRUE(corner && hull && domain && red);
  RasterizerDesc rd{FILL_SOLID, CULL_NONE, false, 0, 0, 0, true, false, false, false};
  Ref<RasterizerState> both_sides;
  ASSERT_EQ(device->create_rasterizer_state(rd, both_sides.out()), OK);
  context->rs_set_state(both_sides.get());
  context->set_shader(ShaderStageKind::VERTEX, corner);
  context->set_shader(ShaderStageKind::PIXEL, red);
  for (bool patches : {false, true}) {
    context->set_shader(ShaderStageKind::HULL, patches ? hull : nullptr);
    context->set_shader(ShaderStageKind::DOMAIN, patches ? domain : nullptr);
    context->ia_set_primitive_topology(patches ? PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST
                                               : PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->clear_render_target_view(rtv.get(), BLACK);
    context->draw(3, 0);
    Image image = read();
    // Pixel centres above the diagonal from the top right to the bottom left are inside; those
    // on it fall to the fill rule and are not checked.
    for (u32 y = 0; y < 8; ++y)
      for (u32 x = 0; x < 8; ++x) {
        if (x + y != 7) {
          EXPECT_EQ(image.texel8(x, y)[0], x + y < 7 ? 255 : 0)
              << (patches ? "patches " : "triangles ") << x << "," << y;
        }
      }
  }
}

}  // namespace tundra::gpu::test
