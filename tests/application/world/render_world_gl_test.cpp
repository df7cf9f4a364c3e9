#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application/particle/billboard_visualizer.h"
#include "application/particle/particle_system.h"
#include "application/particle/particle_world.h"
#include "application/particle/particles_resource.h"
#include "application/platform_render_device.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/shader_library_loader.h"
#include "application/world/render_world.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/material/material.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/line_object_drawer.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/shader_library_io.h"
#include "engine/renderer/shader_manager.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "engine/scene/scene_graph.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/window/window.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/read_back.h"
#include "platform/gpu/swap_chain.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/support/bc_decoder.h"
#include "tests/support/compiled_shader_library.h"
#include "tests/support/log_capture.h"
#include "tests/support/png.h"
#include "tests/support/run_resource_context.h"

namespace tundra::test {
namespace {

constexpr u32 WIDTH = 96, HEIGHT = 64;

// A material twin whose texture slots are given, for quads drawn with textures made in the test
// (materials otherwise take them from compiled material data).
class TexturedMaterial : public RenderMaterial {
public:
  TexturedMaterial(Allocator& a, const Material& m, ShaderManager& shaders, const RenderResource& diffuse)
      : RenderMaterial(a, m, shaders) {
    textures().resize(1);
    textures()[0] = diffuse;
  }
};

// 8 x 8 textures of four 4 x 4 blocks, each one flat colour, so a sample anywhere in a quadrant
// of a quad reads one known texel; a 2 x 2 texture of plain texels likewise.
struct TestTextures {
  explicit TestTextures(Allocator& a) : dxt1(a), bc5(a), rgba(a) {
    // BC1: both end points the same 5:6:5 colour, every index 0.
    const u16 colors[4] = {0xF800, 0x07E0, 0x001F, 0xFFE0};
    for (u32 b = 0; b < 4; ++b) {
      u8* block = dxt1_blocks + 8 * b;
      memcpy(block, &colors[b], 2);
      memcpy(block + 2, &colors[b], 2);
      memset(block + 4, 0, 4);
    }
    // BC5: two BC4 blocks (red, green), both end points alike, every index 0.
    const u8 reds[4] = {40, 200, 120, 250}, greens[4] = {220, 30, 160, 90};
    for (u32 b = 0; b < 4; ++b) {
      u8* block = bc5_blocks + 16 * b;
      memset(block, 0, 16);
      block[0] = block[1] = reds[b];
      block[8] = block[9] = greens[b];
    }
    // Stored blue first, as texture resources hold them (the device puts them in its own order
    // in place as it creates the texture).
    for (u32 i = 0; i < 4; ++i) {
      rgba_texels[4 * i] = RGBA[4 * i + 2];
      rgba_texels[4 * i + 1] = RGBA[4 * i + 1];
      rgba_texels[4 * i + 2] = RGBA[4 * i];
      rgba_texels[4 * i + 3] = RGBA[4 * i + 3];
    }
    set(dxt1, texture_format::DXT1, 8, dxt1_blocks);
    set(bc5, texture_format::ATI2, 8, bc5_blocks);
    set(rgba, texture_format::R8G8B8A8, 2, rgba_texels);
  }
  static void set(TextureImage& t, u32 format, u32 size, const void* data) {
    t.image = {format, IMAGE_2D, size, size, 1, 1};
    t._data.push_back(data);
  }
  // The decoded texel a sample at (u, v) reads.
  static const u8* texel(const std::vector<u8>& decoded, u32 size, f32 u, f32 v) {
    return &decoded[(u32(v * size) * size + u32(u * size)) * 4];
  }

  static constexpr u8 RGBA[16] = {250, 120, 20, 255, 20, 200, 220, 255, 140, 30, 200, 255, 240, 240, 240, 255};
  u8 dxt1_blocks[32];
  u8 bc5_blocks[64];
  u8 rgba_texels[16];
  TextureImage dxt1, bc5, rgba;
};

// A 2 x 2 quad in the x-z plane facing the camera, its texture upright: position and uv.
// The radius around the node's origin that holds every vertex of the geometry, as the node's
// matrix places them (positions are the first three floats of each vertex).
f32 bounding_radius(const MeshGeometry& g, const Matrix4x4& node) {
  f32 largest = 0;
  for (u32 i = 0; i < g.vertex_stream.count; ++i) {
    f32 v[3];
    memcpy(v, g.vertex_data.data() + i * g.vertex_stream.stride, sizeof v);
    f32 squared = 0;
    for (u32 k = 0; k < 3; ++k) {
      const f32 c = v[0] * node.v[k] + v[1] * node.v[4 + k] + v[2] * node.v[8 + k];
      squared += c * c;
    }
    largest = std::max(largest, std::sqrt(squared));
  }
  return largest;
}

void make_quad_geometry(MeshGeometry& g) {
  const f32 vertices[4][5] = {{-1, 0, -1, 0, 1}, {1, 0, -1, 1, 1}, {1, 0, 1, 1, 0}, {-1, 0, 1, 0, 0}};
  const u16 indices[6] = {0, 1, 2, 0, 2, 3};
  g.vertex_data.resize(sizeof vertices);
  memcpy(g.vertex_data.data(), vertices, sizeof vertices);
  g.vertex_stream.count = 4;
  g.vertex_stream.stride = 20;
  g.index_data.resize(sizeof indices);
  memcpy(g.index_data.data(), indices, sizeof indices);
  g.index_stream.count = 6;
  g.declaration.elements[0].semantic = 0;  // POSITION, three floats
  g.declaration.elements[0].format = 2;
  g.declaration.elements[1].semantic = 4;  // TEXCOORD0, two floats
  g.declaration.elements[1].format = 1;
  g.declaration.element_count = 2;
  g.batches.push_back({IdString32("textured"), 0, 2});
}

// The library of tests/data/world, read as the loader leaves it.
ShaderLibrary* world_library(Allocator& a) {
  testing::internal::CaptureStdout();
  const std::string bytes = compile_shader_library(std::filesystem::path(TEST_DATA_DIR) / "world",
                                                   {"world.shaders", "world.shader_source"}, a);
  testing::internal::GetCapturedStdout();
  ShaderLibrary* library = a.make_new<ShaderLibrary>(a);
  InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), a), a);
  serialize(archive, *library, "world");
  for (u32 i = 0; i < library->_shaders.size(); ++i)
    library->_shaders[i].programs = &library->_programs[i];
  return library;
}

const char* const DEPTH_TARGET = R"(depth = { type = "render_target" depends_on = "back_buffer" format = "DEPTH_STENCIL" })";
const char* const TWO_LAYERS = R"(
  layer_configs = { default = [
    { name = "opaque" render_targets = "back_buffer" depth_stencil_target = "depth" }
    { name = "overlay" render_targets = "back_buffer" depth_stencil_target = "depth" }
  ] })";

// What every GL test of the render world starts from: the render globals with the texture
// channel "diffuse_map", a job manager whose pool is the calling thread (the render interface's
// thread joins it where there is one) and the window. finish() fails the test on any GL error.
class GlWorldTest : public RendererTest {
protected:
  void start() {
    render_globals::init(allocator);
    const char* channels[] = {"diffuse_map"};
    render_globals::set_texture_channels(channels, 1);
    pool = allocator.make_new<ThreadPool>(0, registry, profiler);
    pool->add_thread(u32(current_thread_id()));
    jobs = allocator.make_new<JobManager>(*pool);
    window.create("render world", WIDTH, HEIGHT);
  }
  void finish() {
    allocator.make_delete(jobs);
    allocator.make_delete(pool);
    render_globals::shutdown();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    RendererTest::TearDown();
  }

  LogCapture log;
  Window window{allocator};
  ThreadPool* pool = nullptr;
  JobManager* jobs = nullptr;
};

// A render world on the render device over GL (headless: SDL's offscreen video over Mesa's
// software rasteriser with two threads), with a 96 x 64 window, the shaders of tests/data/world,
// a depth target following the back buffer and the layer configuration "default": "opaque" for
// textured quads, then "overlay" for coloured quads and lines, which ignores depth. The camera
// stands at the origin looking down +y (up is +z), 90 degrees high, from 1 to 100. Frames are
// taken from the window at present. Teardown fails the test on any GL error or on anything its
// allocators did not get back.
class RenderWorldGlTest : public GlWorldTest {
protected:
  void SetUp() override {
    start();
    gl = allocator.make_new<D3DRenderDevice>(nullptr, allocator);
    ASSERT_TRUE(gl->initialize(DeviceSettings{0, 0, 1, 0, true})) << log.text();
    ASSERT_EQ(gl->create_swap_chain(&window, nullptr, false), 0u);
    shaders = allocator.make_new<ShaderManager>(*gl, allocator);
    compile();
    shaders->add_shaders(*library);
    shaders->add_shader_templates(library->_templates);

    globals = allocator.make_new<RenderResourceSet>(allocator);
    globals->add(IdString32("back_buffer"), &gl->back_buffer()->header());
    resources_config = std::make_unique<Config>(allocator, DEPTH_TARGET);
    globals->load(resources_config->root());
    execute([&](RenderResourceContext& c) { globals->create_resources(c); });
    layers = allocator.make_new<LayerManager>(allocator);
    layers->load(Config(allocator, TWO_LAYERS)["layer_configs"]);
    ShaderLibraryLoader::compute_pass_keys(*library, *layers);

    textures = std::make_unique<TestTextures>(allocator);
    execute([&](RenderResourceContext& c) {
      for (TextureImage* t : {&textures->dxt1, &textures->bc5, &textures->rgba})
        c.alloc(*t);
    });
    quad = allocator.make_new<MeshGeometry>(allocator);
    make_quad(*quad);
    execute([&](RenderResourceContext& c) { quad->create_render_resources(c); });
    materials = allocator.make_new<MaterialResource>(allocator);
    materials->materials.reserve(2);
    for (const char* shader : {"textured", "coloured"}) {
      MaterialSlot slot(allocator);
      slot.material.set_shader(IdString32(shader));
      materials->materials.insert(IdString32(shader), slot);
    }
    materials->materials.sort();

    world = allocator.make_new<RenderWorld>(allocator, shaders, jobs);
    reflection = allocator.make_new<StateReflection>(allocator, world->acquire_state_stream());
    execute([&](RenderResourceContext& c) { world->init_debug_drawer(c); });
    Camera& camera = cameras.emplace_back();
    camera.node = -1;
    camera.values = {1.f, 100.f, 3.14159265f / 2, 0.f};
    make<RenderCamera>(camera.state, camera);
    graph = std::make_unique<SceneGraph>(allocator);
  }

  void TearDown() override {
    if (world) {
      for (RenderStateObject* s : created)
        reflection->destroy(*s);
      for (auto& m : meshes)
        for (Material& material : m->materials)
          reflection->destroy(material.state);
      apply();
      execute([&](RenderResourceContext& c) { world->release_debug_drawer(c); });
      world->release_state_stream(reflection->current_set());
      allocator.make_delete(reflection);
      allocator.make_delete(world);
    }
    meshes.clear();
    graph.reset();
    allocator.make_delete(materials);
    if (quad) {
      execute([&](RenderResourceContext& c) { quad->release_render_resources(c); });
      allocator.make_delete(quad);
    }
    if (textures)
      execute([&](RenderResourceContext& c) {
        for (TextureImage* t : {&textures->dxt1, &textures->bc5, &textures->rgba})
          c.release(*t);
      });
    textures.reset();
    allocator.make_delete(layers);
    if (globals) {
      execute([&](RenderResourceContext& c) { globals->release_resources(c); });
      globals->unload();
      allocator.make_delete(globals);
    }
    resources_config.reset();
    if (library) {
      shaders->remove_shaders(*library);
      shaders->remove_shader_templates(library->_templates);
    }
    allocator.make_delete(library);
    allocator.make_delete(shaders);
    allocator.make_delete(gl);
    finish();
  }

  void compile() { library = world_library(allocator); }

  static void make_quad(MeshGeometry& g) { make_quad_geometry(g); }
  template <class F> void execute(F write) { run_resource_context(*gl, write); }

  void apply() {
    StateStreamSet* set = reflection->exchange_set(world->acquire_state_stream());
    execute([&](RenderResourceContext& c) { world->update_state(*set, c); });
    world->release_state_stream(set);
  }
  template <class T, class... Args> u32 make(RenderStateObject& state, Args&&... args) {
    reflection->create<T>(state, static_cast<Args&&>(args)...);
    created.push_back(&state);
    return state.handle;
  }

  // The scene graph's twin, made once every node is placed.
  u32 node(const Matrix4x4& m) {
    graph->world.push_back(m);
    return graph->node_count() - 1;
  }
  void make_graph() { make<RenderSceneGraph>(graph->state, world->allocator(), graph->node_count(), graph->world.data()); }

  // A quad on a node drawn with a texture (in "opaque") or a colour (in "overlay").
  MeshObject& textured_quad(u32 on, const TextureImage& texture) {
    MeshObject& m = quad_on(on, "textured");
    reflection->create<TexturedMaterial>(m.materials[0].state, world->allocator(), m.materials[0], *shaders, texture.header());
    make<RenderMeshObject>(m.state, world->allocator(), m);
    return m;
  }
  MeshObject& coloured_quad(u32 on, f32 r, f32 g, f32 b) {
    MeshObject& m = quad_on(on, "coloured");
    reflection->create<RenderMaterial>(m.materials[0].state, world->allocator(), m.materials[0], *shaders);
    m.materials[0].set_vector3(IdString32("color"), r, g, b);
    make<RenderMeshObject>(m.state, world->allocator(), m);
    return m;
  }
  MeshObject& quad_on(u32 on, const char* material) {
    quad->batches[0].material = IdString32(material);
    MeshObject templ(allocator);
    templ.geometry = quad;
    templ.scene_graph = graph->state.handle;
    templ.node = i32(on);
    templ.radius = bounding_radius(*quad, graph->world[on]);
    meshes.push_back(std::make_unique<MeshObject>(allocator, templ, materials));
    return *meshes.back();
  }

  RenderWorld::RenderParameters parameters() {
    RenderWorld::RenderParameters p;
    p.device = gl;
    p.camera = cameras[0].state.handle;
    p.global_resources = globals;
    p.layers = layers;
    p.shaders = shaders;
    return p;
  }
  // Renders a frame as the render interface does and returns what the window shows.
  gpu::Image frame(u32 swap_chain_width = WIDTH, u32 swap_chain_height = HEIGHT) {
    gl->set_current_swap_chain(0);
    world->render(parameters());
    gpu::Image shown(allocator);
    gpu::SwapChain* chain = gl->swap_chain(reinterpret_cast<uintptr_t>(&window));
    chain->set_capture(&shown);
    gl->present(0);
    chain->set_capture(nullptr);
    EXPECT_EQ(shown.width, swap_chain_width);
    EXPECT_EQ(shown.height, swap_chain_height);
    return shown;
  }

  // The window pixel a world point falls on, for the camera every test here places: at the
  // origin looking down +y with +z up and +x to the right, 90 degrees high, its aspect the
  // frame's. Worked out here rather than through the engine's camera, which it checks.
  static std::pair<u32, u32> pixel(const Vector3& p, u32 width = WIDTH, u32 height = HEIGHT) {
    const f32 aspect = f32(width) / f32(height);
    const f32 x = p.x / (p.y * aspect), y = p.z / p.y;  // tan(45 degrees) = 1
    // Points left of or above the frame come out beyond any width or height.
    const f32 px = std::floor((x * 0.5f + 0.5f) * f32(width)), py = std::floor((0.5f - y * 0.5f) * f32(height));
    return {px < 0 ? ~0u : u32(px), py < 0 ? ~0u : u32(py)};
  }
  static void expect_pixel(const gpu::Image& image, std::pair<u32, u32> at, const u8* rgb, const char* what) {
    const u8* got = image.texel8(at.first, at.second);
    for (u32 c = 0; c < 3; ++c)
      EXPECT_LE(std::abs(i32(got[c]) - i32(rgb[c])), 2)
          << what << " at " << at.first << "," << at.second << " channel " << c << ": " << u32(got[c]) << " against "
          << u32(rgb[c]);
  }
  static std::string golden(const char* name) { return std::string(TEST_DATA_DIR) + "/world/" + name + ".png"; }
  static ::testing::AssertionResult matches(const gpu::Image& image, const char* name) {
    return matches_golden(golden(name), image.width, image.height, image.pixels.data());
  }

  static Matrix4x4 placed(f32 x, f32 y, f32 z, f32 scale = 1.f) {
    Matrix4x4 m = {};
    m.v[0] = m.v[5] = m.v[10] = scale;
    m.v[15] = 1.f;
    m.v[12] = x;
    m.v[13] = y;
    m.v[14] = z;
    return m;
  }

  D3DRenderDevice* gl = nullptr;
  ShaderManager* shaders = nullptr;
  ShaderLibrary* library = nullptr;
  RenderResourceSet* globals = nullptr;
  std::unique_ptr<Config> resources_config;
  LayerManager* layers = nullptr;
  std::unique_ptr<TestTextures> textures;
  MeshGeometry* quad = nullptr;
  MaterialResource* materials = nullptr;
  RenderWorld* world = nullptr;
  StateReflection* reflection = nullptr;
  std::unique_ptr<SceneGraph> graph;
  std::deque<std::unique_ptr<MeshObject>> meshes;
  std::deque<Camera> cameras;
  std::deque<Light> lights;
  struct Holder {
    RenderStateObject state;
  };
  std::deque<Holder> holders;
  std::vector<RenderStateObject*> created;
};

// Textured quads (BC1, BC5 and plain RGBA) in the first layer, coloured quads in the second; one
// coloured quad lies behind a textured one yet covers it, as its layer comes later and ignores
// depth.
class QuadsTest : public RenderWorldGlTest {
protected:
  void place_quads() {
    a = node(placed(-9, 10, 3, 2.5f));
    b = node(placed(-2.5f, 10, 3, 2.5f));
    c = node(placed(4, 10, 3, 2.5f));
    red = node(placed(-6, 12, -5, 2.f));
    green = node(placed(8, 20, 3, 4.f));
    make_graph();
    textured_quad(a, textures->dxt1);
    textured_quad(b, textures->bc5);
    textured_quad(c, textures->rgba);
    coloured_quad(red, 0.9f, 0.1f, 0.1f);
    coloured_quad(green, 0.1f, 0.8f, 0.3f);  // farther than the RGBA quad, over its lower half
    apply();
  }
  // Every quadrant centre of every quad shows the texel or colour the CPU expects.
  void expect_quads(const gpu::Image& shown) {
    struct Textured {
      const char* what;
      u32 node;
      BcFormat format;
      bool compressed;
      const void* data;
      u32 size;
    } quads[] = {{"BC1", a, BcFormat::BC1, true, textures->dxt1_blocks, 8},
                 {"BC5", b, BcFormat::BC5, true, textures->bc5_blocks, 8},
                 {"RGBA", c, BcFormat::BC1, false, TestTextures::RGBA, 2}};
    for (const Textured& q : quads) {
      const std::vector<u8> decoded =
          q.compressed ? decode_bc_image(q.format, q.data, q.size, q.size)
                       : std::vector<u8>(static_cast<const u8*>(q.data), static_cast<const u8*>(q.data) + 16);
      const Matrix4x4& m = graph->world[q.node];
      for (const f32 u : {0.25f, 0.75f})
        for (const f32 v : {0.25f, 0.75f}) {
          // uv (0, 0) is the quad's top left; the quad spans 2 x scale.
          const Vector3 at = {m.v[12] + (2 * u - 1) * m.v[0], m.v[13], m.v[14] + (1 - 2 * v) * m.v[0]};
          const std::pair<u32, u32> p = pixel(at, shown.width, shown.height);
          // Under the green quad, or outside a narrowed frame.
          if ((q.node == c && v > 0.5f) || p.first >= shown.width || p.second >= shown.height)
            continue;
          expect_pixel(shown, p, TestTextures::texel(decoded, q.size, u, v), q.what);
        }
    }
    const u8 red_rgb[3] = {230, 26, 26}, green_rgb[3] = {26, 204, 77};
    expect_pixel(shown, pixel({-6, 12, -5}, shown.width, shown.height), red_rgb, "red quad");
    expect_pixel(shown, pixel({8, 20, 3}, shown.width, shown.height), green_rgb, "green quad, over the RGBA quad");
  }

  u32 a = 0, b = 0, c = 0, red = 0, green = 0;
};

TEST_F(QuadsTest, TexturedAndColouredQuadsInTwoLayers) {
  place_quads();
  const gpu::Image shown = frame();
  expect_quads(shown);
  EXPECT_TRUE(matches(shown, "quads"));
}

// After the swap chain is resized the next frame fills the new back buffer, the camera taking its
// aspect; what was drawn before is gone.
TEST_F(QuadsTest, AFrameAfterAResize) {
  place_quads();
  frame();
  gl->resize_swap_chain(&window, 64, 96);
  RenderWorld::RenderParameters p = parameters();
  world->render(p);
  const RenderCamera& camera = *static_cast<const RenderCamera*>(world->find(cameras[0].state.handle));
  EXPECT_FLOAT_EQ(camera.aspect, 64.f / 96.f);
  gpu::Image drawn(allocator);
  RenderTarget* back = gl->render_target(gl->back_buffer(), 0);
  ASSERT_EQ(gl->immediate_context()->read_back(
                gl->resource_manager()->render_target(back->render_resource_handle)->_texture->resource(), 0, drawn),
            gpu::OK);
  ASSERT_EQ(drawn.width, 64u);
  ASSERT_EQ(drawn.height, 96u);
  expect_quads(drawn);
  EXPECT_TRUE(matches(drawn, "resized"));
  gl->present(0);
}

// Whether a pixel within one of the point (lines need not cover the very pixel a point falls in)
// has the colour.
bool near_colour(const gpu::Image& image, std::pair<u32, u32> at, u32 argb) {
  const u8 rgb[3] = {u8(argb >> 16), u8(argb >> 8), u8(argb)};
  for (i32 dy = -1; dy <= 1; ++dy)
    for (i32 dx = -1; dx <= 1; ++dx) {
      const i32 x = i32(at.first) + dx, y = i32(at.second) + dy;
      if (x < 0 || y < 0 || x >= i32(image.width) || y >= i32(image.height))
        continue;
      const u8* got = image.texel8(u32(x), u32(y));
      if (std::abs(got[0] - rgb[0]) <= 2 && std::abs(got[1] - rgb[1]) <= 2 && std::abs(got[2] - rgb[2]) <= 2)
        return true;
    }
  return false;
}

// A world line drawer's lines and the render world's own debug lines: an omni light's sphere and a
// spot light's cone in the lights' colours brought to full brightness.
TEST_F(RenderWorldGlTest, WorldAndDebugLines) {
  const u32 omni = node(placed(-6, 15, 3)), spot = node(placed(6, 15, 0));
  make_graph();
  struct LightCase {
    u32 node;
    u32 type;
    Vector3 color;
    f32 range;
  } cases[] = {{omni, 0, {1, 0.5f, 0}, 3.f}, {spot, 1, {0, 0.5f, 1}, 5.f}};
  for (const LightCase& l : cases) {
    Light& light = lights.emplace_back();
    light.node = i32(l.node);
    light.scene_graph = graph->state.handle;
    light.values.type = l.type;
    light.values.color = l.color;
    light.values.falloff_end = l.range;
    light.values.spot_angle_end = 0.8f;
    make<RenderLight>(light.state, light);
  }
  // Lines along pixel centres at depth 10: a row (50) and a column (20).
  const f32 row_z = 10 * (1 - 101.f / 64), column_x = 15 * (41.f / 96 - 1);
  const Line lines[] = {{{-10, 10, row_z}, {10, 10, row_z}, 0xFFFFFF00u},
                        {{column_x, 10, -4}, {column_x, 10, 4}, 0xFF00FFFFu},
                        {{-12, 10, 6}, {12, 10, -6}, 0xFFFF00FFu}};
  Holder& drawer = holders.emplace_back();
  make<RenderLineObjectDrawer>(drawer.state, world->allocator(), *shaders);
  const u32 size = u32(sizeof(LineMessageHead) - sizeof(StateMessageHead) + sizeof lines);
  u8* m = static_cast<u8*>(drawer.state.post(render_object_type::LINE_OBJECT_DRAWER, 0, size));
  ASSERT_NE(m, nullptr);
  const LineMessageHead head{{}, 7, 3, u32(sizeof(LineMessageHead))};
  memcpy(m, reinterpret_cast<const u8*>(&head) + sizeof(StateMessageHead), sizeof head - sizeof(StateMessageHead));
  memcpy(m + sizeof head - sizeof(StateMessageHead), lines, sizeof lines);
  apply();

  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_LIGHTS, true);
  const gpu::Image shown = frame();
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_LIGHTS, false);

  const u8 yellow[3] = {255, 255, 0}, cyan[3] = {0, 255, 255};
  expect_pixel(shown, pixel({0.16f, 10, row_z}), yellow, "row");
  expect_pixel(shown, {20, 32}, cyan, "column");
  EXPECT_TRUE(near_colour(shown, pixel({6, 10, -3}), 0xFFFF00FFu)) << "diagonal";
  // The omni light's sphere: its circle facing the camera, at its top and its right.
  // The lights' colours brought to full brightness, as a byte each: 254 and 127.
  const u32 orange = 0xFFFE7F00u, blue = 0xFF007FFEu;
  EXPECT_TRUE(near_colour(shown, pixel({-6, 15, 6}), orange)) << "omni sphere's top";
  EXPECT_TRUE(near_colour(shown, pixel({-3, 15, 3}), orange)) << "omni sphere's right";
  // The spot light's cone points away along +y: its base circle of radius tan(0.4) x 5.
  const f32 r = std::tan(0.4f) * 5;
  EXPECT_TRUE(near_colour(shown, pixel({6, 20, r}), blue)) << "spot cone's base";
  EXPECT_TRUE(matches(shown, "lines"));
}

// With the culling switch on, every mesh's bounding sphere is drawn in red over the frame, the
// meshes themselves unchanged.
TEST_F(QuadsTest, CullingSpheres) {
  place_quads();
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_CULLING, true);
  const gpu::Image shown = frame();
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_CULLING, false);
  // The BC1 quad's sphere (its half-diagonal, 2.5 x sqrt 2, around its centre) at its top and
  // its left, through the quad's corners.
  const f32 r = 2.5f * std::sqrt(2.f);
  EXPECT_TRUE(near_colour(shown, pixel({-9, 10, 3 + r}), 0xFFFF0000u)) << "sphere's top";
  EXPECT_TRUE(near_colour(shown, pixel({-9 - r, 10, 3}), 0xFFFF0000u)) << "sphere's left";
  EXPECT_TRUE(near_colour(shown, pixel({-11.5f, 10, 0.5f}), 0xFFFF0000u)) << "sphere at the lower left corner";
  const u8 blue[3] = {0, 0, 255};
  expect_pixel(shown, pixel({-10.5f, 10, 1.5f}), blue, "BC1 quad's lower left quadrant, inside the sphere");
  EXPECT_TRUE(matches(shown, "culling"));
}

// The program's path: the render interface's thread owns the program's render device from its
// initialisation to the release of its GPU objects, the test's thread makes the world-side objects and posts frames,
// and the frame is taken from the window as the render thread presents it. The GPU layer reports a
// call made off its thread as a fatal error, which would end the test.
class RenderThreadGlTest : public GlWorldTest {
protected:
  void SetUp() override {
    start();
    RenderInterfaceServices s;
    s.backing = &allocator;
    s.threads = &registry;
    s.jobs = jobs;
    s.profiler = &profiler;
    s.make_device = make_platform_render_device;
    ri = allocator.make_new<RenderInterface>(s);
    pool->add_thread(ri->render_thread_id());
    ri->initialize_device(DeviceSettings{0, 0, 1, 0, true});
    ASSERT_EQ(ri->set_window(&window, false), 0);
    library = world_library(allocator);
    ri->shader_manager().add_shaders(*library);
    ri->shader_manager().add_shader_templates(library->_templates);
    depth = std::make_unique<Config>(allocator, DEPTH_TARGET);
    ri->global_resources().load(depth->root());
    ri->layer_manager().load(Config(allocator, TWO_LAYERS)["layer_configs"]);
    ShaderLibraryLoader::compute_pass_keys(*library, ri->layer_manager());
    textures = std::make_unique<TestTextures>(allocator);
    quad = allocator.make_new<MeshGeometry>(allocator);
    make_quad_geometry(*quad);
    on_render_thread([&](RenderResourceContext& c) {
      ri->global_resources().create_resources(c);
      c.alloc(textures->rgba);
      quad->create_render_resources(c);
    });
    materials = allocator.make_new<MaterialResource>(allocator);
    materials->materials.reserve(1);
    MaterialSlot slot(allocator);
    slot.material.set_shader(IdString32("textured"));
    materials->materials.insert(IdString32("textured"), slot);
    materials->materials.sort();
  }
  void TearDown() override {
    if (ri) {
      ri->wait_until_idle();
      on_render_thread([&](RenderResourceContext& c) {
        quad->release_render_resources(c);
        c.release(textures->rgba);
      });
      ri->wait_until_idle();
      ri->shader_manager().remove_shaders(*library);
      ri->shader_manager().remove_shader_templates(library->_templates);
      ri->shutdown();
      allocator.make_delete(ri);
    }
    allocator.make_delete(materials);
    allocator.make_delete(quad);
    allocator.make_delete(library);
    textures.reset();
    depth.reset();
    finish();
  }

  // Resource changes written here and carried out on the render thread.
  template <class F> void on_render_thread(F write) {
    RenderResourceContext* c = ri->device().create_resource_context();
    write(*c);
    ri->dispatch_resource_contexts(1, &c);
    ri->device().release_resource_context(c);
  }

  RenderInterface* ri = nullptr;
  ShaderLibrary* library = nullptr;
  std::unique_ptr<Config> depth;
  std::unique_ptr<TestTextures> textures;
  MeshGeometry* quad = nullptr;
  MaterialResource* materials = nullptr;
};

// A world registered, updated and rendered through the render interface's messages; the present
// on the render thread shows the textured quad, every quadrant's texel where the CPU puts it.
TEST_F(RenderThreadGlTest, AWorldRenderedAndPresentedOnTheRenderThread) {
  RenderWorld* rw;
  StateReflection* reflection;
  ri->create_world(rw, reflection);
  World* key = reinterpret_cast<World*>(this);
  ri->register_world(key, rw, reflection);
  Camera camera;
  camera.node = -1;
  camera.values = {1.f, 100.f, 3.14159265f / 2, 0.f};
  reflection->create<RenderCamera>(camera.state, camera);
  SceneGraph graph(allocator);
  graph.world.push_back(binder_math::identity());
  graph.world[0].v[0] = graph.world[0].v[5] = graph.world[0].v[10] = 4.f;
  graph.world[0].v[13] = 10.f;
  reflection->create<RenderSceneGraph>(graph.state, rw->allocator(), 1u, graph.world.data());
  MeshObject templ(allocator);
  templ.geometry = quad;
  templ.scene_graph = graph.state.handle;
  templ.radius = 6.f;
  MeshObject mesh(allocator, templ, materials);
  reflection->create<TexturedMaterial>(mesh.materials[0].state, rw->allocator(), mesh.materials[0],
                                       ri->shader_manager(), textures->rgba.header());
  reflection->create<RenderMeshObject>(mesh.state, rw->allocator(), mesh);
  ri->update_world(key, 0.f, 0.f);
  ri->render_world(key, camera.state.handle, RenderStateObject::NOT_INITIALIZED, 0);
  ri->wait_until_idle();

  gpu::Image shown(allocator);
  gpu::SwapChain* chain = static_cast<PlatformRenderDevice&>(ri->device()).swap_chain(reinterpret_cast<uintptr_t>(&window));
  chain->set_capture(&shown);
  ri->present_frame(0);
  ri->wait_until_idle();
  chain->set_capture(nullptr);
  ASSERT_EQ(shown.width, WIDTH);
  ASSERT_EQ(shown.height, HEIGHT);
  // The quad spans 8 x 8 at depth 10; the frame reaches 15 across and 10 up from its centre there.
  const std::vector<u8> texels(TestTextures::RGBA, TestTextures::RGBA + 16);
  for (const f32 u : {0.25f, 0.75f})
    for (const f32 v : {0.25f, 0.75f}) {
      const f32 x = (2 * u - 1) * 4, z = (1 - 2 * v) * 4;
      const u32 px = u32((x / 15 * 0.5f + 0.5f) * WIDTH), py = u32((0.5f - z / 10 * 0.5f) * HEIGHT);
      const u8* expected = TestTextures::texel(texels, 2, u, v);
      const u8* got = shown.texel8(px, py);
      for (u32 c = 0; c < 3; ++c)
        EXPECT_LE(std::abs(i32(got[c]) - i32(expected[c])), 2) << px << "," << py << " channel " << c;
    }

  for (RenderStateObject* s : {&mesh.state, &mesh.materials[0].state, &graph.state, &camera.state})
    reflection->destroy(*s);
  ri->release_world(key);
  ri->wait_until_idle();
}

// Particle effects in a world: billboards 2 x 2 across (size 1) in vertex colours that blend over
// the frame, their particles placed by the test. A particle's age over its life picks its colour
// from red (0) to blue (1) at an opacity of 0.5.
class ParticlesGlTest : public RenderWorldGlTest {
protected:
  void SetUp() override {
    RenderWorldGlTest::SetUp();
    loader = allocator.make_new<ResourceLoader>(registry, nullptr, allocator);
    resources = allocator.make_new<ResourceManager>(*loader, allocator);
    resources->register_type(IdString64("particles"), {});
    resources->register_type(IdString64("material"), {});
    particles = allocator.make_new<ParticleWorld>(resources, jobs, reflection, allocator);
    particles->create_render_object();
    apply();
  }
  void TearDown() override {
    if (particles) {
      allocator.make_delete(particles);
      apply();
    }
    for (const char* name : names)
      resources->unload(IdString64("particles"), IdString64(name), allocator);
    allocator.make_delete(resources);
    allocator.make_delete(loader);
    RenderParticleWorld::set_debug_drawing(false);
    RenderWorldGlTest::TearDown();
  }

  static std::string effect(u32 count, bool sort, bool billboards = true) {
    std::string text = "clouds = [{ capacity = 4 vector3_channels = [\"position\"] float_channels = [\"age\", \"life\"]"
                       " emitter = {bursts = [[0, " + std::to_string(count) + "]]}";
    if (billboards)
      text += std::string(" visualizers = [{type = \"billboard\" material = \"none\" sort = ") + (sort ? "true" : "false") +
              R"( channels = [
                  {component = "position" type = "float3" name = "position"}
                  {component = "texcoord" type = "float2" name = "size"}
                  {component = "color" type = "ubyte4" name = "color"}]
                vertex_writers = [
                  {type = "copy_vector3" source = "position" dest = "position"}
                  {type = "write_float" dest = "size" value = 1 offset = 0}
                  {type = "write_float" dest = "size" value = 1 offset = 1}
                  {type = "color" opacity = [[0, 0.25]] gradient = [[0, [255, 0, 0]], [1, [0, 0, 255]]]}]}])";
    return text + "}]";
  }

  // Starts the effect and places its particles (by position and colour).
  ParticleSystem& start(const char* name, const std::string& text, const std::vector<std::pair<Vector3, f32>>& at) {
    u32 size = 0;
    void* block = particles_resource::compile_effect(text.data(), u32(text.size()), allocator, size, name);
    EXPECT_NE(block, nullptr);
    resources->set(IdString64("particles"), IdString64(name), allocator, block);
    names.push_back(name);
    const u32 id = particles->create_particles(IdString64(name), binder_math::identity());
    step();  // made, with the burst's particles
    ParticleSystem& s = *static_cast<RenderParticleWorld*>(world->particle_world())->find(id);
    CloudInstance& c = *s.clouds()[0];
    EXPECT_EQ(c.count, at.size());
    Float4* p = c.view().vectors(0);
    f32* age = c.view().floats(16);
    f32* life = c.view().floats(20);
    for (u32 i = 0; i < at.size(); ++i) {
      p[i] = {at[i].first.x, at[i].first.y, at[i].first.z, 0.f};
      age[i] = at[i].second;
      life[i] = 1.f;
    }
    return s;
  }
  void step() {
    apply();
    execute([&](RenderResourceContext& c) { world->set_time(0.f, 0.1f, &c); });
  }
  // The colour of particle i as its billboard's vertex holds it after the last frame, as r, g, b
  // and alpha in 0 to 1.
  static std::array<f32, 4> vertex_colour(const ParticleSystem& s, u32 i) {
    const BillboardVisualizer& v = *s.visualizers()[0];
    u32 packed;
    memcpy(&packed, v.vertices().data() + i * v.record().stride + 20, 4);
    return {f32((packed >> 16) & 0xFF) / 255, f32((packed >> 8) & 0xFF) / 255, f32(packed & 0xFF) / 255,
            f32(packed >> 24) / 255};
  }
  // What alpha blending of the colours, in order, over a background pixel gives.
  static std::array<u8, 3> blended(const u8* background, std::initializer_list<std::array<f32, 4>> colours) {
    f32 rgb[3] = {background[0] / 255.f, background[1] / 255.f, background[2] / 255.f};
    for (const auto& c : colours)
      for (u32 k = 0; k < 3; ++k)
        rgb[k] = c[k] * c[3] + rgb[k] * (1 - c[3]);
    return {u8(std::lround(rgb[0] * 255)), u8(std::lround(rgb[1] * 255)), u8(std::lround(rgb[2] * 255))};
  }

  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  ParticleWorld* particles = nullptr;
  std::vector<const char*> names;
};

TEST_F(ParticlesGlTest, BillboardsOfKnownSizeAndColourBlendOverTheFrame) {
  ParticleSystem& s = start("fx/two", effect(2, false), {{{-4, 10, 0}, 0.f}, {{4, 10, 1}, 1.f}});
  const gpu::Image shown = frame();
  const u8* background = shown.texel8(0, 0);
  for (u32 i = 0; i < 2; ++i) {
    const Float4 p = s.clouds()[0]->view().vectors(0)[i];
    const std::array<u8, 3> expected = blended(background, {vertex_colour(s, i)});
    expect_pixel(shown, pixel({p.x, p.y, p.z}), expected.data(), "centre");
    // The quad reaches 1 to each side: just inside blends, just outside is the background.
    expect_pixel(shown, pixel({p.x + 0.8f, p.y, p.z + 0.8f}), expected.data(), "inside a corner");
    expect_pixel(shown, pixel({p.x + 1.3f, p.y, p.z}), background, "right of it");
    expect_pixel(shown, pixel({p.x, p.y, p.z - 1.3f}), background, "below it");
  }
  EXPECT_TRUE(matches(shown, "billboards"));
}

// Two overlapping billboards, the far one first in the cloud: unsorted it is drawn first, sorted
// the near one is (nearest first). Only where they overlap do the frames differ, each as its order
// blends.
TEST_F(ParticlesGlTest, SortingChangesOnlyWhereBillboardsOverlap) {
  const std::vector<std::pair<Vector3, f32>> at = {{{0.6f, 12, 0}, 1.f}, {{-0.5f, 10, 0}, 0.f}};
  ParticleSystem& unsorted = start("fx/unsorted", effect(2, false), at);
  const gpu::Image a = frame();
  const std::array<f32, 4> far = vertex_colour(unsorted, 0), near = vertex_colour(unsorted, 1);
  particles->destroy_particles(unsorted.effect_id());
  step();
  start("fx/sorted", effect(2, true), at);
  const gpu::Image b = frame();
  const u8* background = a.texel8(0, 0);
  // A point in both quads: between the two centres, on the line of sight to each.
  const std::pair<u32, u32> overlap = pixel({0.f, 11, 0});
  expect_pixel(a, overlap, blended(background, {far, near}).data(), "unsorted overlap");
  expect_pixel(b, overlap, blended(background, {near, far}).data(), "sorted overlap");
  // Outside the overlap: the near quad's left part, the far quad's right part, the background.
  for (const Vector3& p : {Vector3{-1.3f, 10, 0}, Vector3{1.45f, 12, 0}, Vector3{5, 10, 5}}) {
    const std::pair<u32, u32> px = pixel(p);
    for (u32 c = 0; c < 3; ++c)
      EXPECT_LE(std::abs(i32(a.texel8(px.first, px.second)[c]) - i32(b.texel8(px.first, px.second)[c])), 2)
          << p.x << "," << p.z << " channel " << c;
  }
  // The overlap on screen: the intersection of the two quads' projected corners.
  const std::pair<u32, u32> near_low = pixel({-1.5f, 10, -1}), near_high = pixel({0.5f, 10, 1});
  const std::pair<u32, u32> far_low = pixel({-0.4f, 12, -1}), far_high = pixel({1.6f, 12, 1});
  const u32 x0 = std::max(near_low.first, far_low.first), x1 = std::min(near_high.first, far_high.first);
  const u32 y0 = std::max(near_high.second, far_high.second), y1 = std::min(near_low.second, far_low.second);
  u32 differing = 0;
  for (u32 y = 0; y < a.height; ++y)
    for (u32 x = 0; x < a.width; ++x)
      if (std::abs(i32(a.texel8(x, y)[0]) - i32(b.texel8(x, y)[0])) > 2) {
        ++differing;
        EXPECT_TRUE(x + 1 >= x0 && x <= x1 + 1 && y + 1 >= y0 && y <= y1 + 1) << x << "," << y << " outside the overlap";
      }
  EXPECT_GT(differing, 0u);
  EXPECT_TRUE(matches(b, "billboards_sorted"));
}

TEST_F(ParticlesGlTest, DebugCrossesAtEveryParticle) {
  start("fx/crosses", effect(2, false, false), {{{-3, 10, 1}, 0.f}, {{3, 10, -1}, 0.f}});
  RenderParticleWorld::set_debug_drawing(true);
  const gpu::Image shown = frame();
  for (const Vector3& p : {Vector3{-3, 10, 1}, Vector3{3, 10, -1}})
    EXPECT_TRUE(near_colour(shown, pixel(p), 0xFFFFFF00u)) << p.x;
  EXPECT_FALSE(near_colour(shown, pixel({0, 10, 0}), 0xFFFFFF00u));
  EXPECT_TRUE(matches(shown, "particle_crosses"));
}

}  // namespace
}  // namespace tundra::test
