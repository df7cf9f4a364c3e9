#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "application/gui/font_resource.h"
#include "application/gui/gui_world.h"
#include "application/gui/render_gui.h"
#include "application/rendering/shader_library_loader.h"
#include "application/world/render_world.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/image/dds.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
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
#include "tests/application/shader_compiler/sample_library.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/png.h"
#include "tests/support/run_resource_context.h"

namespace tundra::test {
namespace {

constexpr u32 WIDTH = 160, HEIGHT = 96;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Guis of the sample's shaders ("gui", "gui:DEPTH_TEST_ENABLED", "gui:DIFFUSE_MAP" and the mesh
// shader "mesh_forward") drawn by a render world on the render device over GL (headless: SDL's
// offscreen video over Mesa's software rasteriser), into a 160 x 96 window through the layers
// "opaque" (meshes) and "gui", both over one depth target. The sample font is online as
// "fonts/sample" and its atlas as the texture of the materials "text" and "icon"; "wall" is a
// mesh material. The camera stands at the origin looking down +y (up is +z), 90 degrees high,
// from 1 to 100. Teardown fails the test on any GL error or on anything its allocators did not
// get back.
class GuiGlTest : public RendererTest {
protected:
  void SetUp() override {
    render_globals::init(allocator);
    const char* channels[] = {"diffuse_map"};
    render_globals::set_texture_channels(channels, 1);
    render_globals::set_render_settings(Config(allocator, "vsync = false").root());
    render_globals::set_render_caps(Config(allocator, "use_deferred_contexts = false").root());
    pool = allocator.make_new<ThreadPool>(0, registry, profiler);
    pool->add_thread(u32(current_thread_id()));
    jobs = allocator.make_new<JobManager>(*pool);
    window.create("gui", WIDTH, HEIGHT);
    gl = allocator.make_new<D3DRenderDevice>(nullptr, allocator);
    ASSERT_TRUE(gl->initialize(DeviceSettings{0, 0, 1, 0, true})) << log.text();
    ASSERT_EQ(gl->create_swap_chain(&window, nullptr, false), 0u);
    shaders = allocator.make_new<ShaderManager>(*gl, allocator);

    // Compiled once for every test of the run: the compile takes seconds.
    static const std::string bytes = [&] {
      SampleLibrarySource sample;
      return sample.compile(allocator);
    }();
    library = allocator.make_new<ShaderLibrary>(allocator);
    InputArchive archive(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
    serialize(archive, *library, "core/shaders/default");
    for (u32 i = 0; i < library->_shaders.size(); ++i)
      library->_shaders[i].programs = &library->_programs[i];
    globals = allocator.make_new<RenderResourceSet>(allocator);
    globals->add(IdString32("back_buffer"), &gl->back_buffer()->header());
    resources_config = std::make_unique<Config>(
        allocator, R"(depth = { type = "render_target" depends_on = "back_buffer" format = "DEPTH_STENCIL" })");
    globals->load(resources_config->root());
    execute([&](RenderResourceContext& c) { globals->create_resources(c); });
    layers = allocator.make_new<LayerManager>(allocator);
    layers->load(Config(allocator, R"(layer_configs = { default = [
      { name = "opaque" render_targets = "back_buffer" depth_stencil_target = "depth" }
      { name = "gui" render_targets = "back_buffer" depth_stencil_target = "depth" }
    ] })")["layer_configs"]);
    ShaderLibraryLoader::compute_pass_keys(*library, *layers);
    shaders->add_shaders(*library);
    shaders->add_shader_templates(library->_templates);

    // The sample font and its atlas, online as the compiled data would bring them.
    const std::filesystem::path fonts = std::filesystem::path(SAMPLE_SOURCE_DIR) / "fonts";
    const std::string descriptor = file_bytes(fonts / "sample.font");
    u32 size = 0;
    font = static_cast<const Font*>(font_resource::compile_descriptor(descriptor.c_str(), u32(descriptor.size()),
                                                                      allocator, size, "fonts/sample.font"));
    ASSERT_NE(font, nullptr);
    atlas_bytes = file_bytes(fonts / "sample.dds");
    atlas = allocator.make_new<TextureImage>(allocator);
    {
      InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(atlas_bytes.data(),
                                                                                    u32(atlas_bytes.size())),
                                             allocator),
                      allocator);
      read_dds(*atlas, in, allocator, "fonts/sample.dds");
    }
    ASSERT_EQ(atlas->image.width, 128u);
    // The texels as stored (blue first), read before the device puts them in its own order.
    atlas_texels.assign(static_cast<const u8*>(atlas->_data[0]), static_cast<const u8*>(atlas->_data[0]) + 128 * 128 * 4);
    execute([&](RenderResourceContext& c) { c.alloc(*atlas); });
    // The device has its copy: the pixels read_dds made go back.
    allocator.deallocate(const_cast<void*>(atlas->_data[0]));
    atlas->_data.clear();
    loader = allocator.make_new<ResourceLoader>(registry, nullptr, allocator);
    resources = allocator.make_new<ResourceManager>(*loader, allocator);
    resources->register_type("font", {});
    resources->register_type("texture", {});
    resources->set("font", "fonts/sample", allocator, const_cast<Font*>(font));
    resources->set("texture", "fonts/sample", allocator, atlas);

    materials = allocator.make_new<MaterialResource>(allocator);
    materials->materials.reserve(3);
    for (const char* name : {"text", "icon", "wall"}) {
      MaterialSlot slot(allocator);
      materials->materials.insert(IdString32(name), slot);
    }
    materials->materials.sort();
    for (auto& e : materials->materials) {
      MaterialData& data = e.value.data;
      data.shader = e.key == IdString32("wall") ? IdString32("mesh_forward") : IdString32("gui:DIFFUSE_MAP");
      if (e.key != IdString32("wall"))
        data.textures.push_back({IdString32("diffuse_map"), IdString64("fonts/sample")});
      e.value.material.bring_in(data, *resources);
    }

    world = allocator.make_new<RenderWorld>(allocator, shaders, jobs);
    reflection = allocator.make_new<StateReflection>(allocator, world->acquire_state_stream());
    execute([&](RenderResourceContext& c) { world->init_debug_drawer(c); });
    camera.node = -1;
    camera.values = {1.f, 100.f, 3.14159265f / 2, 0.f};
    reflection->create<RenderCamera>(camera.state, camera);
    guis = allocator.make_new<GuiWorld>(allocator, *reflection, resources, *shaders);
    graph = std::make_unique<SceneGraph>(allocator);
  }

  void TearDown() override {
    if (world) {
      allocator.make_delete(guis);
      for (RenderStateObject* s : created)
        reflection->destroy(*s);
      if (wall)
        reflection->destroy(wall->materials[0].state);
      reflection->destroy(camera.state);
      apply();
      execute([&](RenderResourceContext& c) { world->release_debug_drawer(c); });
      world->release_state_stream(reflection->current_set());
      allocator.make_delete(reflection);
      allocator.make_delete(world);
    }
    wall.reset();
    graph.reset();
    allocator.make_delete(materials);
    allocator.make_delete(resources);
    allocator.make_delete(loader);
    if (quad) {
      execute([&](RenderResourceContext& c) { quad->release_render_resources(c); });
      allocator.make_delete(quad);
    }
    if (atlas) {
      execute([&](RenderResourceContext& c) { c.release(*atlas); });
      allocator.make_delete(atlas);
    }
    allocator.deallocate(const_cast<Font*>(font));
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
    allocator.make_delete(jobs);
    allocator.make_delete(pool);
    render_globals::shutdown();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    RendererTest::TearDown();
  }

  template <class F> void execute(F write) { run_resource_context(*gl, write); }
  void apply() {
    StateStreamSet* set = reflection->exchange_set(world->acquire_state_stream());
    execute([&](RenderResourceContext& c) { world->update_state(*set, c); });
    world->release_state_stream(set);
  }

  Gui& gui(GuiSettings s = GuiSettings()) {
    if (s.screen && s.screen_width == 0.f) {
      s.screen_width = f32(WIDTH);
      s.screen_height = f32(HEIGHT);
    }
    Vector<const MaterialResource*> list(allocator);
    list.push_back(materials);
    return *guis->create_gui(s, list);
  }

  RenderWorld::RenderParameters parameters() {
    RenderWorld::RenderParameters p;
    p.device = gl;
    p.camera = camera.state.handle;
    p.global_resources = globals;
    p.layers = layers;
    p.shaders = shaders;
    return p;
  }
  // Applies what was written, renders a frame and returns what the window shows.
  gpu::Image frame() {
    apply();
    gl->set_current_swap_chain(0);
    world->render(parameters());
    gpu::Image shown(allocator);
    gpu::SwapChain* chain = gl->swap_chain(reinterpret_cast<uintptr_t>(&window));
    chain->set_capture(&shown);
    gl->present(0);
    chain->set_capture(nullptr);
    EXPECT_EQ(shown.width, WIDTH);
    EXPECT_EQ(shown.height, HEIGHT);
    return shown;
  }

  // The pixel of the image whose lower-left corner is (x, y) from the lower left of the frame.
  static const u8* at(const gpu::Image& image, u32 x, u32 y) { return image.texel8(x, image.height - 1 - y); }
  static void expect_colour(const gpu::Image& image, u32 x, u32 y, u32 argb, const char* what) {
    const u8* got = at(image, x, y);
    const u8 want[3] = {u8(argb >> 16), u8(argb >> 8), u8(argb)};
    for (u32 c = 0; c < 3; ++c)
      EXPECT_LE(std::abs(i32(got[c]) - i32(want[c])), 2)
          << what << " at " << x << "," << y << " channel " << c << ": " << u32(got[c]) << " against " << u32(want[c]);
  }
  static bool has_colour(const gpu::Image& image, u32 x, u32 y, u32 argb) {
    const u8* got = at(image, x, y);
    return std::abs(got[0] - i32(u8(argb >> 16))) <= 2 && std::abs(got[1] - i32(u8(argb >> 8))) <= 2 &&
           std::abs(got[2] - i32(u8(argb))) <= 2;
  }
  static ::testing::AssertionResult matches(const gpu::Image& image, const char* name) {
    return matches_golden(std::string(TEST_DATA_DIR) + "/gui/" + name + ".png", image.width, image.height,
                          image.pixels.data());
  }

  // A quad of 2 x 2 facing the camera on a node, drawn with "mesh_forward" in the layer "opaque".
  void make_wall(const Matrix4x4& node) {
    quad = allocator.make_new<MeshGeometry>(allocator);
    const f32 vertices[4][6] = {{-1, 0, -1, 0, -1, 0}, {1, 0, -1, 0, -1, 0}, {1, 0, 1, 0, -1, 0}, {-1, 0, 1, 0, -1, 0}};
    const u16 indices[6] = {0, 2, 1, 0, 3, 2};
    quad->vertex_data.resize(sizeof vertices);
    memcpy(quad->vertex_data.data(), vertices, sizeof vertices);
    quad->vertex_stream.count = 4;
    quad->vertex_stream.stride = 24;
    quad->index_data.resize(sizeof indices);
    memcpy(quad->index_data.data(), indices, sizeof indices);
    quad->index_stream.count = 6;
    quad->declaration.elements[0].semantic = 0;  // POSITION
    quad->declaration.elements[0].format = 2;
    quad->declaration.elements[1].semantic = 1;  // NORMAL
    quad->declaration.elements[1].format = 2;
    quad->declaration.element_count = 2;
    quad->batches.push_back({IdString32("wall"), 0, 2});
    execute([&](RenderResourceContext& c) { quad->create_render_resources(c); });
    graph->world.push_back(node);
    reflection->create<RenderSceneGraph>(graph->state, world->allocator(), graph->node_count(), graph->world.data());
    created.push_back(&graph->state);
    MeshObject templ(allocator);
    templ.geometry = quad;
    templ.scene_graph = graph->state.handle;
    templ.node = 0;
    templ.radius = 2.f * node.v[0];
    wall = std::make_unique<MeshObject>(allocator, templ, materials);
    reflection->create<RenderMaterial>(wall->materials[0].state, world->allocator(), wall->materials[0], *shaders);
    wall->materials[0].set_vector3(IdString32("diffuse_color"), 1.f, 1.f, 1.f);
    reflection->create<RenderMeshObject>(wall->state, world->allocator(), *wall);
    created.push_back(&wall->state);
  }

  LogCapture log;
  Window window{allocator};
  ThreadPool* pool = nullptr;
  JobManager* jobs = nullptr;
  D3DRenderDevice* gl = nullptr;
  ShaderManager* shaders = nullptr;
  ShaderLibrary* library = nullptr;
  RenderResourceSet* globals = nullptr;
  std::unique_ptr<Config> resources_config;
  LayerManager* layers = nullptr;
  const Font* font = nullptr;
  std::string atlas_bytes;
  TextureImage* atlas = nullptr;
  std::vector<u8> atlas_texels;
  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  MaterialResource* materials = nullptr;
  RenderWorld* world = nullptr;
  StateReflection* reflection = nullptr;
  Camera camera;
  GuiWorld* guis = nullptr;
  std::unique_ptr<SceneGraph> graph;
  MeshGeometry* quad = nullptr;
  std::unique_ptr<MeshObject> wall;
  std::vector<RenderStateObject*> created;
};

// Rects in two layers, the one made first in the higher layer and so drawn over the other; a
// bitmap of the atlas; corners where the screen projection puts them.
TEST_F(GuiGlTest, RectsOnTwoLayersAndABitmap) {
  Gui& g = gui();
  g.rect(0, {30, 20, 40, 30, 1, 0xFFE01010u});  // red, layer 1
  g.rect(1, {10, 10, 40, 30, 0, 0xFF10C020u});  // green, layer 0, under the red where they meet
  g.bitmap(2, {100, 8, 48, 48, 0, 0xFFFFFFFFu}, IdString32("icon"));
  const gpu::Image shown = frame();
  expect_colour(shown, 15, 15, 0xFF10C020u, "green alone");
  expect_colour(shown, 40, 30, 0xFFE01010u, "red over green");
  expect_colour(shown, 65, 45, 0xFFE01010u, "red alone");
  // The red rect covers pixels 30 to 69 across and 20 to 49 up: its corners, and nothing past them.
  for (const auto& [x, y] : {std::pair<u32, u32>{30, 20}, {69, 20}, {30, 49}, {69, 49}})
    expect_colour(shown, x, y, 0xFFE01010u, "red corner");
  for (const auto& [x, y] : {std::pair<u32, u32>{70, 25}, {60, 50}})
    EXPECT_FALSE(has_colour(shown, x, y, 0xFFE01010u)) << x << "," << y;
  // The bitmap shows the whole atlas upright, 128 texels over 48 pixels: each pixel centre reads
  // the texel under it (point sampling), white glyphs opaque, the rest transparent over black.
  for (u32 y = 8; y < 56; y += 3)
    for (u32 x = 100; x < 148; x += 3) {
      const u32 tx = u32((f32(x - 100) + 0.5f) / 48.f * 128.f), ty = u32((f32(55 - y) + 0.5f) / 48.f * 128.f);
      const u8* texel = &atlas_texels[(ty * 128 + tx) * 4];
      const u32 expected = texel[3] == 255 ? 0xFFFFFFFFu : 0xFF000000u;
      EXPECT_TRUE(has_colour(shown, x, y, expected)) << "bitmap at " << x << "," << y << " texel " << tx << "," << ty;
    }
  EXPECT_TRUE(matches(shown, "rects_and_bitmap"));
}

// A line of text in the sample font at its own size, its pen on whole pixels: every pixel of
// every glyph's quad is the atlas texel it shows, white where the glyph is and the background
// elsewhere.
TEST_F(GuiGlTest, TextInTheSampleFont) {
  Gui& g = gui();
  const char* text = "Tundra gui & fonts!";
  const f32 x0 = 4.f, baseline = 40.f;
  g.text(0, {x0, baseline, 0, 0, 0, 0xFFFFFFFFu}, text, IdString64("fonts/sample"), font->size, IdString32("text"));
  const gpu::Image shown = frame();
  f32 pen = x0;
  u32 checked = 0, lit = 0;
  for (const char* c = text; *c; ++c) {
    const FontGlyph& glyph = *font->find_glyph(u8(*c));
    GlyphQuad q;
    ASSERT_TRUE(font->glyph_quad(u8(*c), pen, baseline, font->size, q));
    for (u32 y = u32(q.bottom); y < u32(q.top); ++y)
      for (u32 x = u32(q.left); x < u32(q.right); ++x) {
        const u32 tx = u32(glyph.x) + (x - u32(q.left)), ty = u32(glyph.y) + (u32(q.top) - 1 - y);
        const bool glyph_texel = atlas_texels[(ty * 128 + tx) * 4 + 3] == 255;
        EXPECT_TRUE(has_colour(shown, x, y, glyph_texel ? 0xFFFFFFFFu : 0xFF000000u))
            << "'" << *c << "' at " << x << "," << y;
        ++checked;
        lit += glyph_texel;
      }
  }
  EXPECT_GT(lit, 100u);
  EXPECT_GT(checked, lit);
  EXPECT_TRUE(matches(shown, "text"));
}

// After the swap chain grows 40 pixels wider, a gui docked right moves 40 pixels right with the
// screen's edge; an undocked one stays.
TEST_F(GuiGlTest, ADockedGuiAfterAResize) {
  GuiSettings docked;
  docked.dock_right = true;
  gui().rect(0, {10, 10, 20, 20, 0, 0xFF2040E0u});
  gui(docked).rect(0, {120, 60, 30, 20, 0, 0xFFE0C020u});
  const gpu::Image before = frame();
  expect_colour(before, 12, 12, 0xFF2040E0u, "undocked");
  expect_colour(before, 122, 62, 0xFFE0C020u, "docked");

  gl->resize_swap_chain(&window, WIDTH + 40, HEIGHT);
  apply();
  world->render(parameters());
  gpu::Image drawn(allocator);
  RenderTarget* back = gl->render_target(gl->back_buffer(), 0);
  ASSERT_EQ(gl->immediate_context()->read_back(
                gl->resource_manager()->render_target(back->render_resource_handle)->_texture->resource(), 0, drawn),
            gpu::OK);
  gl->present(0);
  ASSERT_EQ(drawn.width, WIDTH + 40);
  expect_colour(drawn, 12, 12, 0xFF2040E0u, "undocked, after");
  expect_colour(drawn, 162, 62, 0xFFE0C020u, "docked, 40 to the right");
  expect_colour(drawn, 189, 79, 0xFFE0C020u, "docked, its upper right");
  EXPECT_FALSE(has_colour(drawn, 122, 62, 0xFFE0C020u));
  EXPECT_TRUE(matches(drawn, "docked"));
}

// Two world guis on planes facing the camera, one behind a wall and one before it: the wall hides
// the one behind where they overlap and the one before covers the wall.
TEST_F(GuiGlTest, WorldGuisBehindAndBeforeAMesh) {
  Matrix4x4 node = binder_math::identity();
  node.v[0] = node.v[5] = node.v[10] = 3.f;
  node.v[12] = -3.f;  // the wall spans x -6 to 0 and z -3 to 3 at depth 10
  node.v[13] = 10.f;
  make_wall(node);
  auto plane = [&](f32 x, f32 y, f32 z, u32 colour) {
    GuiSettings s;
    s.screen = false;
    s.width = s.height = 100.f;
    s.pose = binder_math::identity();
    s.pose.v[0] = 6.f;   // the gui's 100 x 100 span 6 x 6 world units
    s.pose.v[10] = 6.f;
    s.pose.v[12] = x;
    s.pose.v[13] = y;
    s.pose.v[14] = z;
    gui(s).rect(0, {0, 0, 100, 100, 0, colour});
  };
  plane(-4.f, 12.f, -5.f, 0xFF20C0C0u);  // behind the wall: x -4 to 2, z -5 to 1
  plane(-2.f, 8.f, 0.f, 0xFFC020C0u);    // before it: x -2 to 4, z 0 to 6
  const gpu::Image shown = frame();
  // A world point at depth d lands on the pixel the camera's 90 degrees put it on.
  auto pixel = [](f32 x, f32 depth, f32 z) {
    const f32 aspect = f32(WIDTH) / HEIGHT;
    return std::pair<u32, u32>{u32((x / depth / aspect * 0.5f + 0.5f) * WIDTH), u32((z / depth * 0.5f + 0.5f) * HEIGHT)};
  };
  const auto behind_alone = pixel(1.5f, 12.f, -4.f);
  const auto behind_under_wall = pixel(-2.5f, 12.f, -1.f);
  const auto before_over_wall = pixel(-1.f, 8.f, 1.f);
  expect_colour(shown, behind_alone.first, behind_alone.second, 0xFF20C0C0u, "behind the wall, beside it");
  EXPECT_FALSE(has_colour(shown, behind_under_wall.first, behind_under_wall.second, 0xFF20C0C0u)) << "hidden";
  expect_colour(shown, before_over_wall.first, before_over_wall.second, 0xFFC020C0u, "before the wall");
  EXPECT_TRUE(matches(shown, "world_guis"));
}

}  // namespace
}  // namespace tundra::test
