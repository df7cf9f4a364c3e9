#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "application/rendering/shader_library_resource.h"
#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "d3d11_render_device/d3d_shader.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/shader.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "platform/gpu/device.h"
#include "platform/gpu/factory.h"
#include "platform/gpu/read_back.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_library_builder.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

constexpr u32 SIZE = 64;

// Scenes written with the renderer's command writers, executed on the headless GL driver and
// read back. Every expected colour follows from the clip-space vertices and the constants the
// test gives, so no stored image is needed.
class SceneTest : public TracedTest {
protected:
  enum ShaderIndex : u32 {
    FLAT,
    FLAT_BLEND,
    TEXTURED,
    FILL,
    TWO_TEXTURES,
    TWO_TEXTURES_BLEND,
    FLAT_SRGB,
    TEXTURED_SRGB,
    CUBE,
    LIT,
    SHADER_COUNT
  };

  void SetUp() override {
    ASSERT_EQ(gpu::create_factory(allocator, &factory), gpu::OK);
    gpu::Adapter* adapter = nullptr;
    ASSERT_EQ(factory->enum_adapters(0, &adapter), gpu::OK);
    const gpu::FeatureLevel wanted = gpu::FEATURE_LEVEL_11_0;
    gpu::FeatureLevel obtained{};
    ASSERT_EQ(gpu::create_device(factory, adapter, gpu::CREATE_DEVICE_DEBUG, &wanted, 1, allocator, &device,
                                 &obtained, &context),
              gpu::OK)
        << log.text();
    manager = allocator.make_new<D3DResourceManager>(*device, nullptr, allocator);
    executor = allocator.make_new<D3DContext>(*device, *manager, allocator);
    executor->_device_context = context;
    compile_library();
    layers = allocator.make_new<LayerConfiguration>(allocator);
    commands = allocator.make_new<RenderContext>(allocator);
    commands->set_layer_configuration(layers, nullptr);

    target(COLOR, texture_format::R8G8B8A8, SIZE, SIZE, {0.f, 0.f, 1.f, 1.f});
    target(DEPTH, texture_format::DEPTH_STENCIL, SIZE, SIZE, {});
    target(IMAGE, texture_format::R8G8B8A8, 8, 8, {});
    targets[MULTISAMPLED].msaa = true;
    targets[MULTISAMPLED].sample_count = 4;
    target(MULTISAMPLED, texture_format::R8G8B8A8, SIZE, SIZE, {0.f, 0.f, 0.f, 1.f});
    targets[CUBE_MAP].image.image_type = IMAGE_CUBE;
    target(CUBE_MAP, texture_format::R8G8B8A8, 8, 8, {});
    declaration.header.render_resource_handle = handle(RenderResource::VERTEX_DECLARATION, 40);
    declaration.elements[0] = {0, 2, 0, 0, 0, {}};  // POSITION, three floats, slot 0
    declaration.element_count = 1;
    manager->create(declaration.header, nullptr);
  }

  void TearDown() override {
    for (VertexStream& s : streams)
      if (s.header.render_resource_handle != RenderResource::NOT_INITIALIZED)
        manager->release(s.header);
    manager->release(declaration.header);
    allocator.make_delete(executor);
    allocator.make_delete(manager);
    for (u32 i = 0; i < SHADER_COUNT; ++i)
      if (shaders[i]) {
        if (data[i])
          shaders[i]->release_data(data[i]);
        allocator.make_delete(shaders[i]);
      }
    allocator.make_delete(commands);
    allocator.make_delete(layers);
    allocator.make_delete(library);
    context->flush();
    device->release();
    factory->release();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    image.pixels.set_capacity(0);
    TracedTest::TearDown();
  }

  static u32 handle(u32 type, u32 index) { return type << RenderResource::INDEX_BITS | index; }

  void compile_library() {
    const std::filesystem::path from = std::filesystem::path(TEST_DATA_DIR) / "d3d11_render_device";
    for (const char* file : {"scenes.shaders", "scenes.shader_source"})
      std::filesystem::copy_file(from / file, source.path() / std::filesystem::path(file));
    std::string bytes;
    {
      DataCompiler compiler(source.path().c_str(), compiled.path().c_str(), "", "win32", allocator);
      DataCompileParams params(compiler, compiler, compiler.platform());
      params.set_source_path("scenes.shaders");
      CompileOutput out;
      testing::internal::CaptureStdout();
      shader_library_resource::compile(params, out);
      testing::internal::GetCapturedStdout();
      bytes.assign(static_cast<const char*>(out.data), out.size);
      params.allocator().deallocate(out.data);
    }
    library = allocator.make_new<ShaderLibrary>(allocator);
    ASSERT_TRUE(read_stored(bytes, *library, allocator));
    ASSERT_EQ(library->_shaders.size(), u32(SHADER_COUNT));
    for (u32 i = 0; i < SHADER_COUNT; ++i) {
      CompiledShader& s = library->_shaders[i];
      s.programs = &library->_programs[i];
      // As registration keys the passes: layer configuration 0, the pass number in bits 52-54.
      s._passes[0].pass_keys[0] = u64(1) << render_sorting::HIGH_PASS_SHIFT;
      shaders[i] = allocator.make_new<Shader>(nullptr, allocator);
      shaders[i]->_program = &s;
      shaders[i]->render_resource_handle = handle(RenderResource::SHADER, 20 + i);
      manager->create(*shaders[i], nullptr);
      data[i] = shaders[i]->create_data(nullptr);
    }
  }

  enum TargetIndex : u32 { COLOR, DEPTH, IMAGE, MULTISAMPLED, CUBE_MAP, TARGET_COUNT };
  void target(TargetIndex index, u32 format, u32 width, u32 height, std::initializer_list<f32> clear) {
    RenderTarget& t = targets[index];
    t.render_resource_handle = handle(RenderResource::RENDER_TARGET, index);
    const bool cube = t.image.image_type == IMAGE_CUBE;
    t.image = {format, cube ? IMAGE_CUBE : IMAGE_2D, width, height, cube ? 6u : 1u, 1};
    u32 i = 0;
    for (f32 c : clear)
      t.clear_color[i++] = c;
    manager->create(t.header(), nullptr);
  }

  // A rectangle in clip space at depth z, as two triangles; its vertex stream's handle.
  u32 rectangle(f32 x0, f32 y0, f32 x1, f32 y1, f32 z) {
    const f32 v[18] = {x0, y0, z, x1, y0, z, x1, y1, z, x0, y0, z, x1, y1, z, x0, y1, z};
    return vertices(v, 6, STREAM_DEVICE_BUFFER);
  }
  // A vertex stream of `count` vertices (positions unless told otherwise); a CPU-data stream keeps
  // pointing at `v`.
  u32 vertices(const f32* v, u32 count, u32 buffer_kind, u32 stride = 12) {
    VertexStream& s = streams[stream_count];
    s.header.render_resource_handle = handle(RenderResource::VERTEX_STREAM, 100 + stream_count);
    s.count = count;
    s.stride = stride;
    s.stream_type = geometry::DATA;
    s.buffer_kind = buffer_kind;
    manager->create(s.header, v);
    ++stream_count;
    return s.header.render_resource_handle;
  }

  void set(ShaderIndex shader, const char* buffer, const char* variable, std::initializer_list<f32> values) {
    const VariableLocation at = ShaderInstance::find_variable(buffer, variable, *data[shader]);
    ASSERT_GE(at.offset, 0) << variable;
    u32 i = 0;
    for (f32 v : values)
      memcpy(at.values + at.offset + 4 * i++, &v, 4);
  }
  void bind_texture(ShaderIndex shader, const char* name, u32 h) {
    u8* slot = ShaderInstance::find_buffer(name, *data[shader]);
    ASSERT_NE(slot, nullptr) << name;
    memcpy(slot, &h, 4);
  }

  // A batch of the shader drawing the stream; the constants are copied into the command, as
  // mesh batches do, so later changes to them do not reach it.
  void draw(ShaderIndex shader, u32 stream, u64 key, u32 instances = 1) {
    Batch b(allocator);
    b.resources.push_back({RenderResource::VERTEX_STREAM, stream});
    b.resources.push_back({RenderResource::VERTEX_DECLARATION, declaration.header.render_resource_handle});
    b.primitive_count = 2;
    b.vertex_count = 6;
    b.instance_count = instances;
    b.copy_constants = true;
    commands->render(b, ShaderInstanceEntry{shaders[shader], data[shader]}, key);
  }
  // The colour and depth targets bound and cleared in a scope that sorts first.
  void clearing_scope(const ViewportRect* viewport = nullptr, const ScissorRect* scissor = nullptr) {
    commands->begin_state_scope(0);
    commands->set_render_target(0, &targets[COLOR]);
    commands->set_depth_stencil_target(&targets[DEPTH]);
    commands->clear(CLEAR_COLOR | CLEAR_DEPTH | CLEAR_STENCIL);
    if (viewport)
      commands->set_viewports(1, viewport);
    if (scissor)
      commands->set_scissor_rects(1, scissor);
    commands->end_state_scope();
  }

  void execute() {
    Vector<SortEntry> entries(allocator);
    RenderContext* list[] = {commands};
    RenderDevice::merge_command_list(entries, 1, list);
    sort_entries(entries.begin(), entries.end());
    executor->execute(entries.size(), entries.data());
    executor->flush_input_layouts();
    commands->reset();
  }

  // The colour target's pixels, read back.
  gpu::Image& pixels(TargetIndex index = COLOR) {
    D3DRenderTargetEntry* e = manager->render_target(targets[index].render_resource_handle);
    EXPECT_EQ(context->read_back(e->_texture->resource(), 0, image), gpu::OK);
    return image;
  }
  // Pixel (x, y) within 2/255 of the colour on every channel.
  static void expect_pixel(const gpu::Image& image, u32 x, u32 y, std::initializer_list<f32> rgba) {
    const u8* p = image.texel8(x, y);
    u32 i = 0;
    for (f32 c : rgba) {
      EXPECT_NEAR(p[i], std::lround(c * 255.f), 2) << "pixel " << x << "," << y << " channel " << i;
      ++i;
    }
  }

  LogCapture log;
  TempDirectory source, compiled;
  gpu::Factory* factory = nullptr;
  gpu::Device* device = nullptr;
  gpu::DeviceContext* context = nullptr;
  D3DResourceManager* manager = nullptr;
  D3DContext* executor = nullptr;
  ShaderLibrary* library = nullptr;
  LayerConfiguration* layers = nullptr;
  RenderContext* commands = nullptr;
  Shader* shaders[SHADER_COUNT] = {};
  ShaderData* data[SHADER_COUNT] = {};
  RenderTarget targets[TARGET_COUNT];
  VertexDeclaration declaration;
  VertexStream streams[8];
  u32 stream_count = 0;
  gpu::Image image{allocator};
};

// A clearing layer scope, then two rectangles: the nearer red one on the left half keeps its
// pixels against the green one behind it that covers everything, whichever is drawn first.
TEST_F(SceneTest, DepthKeepsTheNearerRectangleUnderAClearingScope) {
  clearing_scope();
  set(FLAT, "c_object", "color", {1, 0, 0, 1});
  draw(FLAT, rectangle(-1, -1, 0, 1, 0.25f), 1);
  set(FLAT, "c_object", "color", {0, 1, 0, 1});
  draw(FLAT, rectangle(-1, -1, 1, 0.5f, 0.75f), 2);
  execute();
  const gpu::Image& p = pixels();
  expect_pixel(p, 8, 32, {1, 0, 0, 1});
  expect_pixel(p, 56, 32, {0, 1, 0, 1});
  expect_pixel(p, 56, 4, {0, 0, 1, 1});  // above the green rectangle (y up in clip space): cleared
  expect_pixel(p, 8, 4, {1, 0, 0, 1});
}

// A shader made again and again (as a reload of its library does) draws each time through one
// input layout: the layouts made for the stages that went go with them, and a new stage at the
// address of one that went finds none of its layouts.
TEST_F(SceneTest, AShaderMadeAgainLeavesNoInputLayoutsOfItsOldStagesBehind) {
  const u32 stream = rectangle(-1, -1, 1, 1, 0.5f);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      shaders[FLAT]->release_data(data[FLAT]);
      manager->release(*shaders[FLAT]);
      manager->create(*shaders[FLAT], nullptr);
      data[FLAT] = shaders[FLAT]->create_data(nullptr);
    }
    clearing_scope();
    set(FLAT, "c_object", "color", {round % 2 ? 1.f : 0.f, 1, 0, 1});
    draw(FLAT, stream, 1);
    execute();
    expect_pixel(pixels(), 32, 32, {round % 2 ? 1.f : 0.f, 1, 0, 1});
    EXPECT_EQ(manager->input_layout_cache_size(), 1u);
  }
}

// Half-transparent white over the scene: source alpha over the inverse, per channel.
TEST_F(SceneTest, AlphaBlendingMixesOverWhatWasDrawn) {
  clearing_scope();
  set(FLAT, "c_object", "color", {1, 0, 0, 1});
  draw(FLAT, rectangle(-1, -1, 0, 1, 0.5f), 1);
  set(FLAT_BLEND, "c_object", "color", {1, 1, 1, 0.25f});
  draw(FLAT_BLEND, rectangle(-1, -1, 1, 1, 0.1f), 2);
  execute();
  const gpu::Image& p = pixels();
  expect_pixel(p, 16, 16, {1, 0.25f, 0.25f, 0.25f * 0.25f + 0.75f});
  expect_pixel(p, 48, 16, {0.25f, 0.25f, 0.25f + 0.75f, 0.25f * 0.25f + 0.75f});
}

// Three instances of one rectangle, each moved by the instance's offset.
TEST_F(SceneTest, InstancesDrawOneRectangleAtEachOffset) {
  clearing_scope();
  set(FLAT, "c_object", "color", {1, 1, 0, 1});
  set(FLAT, "c_object", "offset", {0.5f, 0, 0, 0});
  draw(FLAT, rectangle(-1, -1, -0.75f, 1, 0.5f), 1, 3);
  execute();
  const gpu::Image& p = pixels();
  for (u32 i = 0; i < 3; ++i) {
    expect_pixel(p, 4 + 16 * i, 32, {1, 1, 0, 1});  // each instance 8 pixels wide, every 16
    expect_pixel(p, 12 + 16 * i, 32, {0, 0, 1, 1});
  }
  expect_pixel(p, 52, 32, {0, 0, 1, 1});
}

// The viewport maps clip space to its sub-rectangle; the scissor cuts what falls outside its own.
TEST_F(SceneTest, ViewportAndScissorLimitADrawToSubRectangles) {
  static const ViewportRect viewport{0.25f, 0.25f, 0.5f, 0.5f, 0.f, 1.f};
  static const ScissorRect scissor{0.f, 0.f, 0.5f, 1.f};
  clearing_scope(&viewport, &scissor);
  set(FLAT, "c_object", "color", {1, 0, 1, 1});
  draw(FLAT, rectangle(-1, -1, 1, 1, 0.5f), 1);
  execute();
  const gpu::Image& p = pixels();
  for (u32 y = 0; y < SIZE; y += 4)
    for (u32 x = 0; x < SIZE; x += 4) {
      const bool inside = x >= 16 && x < 32 && y >= 16 && y < 48;
      expect_pixel(p, x, y, inside ? std::initializer_list<f32>{1, 0, 1, 1} : std::initializer_list<f32>{0, 0, 1, 1});
    }
}

// A kernel fills a target through its unordered-access view; a pixel stage then samples that
// target, which leaves the kernel's slot before it is read.
TEST_F(SceneTest, AKernelFillsATargetThatAPixelStageThenReads) {
  set(FILL, "c_fill", "fill_color", {0.25f, 0.5f, 0.75f, 1});
  bind_texture(FILL, "output", targets[IMAGE].render_resource_handle);
  Batch kernel(allocator);
  kernel.group_count[0] = kernel.group_count[1] = kernel.group_count[2] = 1;
  kernel.copy_constants = true;
  commands->render(kernel, ShaderInstanceEntry{shaders[FILL], data[FILL]}, 1);
  clearing_scope();
  bind_texture(TEXTURED, "image", targets[IMAGE].render_resource_handle);
  draw(TEXTURED, rectangle(-1, -1, 1, 1, 0.5f), 2);
  execute();
  expect_pixel(pixels(IMAGE), 7, 7, {0.25f, 0.5f, 0.75f, 1});
  const gpu::Image& p = pixels();
  for (u32 y = 4; y < SIZE; y += 16)
    for (u32 x = 4; x < SIZE; x += 16)
      expect_pixel(p, x, y, {0.25f, 0.5f, 0.75f, 1});
}

// Lines whose vertices stay on the CPU, appended to the executor's dynamic buffer one after the
// other within the frame, each drawn where its own data says.
TEST_F(SceneTest, CpuLineStreamsDrawFromTheDynamicBuffer) {
  // Pixel centres of rows 20 and 40 in clip space.
  const f32 row20 = 1.f - 41.f / SIZE, row40 = 1.f - 81.f / SIZE;
  const f32 first[6] = {-1, row20, 0.5f, 1, row20, 0.5f};
  const f32 second[6] = {-1, row40, 0.5f, 1, row40, 0.5f};
  clearing_scope();
  for (const f32* line : {first, second}) {
    Batch b(allocator);
    b.resources.push_back({RenderResource::VERTEX_STREAM, vertices(line, 2, STREAM_CPU_DATA)});
    b.resources.push_back({RenderResource::VERTEX_DECLARATION, declaration.header.render_resource_handle});
    b.primitive_type = LINE_LIST;
    b.primitive_count = 1;
    b.vertex_count = 2;
    set(FLAT, "c_object", "color", {1, 1, 0, 1});
    commands->render(b, ShaderInstanceEntry{shaders[FLAT], data[FLAT]}, line == first ? 1 : 2);
  }
  execute();
  const gpu::Image& p = pixels();
  for (u32 x = 2; x < SIZE - 2; x += 6) {
    expect_pixel(p, x, 20, {1, 1, 0, 1});
    expect_pixel(p, x, 40, {1, 1, 0, 1});
    expect_pixel(p, x, 30, {0, 0, 1, 1});
  }
}

// A multisampled target read back resolved: covered pixels whole, the diagonal edge's pixels
// half covered by the four samples (their centres lie on the edge), the rest the clear colour.
TEST_F(SceneTest, AMultisampledTargetResolvesEdgesToPartialCoverage) {
  commands->begin_state_scope(0);
  commands->set_render_target(0, &targets[MULTISAMPLED]);
  commands->clear(CLEAR_COLOR);
  commands->end_state_scope();
  const f32 triangle[9] = {-1, -1, 0.5f, 1, -1, 0.5f, -1, 1, 0.5f};
  Batch b(allocator);
  b.resources.push_back({RenderResource::VERTEX_STREAM, vertices(triangle, 3, STREAM_DEVICE_BUFFER)});
  b.resources.push_back({RenderResource::VERTEX_DECLARATION, declaration.header.render_resource_handle});
  b.primitive_count = 1;
  b.vertex_count = 3;
  set(FLAT, "c_object", "color", {1, 1, 1, 1});
  commands->render(b, ShaderInstanceEntry{shaders[FLAT], data[FLAT]}, 1);
  execute();
  const gpu::Image& p = pixels(MULTISAMPLED);
  for (u32 i = 4; i < SIZE - 4; i += 8) {
    expect_pixel(p, i - 3, i, {1, 1, 1, 1});  // below the diagonal (screen y down): covered
    expect_pixel(p, i + 3, i, {0, 0, 0, 1});
    const u8 edge = p.texel8(i, i)[0];
    EXPECT_GT(edge, 255 / 4) << i;
    EXPECT_LT(edge, 255 * 3 / 4) << i;
  }
}

// Each face of a cube target is drawn through its own view, then the cube is sampled along each
// face's axis.
TEST_F(SceneTest, ACubeTargetDrawnPerFaceIsSampledByDirection) {
  const f32 colours[6][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {0, 1, 1, 1}, {1, 0, 1, 1}};
  const u32 quad = rectangle(-1, -1, 1, 1, 0.5f);
  for (u32 face = 0; face < 6; ++face) {
    // The scope sorts just before its face's batch: both carry the pass bits of the batch key.
    const u64 at = u64(1) << render_sorting::HIGH_PASS_SHIFT | u64(2 * face) << 40;
    commands->begin_state_scope(at);
    commands->set_render_target(0, &targets[CUBE_MAP], face);
    commands->end_state_scope();
    set(FLAT, "c_object", "color", {colours[face][0], colours[face][1], colours[face][2], colours[face][3]});
    draw(FLAT, quad, u64(2 * face + 1) << 40);
  }
  execute();
  const f32 axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  bind_texture(CUBE, "cube", targets[CUBE_MAP].render_resource_handle);
  for (u32 face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    clearing_scope();
    set(CUBE, "c_direction", "direction", {axes[face][0], axes[face][1], axes[face][2], 0});
    draw(CUBE, quad, 1);
    execute();
    expect_pixel(pixels(), 32, 32, {colours[face][0], colours[face][1], colours[face][2], colours[face][3]});
  }
}

// 0.5 written through the target's sRGB view is stored encoded; a texture read through the plain
// view returns the stored value, one whose same-named sampler asks for sRGB decodes it again.
TEST_F(SceneTest, AnSrgbTargetIsWrittenEncodedAndSampledThroughTheViewItsSamplerAsks) {
  const f32 encoded = 1.055f * std::pow(0.5f, 1.f / 2.4f) - 0.055f;
  for (ShaderIndex reader : {TEXTURED, TEXTURED_SRGB}) {
    SCOPED_TRACE(reader == TEXTURED ? "plain view" : "sRGB view");
    commands->begin_state_scope(0);
    commands->set_render_target(0, &targets[IMAGE]);
    commands->end_state_scope();
    set(FLAT_SRGB, "c_object", "color", {0.5f, 0.5f, 0.5f, 1});
    draw(FLAT_SRGB, rectangle(-1, -1, 1, 1, 0.5f), 1);
    execute();
    expect_pixel(pixels(IMAGE), 3, 3, {encoded, encoded, encoded, 1});
    clearing_scope();
    bind_texture(reader, "image", targets[IMAGE].render_resource_handle);
    draw(reader, rectangle(-1, -1, 1, 1, 0.5f), 2);
    execute();
    const f32 read = reader == TEXTURED ? encoded : 0.5f;
    expect_pixel(pixels(), 32, 32, {read, read, read, 1});
  }
}

// A textured mesh lit per pixel by a directional light, drawn with depth under a clearing scope:
// a quad whose corner normals lean outwards, a nearer triangle drawn before it over its upper-left
// corner and a farther one drawn after it under its lower-right corner. Every pixel away from an
// edge or a texel boundary is checked against the same light evaluated on the CPU for the nearest
// triangle covering its centre.
TEST_F(SceneTest, ALitTexturedMeshKeepsItsNearestSurfaceUnderAClearingScope) {
  struct Vertex {
    f32 position[3], normal[3], uv[2];
  };
  const f32 lean = 0.5f, up = 0.7071f;
  const Vertex mesh[12] = {
      // Nearer triangle, facing the viewer, its UVs all within texel (1, 0).
      {{-1, 1, 0.25f}, {0, 0, 1}, {0.6f, 0.1f}},
      {{0, 1, 0.25f}, {0, 0, 1}, {0.9f, 0.1f}},
      {{-1, 0, 0.25f}, {0, 0, 1}, {0.6f, 0.4f}},
      // The quad, UVs across the whole texture (v down the screen).
      {{-0.75f, 0.75f, 0.5f}, {-lean, lean, up}, {0, 0}},
      {{0.75f, 0.75f, 0.5f}, {lean, lean, up}, {1, 0}},
      {{0.75f, -0.75f, 0.5f}, {lean, -lean, up}, {1, 1}},
      {{-0.75f, 0.75f, 0.5f}, {-lean, lean, up}, {0, 0}},
      {{0.75f, -0.75f, 0.5f}, {lean, -lean, up}, {1, 1}},
      {{-0.75f, -0.75f, 0.5f}, {-lean, -lean, up}, {0, 1}},
      // Farther triangle, tilted up, its UVs all within texel (0, 1).
      {{0.25f, -0.25f, 0.75f}, {0, 0.6f, 0.8f}, {0.1f, 0.6f}},
      {{1, -0.25f, 0.75f}, {0, 0.6f, 0.8f}, {0.4f, 0.6f}},
      {{1, -1, 0.75f}, {0, 0.6f, 0.8f}, {0.4f, 0.9f}},
  };
  const u8 texels[2][2][4] = {{{200, 60, 40, 255}, {40, 180, 90, 255}}, {{70, 90, 220, 255}, {230, 230, 230, 255}}};
  const f32 length = std::sqrt(0.3f * 0.3f + 0.5f * 0.5f + 0.8f * 0.8f);
  const f32 light[3] = {0.3f / length, 0.5f / length, 0.8f / length};
  const f32 light_color[3] = {1.f, 0.9f, 0.8f}, ambient[3] = {0.1f, 0.1f, 0.15f};

  TextureImage texture(allocator);
  texture.render_resource_handle = handle(RenderResource::TEXTURE, 30);
  texture.image = {texture_format::R8G8B8A8, IMAGE_2D, 2, 2, 1, 1};
  texture._data.push_back(texels);
  manager->create(texture.header(), &texture._data);
  VertexDeclaration lit;
  lit.header.render_resource_handle = handle(RenderResource::VERTEX_DECLARATION, 41);
  lit.elements[0] = {0, 2, 0, 0, 0, {}};  // POSITION, three floats
  lit.elements[1] = {1, 2, 0, 0, 0, {}};  // NORMAL, three floats
  lit.elements[2] = {4, 1, 0, 0, 0, {}};  // TEXCOORD0, two floats
  lit.element_count = 3;
  manager->create(lit.header, nullptr);

  clearing_scope();
  set(LIT, "c_light", "light_direction", {light[0], light[1], light[2], 0});
  set(LIT, "c_light", "light_color", {light_color[0], light_color[1], light_color[2], 1});
  set(LIT, "c_light", "ambient", {ambient[0], ambient[1], ambient[2], 1});
  bind_texture(LIT, "albedo", texture.render_resource_handle);
  Batch b(allocator);
  b.resources.push_back(
      {RenderResource::VERTEX_STREAM, vertices(&mesh[0].position[0], 12, STREAM_DEVICE_BUFFER, sizeof(Vertex))});
  b.resources.push_back({RenderResource::VERTEX_DECLARATION, lit.header.render_resource_handle});
  b.primitive_count = 4;
  b.vertex_count = 12;
  b.copy_constants = true;
  commands->render(b, ShaderInstanceEntry{shaders[LIT], data[LIT]}, 1);
  execute();
  const gpu::Image& p = pixels();

  // Which triangles cover each checked pixel, by kind, so the scene is seen to hold every case.
  enum Seen { BACKGROUND, NEAR, QUAD, FAR, QUAD_OVER_FAR, NEAR_OVER_QUAD, SEEN_COUNT };
  u32 seen[SEEN_COUNT] = {};
  for (u32 py = 0; py < SIZE; ++py)
    for (u32 px = 0; px < SIZE; ++px) {
      // The pixel centre in clip space, measured in pixels so edge distances are in pixels too.
      const f32 x = (px + 0.5f) - SIZE / 2.f, y = SIZE / 2.f - (py + 0.5f);
      const f32 half = SIZE / 2.f;
      i32 nearest = -1;
      f32 nearest_z = 2, weights[3] = {};
      bool doubtful = false;
      u32 covering = 0;
      for (u32 t = 0; t < 4; ++t) {
        const Vertex* v = &mesh[3 * t];
        f32 w[3];
        bool inside = true;
        for (u32 e = 0; e < 3; ++e) {
          // Weight of vertex e: the signed distance to the opposite edge over the vertex's own.
          const Vertex &a = v[(e + 1) % 3], &c = v[(e + 2) % 3];
          const f32 ex = (c.position[0] - a.position[0]) * half, ey = (c.position[1] - a.position[1]) * half;
          const f32 edge = std::sqrt(ex * ex + ey * ey);
          const auto distance = [&](f32 qx, f32 qy) {
            return (ex * (qy - a.position[1] * half) - ey * (qx - a.position[0] * half)) / edge;
          };
          const f32 d = distance(x, y);
          w[e] = d / distance(v[e].position[0] * half, v[e].position[1] * half);
          if (std::fabs(d) < 1.5f)
            doubtful = true;
          inside = inside && w[e] > 0;
        }
        if (!inside)
          continue;
        covering |= 1u << t;
        if (v[0].position[2] < nearest_z) {
          nearest = i32(t);
          nearest_z = v[0].position[2];
          memcpy(weights, w, sizeof w);
        }
      }
      if (doubtful)
        continue;
      if (nearest < 0) {
        ++seen[BACKGROUND];
        expect_pixel(p, px, py, {0, 0, 1, 1});
        continue;
      }
      f32 n[3] = {}, uv[2] = {};
      for (u32 k = 0; k < 3; ++k) {
        const Vertex& v = mesh[3 * nearest + k];
        for (u32 i = 0; i < 3; ++i)
          n[i] += weights[k] * v.normal[i];
        for (u32 i = 0; i < 2; ++i)
          uv[i] += weights[k] * v.uv[i];
      }
      // Point sampling on a texel boundary could take either texel.
      if (std::fabs(uv[0] - 0.5f) < 0.05f || std::fabs(uv[1] - 0.5f) < 0.05f)
        continue;
      const f32 n_length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      const f32 diffuse = std::max((n[0] * light[0] + n[1] * light[1] + n[2] * light[2]) / n_length, 0.f);
      const u8* texel = texels[uv[1] > 0.5f][uv[0] > 0.5f];
      f32 expected[3];
      for (u32 i = 0; i < 3; ++i)
        expected[i] = std::min(texel[i] / 255.f * (light_color[i] * diffuse + ambient[i]), 1.f);
      expect_pixel(p, px, py, {expected[0], expected[1], expected[2], 1});
      const bool quad = nearest == 1 || nearest == 2;
      ++seen[nearest == 0                  ? (covering & 6 ? NEAR_OVER_QUAD : NEAR)
             : quad && (covering & 8) != 0 ? QUAD_OVER_FAR
             : quad                        ? QUAD
                                           : FAR];
    }
  for (u32 s = 0; s < SEEN_COUNT; ++s)
    EXPECT_GT(seen[s], 0u) << "no pixel checked of kind " << s;
  manager->release(lit.header);
  manager->release(texture.header());
}

}  // namespace
}  // namespace tundra::test
