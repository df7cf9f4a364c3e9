#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/rendering/resource_generator/deferred_shading.h"
#include "application/world/render_world.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/scene/mesh_object.h"
#include "engine/scene/scene_graph.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "platform/os/critical_section.h"
#include "tests/application/rendering/resource_generator_fixture.h"
#include "tests/support/light_proxies.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

struct Point {
  f32 x, y, z;
  Point operator-(const Point& o) const { return {x - o.x, y - o.y, z - o.z}; }
  f32 dot(const Point& o) const { return x * o.x + y * o.y + z * o.z; }
  Point cross(const Point& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  f32 length() const { return sqrtf(dot(*this)); }
};

class LightProxiesTest : public TracedTest {};

// The proxies stand for light volumes: a face inside the shape would leave lit pixels unshaded, so
// every face plane must keep the whole shape on its inner side, and the mesh must be closed and
// wound outwards for the light shaders' culling.
TEST_F(LightProxiesTest, ProxiesAreClosedOutwardWoundAndCircumscribeTheirShapes) {
  UnitResource* unit = light_proxies::make(allocator);
  std::vector<Point> omni_shape, spot_shape{{0.f, 0.f, 0.f}};
  for (u32 i = 0; i < 720; ++i) {
    const f32 a = f32(i) * 3.14159265f / 360.f;
    spot_shape.push_back({0.5f * cosf(a), 1.f, 0.5f * sinf(a)});
    for (u32 j = 0; j <= 180; j += 5) {
      const f32 b = f32(j) * 3.14159265f / 180.f;
      omni_shape.push_back({0.5f * sinf(b) * cosf(a), 0.5f * cosf(b), 0.5f * sinf(b) * sinf(a)});
    }
  }
  struct Case {
    const char* mesh;
    Point inside;                      // a point well inside the convex shape
    const std::vector<Point>* shape;   // points of the ideal shape's surface
    Point low, high;                   // the shape's box
  } cases[] = {
      {"omni", {0.f, 0.f, 0.f}, &omni_shape, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}},
      {"spot", {0.f, 0.6f, 0.f}, &spot_shape, {-0.5f, 0.f, -0.5f}, {0.5f, 1.f, 0.5f}},
  };
  for (const Case& c : cases) {
    const MeshGeometry* g = unit->mesh(IdString32(c.mesh));
    ASSERT_NE(g, nullptr) << c.mesh;
    ASSERT_EQ(g->declaration.element_count, 1u);
    EXPECT_EQ(g->declaration.elements[0].semantic, 0u);  // POSITION
    EXPECT_EQ(g->declaration.elements[0].format, 2u);    // three floats
    ASSERT_EQ(g->vertex_stream.stride, 12u);
    ASSERT_EQ(g->vertex_data.size(), g->vertex_stream.count * 12);
    ASSERT_EQ(g->index_stream.stride, 0u);  // 16-bit
    ASSERT_EQ(g->index_data.size(), g->index_stream.count * 2);
    ASSERT_EQ(g->index_stream.count % 3, 0u);
    ASSERT_EQ(g->batches.size(), 1u);
    EXPECT_EQ(g->batches[0].triangle_count, g->index_stream.count / 3);

    std::vector<Point> v(g->vertex_stream.count);
    memcpy(v.data(), g->vertex_data.data(), g->vertex_data.size());
    std::vector<u16> index(g->index_stream.count);
    memcpy(index.data(), g->index_data.data(), g->index_data.size());

    std::map<std::pair<u16, u16>, int> edges;  // directed edge -> uses
    for (size_t t = 0; t < index.size(); t += 3) {
      const Point a = v[index[t]], b = v[index[t + 1]], cc = v[index[t + 2]];
      for (u32 k = 0; k < 3; ++k)
        ++edges[{index[t + k], index[t + (k + 1) % 3]}];
      // As stored, a front face turns clockwise on screen, so (b - a) x (c - a) points into the mesh.
      const Point inward = (b - a).cross(cc - a);
      ASSERT_GT(inward.length(), 0.f) << c.mesh << " triangle " << t / 3;
      EXPECT_GT(inward.dot(c.inside - a), 0.f) << c.mesh << " triangle " << t / 3 << " is wound inwards";
      // The whole shape lies on the inner side of the face's plane.
      f32 worst = -1.f;
      for (const Point& p : *c.shape)
        worst = std::fmax(worst, -inward.dot(p - a) / inward.length());
      EXPECT_LE(worst, 1e-6f) << c.mesh << " triangle " << t / 3 << " cuts the shape";
    }
    for (const auto& [edge, uses] : edges) {
      EXPECT_EQ(uses, 1) << c.mesh;
      const auto back = edges.find({edge.second, edge.first});
      EXPECT_TRUE(back != edges.end() && back->second == 1) << c.mesh << " is open at an edge";
    }
    // Close around the shape: no vertex strays more than a tenth of the size outside its box.
    for (const Point& p : v) {
      EXPECT_TRUE(p.x >= c.low.x - 0.05f && p.y >= c.low.y - 0.05f && p.z >= c.low.z - 0.05f) << c.mesh;
      EXPECT_TRUE(p.x <= c.high.x + 0.05f && p.y <= c.high.y + 0.05f && p.z <= c.high.z + 0.05f) << c.mesh;
    }
  }
  EXPECT_EQ(unit->mesh(IdString32("directional")), nullptr);
  allocator.make_delete(unit);
}


// ---------------------------------------------------------------------------------------------
// Deferred shading

using namespace resource_generator;

constexpr const char* PROXIES = "core/light_proxies";
constexpr f32 PI = 3.14159265358979f;
constexpr u64 MODIFIER_KEY = ResourceGeneratorTest::LAYER_KEY | (u64(1) << MODIFIER_SHIFT);

// The light shaders, plain and shadowed, bind the target "a" by name and read their values from a
// "Light" buffer; "lean_light" has no "light_spot_angle_end". Shadow casters draw with the
// template "caster", whose second context is the shadow pass with "rt_index".
const char* const LIGHT_SHADERS[] = {"omni_light", "omni_light:SHADOW_MAPPING", "spot_light",
                                     "spot_light:SHADOW_MAPPING", "lean_light", "lean_light:SHADOW_MAPPING"};

void add_light_shaders(ShaderLibraryBuilder& b) {
  for (const char* name : LIGHT_SHADERS) {
    CompiledShader& s = b.shader(name);
    b.texture(s, "a");
    b.variable(b.buffer(s, "c_object"), "world_view_proj", SHADER_VARIABLE_MATRIX);
    ConstantBufferLayout& light = b.buffer(s, "Light");
    b.variable(light, "light_position", SHADER_VARIABLE_VECTOR3);
    b.variable(light, "light_color", SHADER_VARIABLE_VECTOR3);
    b.variable(light, "light_falloff_end", SHADER_VARIABLE_SCALAR);
    b.variable(light, "light_proxy_scale", SHADER_VARIABLE_VECTOR3);
    if (strncmp(name, "lean", 4) != 0)
      b.variable(light, "light_spot_angle_end", SHADER_VARIABLE_SCALAR);
    b.variable(light, "world_to_shadow_map", SHADER_VARIABLE_MATRIX);
    b.variable(light, "light_vector_to_shadow_map", SHADER_VARIABLE_VECTOR3);
    b.templ(name, {{"default", {{name, ""}}}});
  }
  b.variable(b.buffer(b.shader("caster_view"), "c_object"), "world", SHADER_VARIABLE_MATRIX);
  ConstantBufferLayout& shadow = b.buffer(b.shader("caster_shadow"), "c_shadow");
  b.variable(shadow, "world", SHADER_VARIABLE_MATRIX);
  b.variable(shadow, "rt_index", SHADER_VARIABLE_SCALAR);
  b.templ("caster", {{"default", {{"caster_view", ""}}}, {"shadow", {{"caster_shadow", ""}}}});
}

std::string lighting(const char* light_types, const char* output = "a") {
  return std::string("lighting = { modifiers = [{ type = \"deferred_shading\" output = \"") + output +
         "\" proxy_geometry = \"" + PROXIES + "\" light_types = [" + light_types + "] }] }";
}
const char* const LIGHT_TYPES = R"({ type = "omni" proxy_mesh = "omni" shader = "omni_light" }
                                   { type = "spot" proxy_mesh = "spot" shader = "spot_light" })";

Matrix4x4 translation(f32 x, f32 y, f32 z) {
  Matrix4x4 m = binder_math::identity();
  m.v[12] = x;
  m.v[13] = y;
  m.v[14] = z;
  return m;
}

// What a test light is.
struct LightCase {
  u32 type = OMNI_LIGHT;
  bool shadows = false;
  f32 falloff_end = 8.f;
  f32 spot_angle_end = PI / 2.f;
  Matrix4x4 world = translation(0.f, 10.f, 0.f);  // in front of the camera
};

// A render world over a job manager whose pool has two workers (the light and shadow-caster
// culling runs on them), lights and shadow casters made through its state reflection, a camera at the
// origin looking down +y (90 degrees high, from 1 to 100), and the proxy unit online.
class DeferredShadingTest : public ResourceGeneratorTest {
protected:
  DeferredShadingTest()
      : ResourceGeneratorTest(add_light_shaders),
        pool(*allocator.make_new<ThreadPool>(2, registry, profiler)),
        jobs(*allocator.make_new<JobManager>(pool)),
        world(*allocator.make_new<RenderWorld>(allocator, manager, &jobs)),
        reflection(*allocator.make_new<StateReflection>(allocator, world.acquire_state_stream())),
        caster_geometry(*allocator.make_new<MeshGeometry>(allocator)),
        materials(*allocator.make_new<MaterialResource>(allocator)) {
    pool.add_thread(u32(current_thread_id()));
    loader = std::make_unique<ResourceLoader>(registry, nullptr, allocator);
    resources = std::make_unique<ResourceManager>(*loader, allocator);
    resources->register_type(unit_resource::TYPE, unit_resource::callbacks(nullptr));
    execute([&](RenderResourceContext& c) { proxies = light_proxies::put(*resources, PROXIES, allocator, c); });
    resource_manager = resources.get();

    // The recording device never reads the casters' vertices: one batch over no data will do.
    caster_geometry.batches.push_back({IdString32("stone"), 0, 1});
    execute([&](RenderResourceContext& c) { caster_geometry.create_render_resources(c); });
    materials.materials.reserve(1);
    MaterialSlot slot(allocator);
    slot.material.set_shader(IdString32("caster"));
    materials.materials.insert(IdString32("stone"), slot);
    materials.materials.sort();
    eye.node = -1;
    eye.values = {1.f, 100.f, PI / 2.f, 1.f};
    reflection.create<RenderCamera>(eye.state, eye);
    apply();
  }
  void TearDown() override {
    release();
    for (RenderStateObject* s : created)
      reflection.destroy(*s);
    reflection.destroy(eye.state);
    for (auto& m : meshes)
      for (Material& material : m->materials)
        reflection.destroy(material.state);
    apply();
    world.release_state_stream(reflection.current_set());
    allocator.make_delete(&reflection);
    allocator.make_delete(&world);
    meshes.clear();
    graphs.clear();
    execute([&](RenderResourceContext& c) {
      caster_geometry.release_render_resources(c);
      light_proxies::take(*resources, PROXIES, allocator, c);
    });
    resources.reset();
    loader.reset();
    allocator.make_delete(&materials);
    allocator.make_delete(&caster_geometry);
    allocator.make_delete(&jobs);
    allocator.make_delete(&pool);
    ResourceGeneratorTest::TearDown();
  }

  // Hands the current set to the render world, as a frame does.
  void apply() {
    StateStreamSet* set = reflection.exchange_set(world.acquire_state_stream());
    execute([&](RenderResourceContext& c) { world.update_state(*set, c); });
    world.release_state_stream(set);
  }
  // A scene graph of one node.
  u32 node(const Matrix4x4& m) {
    graphs.push_back(std::make_unique<SceneGraph>(allocator));
    SceneGraph& g = *graphs.back();
    g.world.push_back(m);
    reflection.create<RenderSceneGraph>(g.state, world.allocator(), g.node_count(), g.world.data());
    created.push_back(&g.state);
    return g.state.handle;
  }
  // Registers the lights, the last first: the render world draws its visible lights by
  // descending index, so they are drawn in the order given. The i-th light's colour is
  // (i + 1, 0.5, 0.25).
  void add_lights(const std::vector<LightCase>& cases) {
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
      Light& l = lights.emplace_back();
      l.scene_graph = node(it->world);
      l.node = 0;
      l.values.type = it->type;
      l.values.flags = it->shadows ? 1 : 0;
      l.values.falloff_end = it->falloff_end;
      l.values.spot_angle_end = it->spot_angle_end;
      l.values.color = {f32(cases.rend() - it), 0.5f, 0.25f};
      reflection.create<RenderLight>(l.state, l);
      created.push_back(&l.state);
    }
    apply();
  }
  // A shadow caster (and nothing else) at a place.
  void add_caster(const Matrix4x4& place) {
    MeshObject templ(allocator);
    templ.geometry = &caster_geometry;
    templ.scene_graph = node(place);
    templ.visibility = MeshObject::SHADOWS;
    templ.radius = 1.f;
    meshes.push_back(std::make_unique<MeshObject>(allocator, templ, &materials));
    MeshObject& mesh = *meshes.back();
    for (Material& m : mesh.materials)
      reflection.create<RenderMaterial>(m.state, world.allocator(), m, *manager);
    reflection.create<RenderMeshObject>(mesh.state, world.allocator(), mesh);
    created.push_back(&mesh.state);
    apply();
  }

  // One frame of the render world through the camera, its layer running the generator: the
  // generator's commands in execution order.
  std::vector<RecordedCommand> frame(const char* generator = "lighting") {
    LayerManager layers(allocator);
    const std::string layer = std::string("default = [{ name = \"lighting\" render_targets = \"a\" "
                                          "depth_stencil_target = \"depth\" resource_generator = \"") +
                              generator + "\" }]";
    layers.load(Config(allocator, layer.c_str()).root());
    RenderWorld::RenderParameters p;
    p.device = device;
    p.camera = eye.state.handle;
    p.global_resources = set;
    p.layers = &layers;
    p.resource_generator = generators;
    p.shaders = manager;
    device->commands.clear();
    world.render(p);
    std::vector<RecordedCommand> out;
    for (const RecordedCommand& c : device->commands)
      if (u64(c.entry.key) >> MODIFIER_SHIFT == MODIFIER_KEY >> MODIFIER_SHIFT)
        out.push_back(c);
    return out;
  }

  std::string shader_name(u32 program) const {
    for (const char* name : LIGHT_SHADERS)
      if (shader(name)->render_resource_handle == program)
        return name;
    for (const char* name : {"caster_view", "caster_shadow"})
      if (shader(name)->render_resource_handle == program)
        return name;
    return "?";
  }
  // Each command as text: "O" the output scope, "F<pass>.<view>" a shadow face's scope, "L<pass>"
  // a shadowed light's own scope, "D<pass> <shader>" a draw.
  std::vector<std::string> describe(const std::vector<RecordedCommand>& commands) {
    std::vector<std::string> out;
    for (const RecordedCommand& c : commands) {
      const u64 key = u64(c.entry.key);
      EXPECT_EQ(key >> MODIFIER_SHIFT, MODIFIER_KEY >> MODIFIER_SHIFT) << "a pass number reached the modifier bits";
      const std::string pass = std::to_string((key >> DeferredShading::LIGHT_SHIFT) & 1023);
      if (!c.entry.scope) {
        out.push_back("D" + pass + " " + shader_name(c.messages[0].as<BatchPayload>().program_handle));
      } else if (c.messages.back().type == render_command::CLEAR) {
        out.push_back("F" + pass + "." + std::to_string(c.messages[1].as<SetDepthStencilTargetPayload>().view));
      } else {
        out.push_back(c.messages.size() == 1 ? "O" : "L" + pass);
      }
    }
    return out;
  }

  // The values of a variable of the "Light" buffer in a draw's copy of the constants.
  std::vector<f32> light_value(const RecordedCommand& draw, const char* variable, u32 count) const {
    const auto b = draw.messages[0].as<BatchPayload>();
    const CompiledShader& program = *shader(shader_name(b.program_handle).c_str())->_program;
    for (const ConstantBufferLayout& layout : program._constant_buffers)
      for (const ShaderVariable& v : layout._variables)
        if (v.name == IdString32(variable) && layout._variables.size() > 2) {
          std::vector<f32> out(count);
          memcpy(out.data(), draw.messages[0].payload.data() + b.constants_offset + layout.data_offset + v.offset,
                 count * 4);
          return out;
        }
    return {};
  }
  static std::vector<const RecordedCommand*> draws(const std::vector<RecordedCommand>& commands) {
    std::vector<const RecordedCommand*> out;
    for (const RecordedCommand& c : commands)
      if (!c.entry.scope)
        out.push_back(&c);
    return out;
  }

  ThreadPool& pool;
  JobManager& jobs;
  RenderWorld& world;
  StateReflection& reflection;
  MeshGeometry& caster_geometry;
  MaterialResource& materials;
  Camera eye;
  std::unique_ptr<ResourceLoader> loader;
  std::unique_ptr<ResourceManager> resources;
  UnitResource* proxies = nullptr;
  std::deque<Light> lights;
  std::deque<std::unique_ptr<SceneGraph>> graphs;
  std::deque<std::unique_ptr<MeshObject>> meshes;
  std::vector<RenderStateObject*> created;
};

TEST_F(DeferredShadingTest, EachLightDrawsAfterItsShadowPassesInPassOrder) {
  setup(lighting(LIGHT_TYPES));
  const LightCase omni, spot{SPOT_LIGHT}, shadowed_omni{OMNI_LIGHT, true}, shadowed_spot{SPOT_LIGHT, true},
      directional{2};
  struct Case {
    const char* name;
    std::vector<LightCase> lights;  // in drawing order
    std::vector<std::string> commands;
  } cases[] = {
      {"no lights", {}, {}},
      {"two plain lights", {omni, spot}, {"O", "D1 omni_light", "D2 spot_light"}},
      {"shadowed spot, then plain",
       {shadowed_spot, omni},
       {"O", "F1.0", "L2", "D2 spot_light:SHADOW_MAPPING", "D3 omni_light"}},
      {"shadowed omni first",
       {shadowed_omni, spot},
       {"O", "F1.0", "F2.1", "F3.2", "F4.3", "F5.4", "F6.5", "L7", "D7 omni_light:SHADOW_MAPPING", "D8 spot_light"}},
      // A directional light has no proxy: it takes no pass number.
      {"directional lights", {directional, omni, directional}, {"O", "D1 omni_light"}},
      {"only directional", {directional}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_lights(c.lights);
    const auto commands = frame();
    EXPECT_EQ(describe(commands), c.commands);
    for (const RecordedCommand& command : commands) {
      if (!command.entry.scope)
        continue;
      // The output scope and a light's own bind the output; faces bind no colour target.
      const auto target = command.messages[0].as<SetRenderTargetPayload>();
      const bool face = command.messages.back().type == render_command::CLEAR;
      EXPECT_EQ(target.slot, 0u);
      EXPECT_EQ(target.target, face ? nullptr : instance("a"));
      if (command.messages.size() > 1) {
        const auto depth = command.messages[1].as<SetDepthStencilTargetPayload>();
        // Only the first light of a case casts shadows.
        const bool cube = c.lights[0].type == OMNI_LIGHT;
        EXPECT_EQ(depth.target, !face ? instance("depth_stencil_buffer")
                                      : instance(cube ? "shadow_map_cube" : "shadow_map"));
        if (face) {
          EXPECT_EQ(command.messages.back().as<u32>(), 2u) << "the depth alone is cleared";
        }
      }
    }
    for (RenderStateObject* s : created)
      reflection.destroy(*s);
    created.clear();
    apply();
  }
}

TEST_F(DeferredShadingTest, ProxiesAreDrawnWholeWithTheLightValues) {
  setup(lighting(LIGHT_TYPES) + " lean = { modifiers = [{ type = \"deferred_shading\" output = \"a\" proxy_geometry = \"" +
        PROXIES + "\" light_types = [{ type = \"omni\" proxy_mesh = \"omni\" shader = \"lean_light\" } " +
        "{ type = \"spot\" proxy_mesh = \"spot\" shader = \"lean_light\" }] }] }");
  add_lights({{OMNI_LIGHT, true, 10.1f, 0.f, translation(1.f, 12.f, -2.f)},
              {SPOT_LIGHT, false, 8.f, PI / 2.f, translation(0.f, 5.f, 0.f)}});
  const auto commands = frame();
  const auto drawn = draws(commands);
  ASSERT_EQ(drawn.size(), 2u);
  struct Case {
    const char* mesh;
    std::map<std::string, std::vector<f32>> values;
  } cases[] = {
      {"omni",
       {{"light_position", {1.f, 12.f, -2.f}},
        {"light_color", {1.f, 0.5f, 0.25f}},
        {"light_falloff_end", {10.1f}},
        {"light_proxy_scale", {20.2f, 20.2f, 20.2f}},
        {"light_vector_to_shadow_map", {1.01f, -0.101f, 0.1f}}}},
      {"spot",
       {{"light_position", {0.f, 5.f, 0.f}},
        {"light_color", {2.f, 0.5f, 0.25f}},
        {"light_falloff_end", {8.f}},
        {"light_proxy_scale", {16.f, 8.f, 16.f}},
        {"light_spot_angle_end", {1.f - cosf(PI / 4.f)}}}},
  };
  for (u32 i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mesh);
    for (const auto& [name, expected] : c.values) {
      const std::vector<f32> got = light_value(*drawn[i], name.c_str(), u32(expected.size()));
      ASSERT_EQ(got.size(), expected.size()) << name;
      for (u32 k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(got[k], expected[k], 1e-5f) << name << " " << k;
    }
    // The whole proxy mesh: its streams, every triangle and every vertex.
    const MeshGeometry& mesh = *proxies->mesh(IdString32(c.mesh));
    const auto b = drawn[i]->messages[0].as<BatchPayload>();
    ASSERT_EQ(b.resource_count, 3u);
    const u32 handles[3] = {mesh.vertex_stream.header.render_resource_handle,
                            mesh.index_stream.header.render_resource_handle,
                            mesh.declaration.header.render_resource_handle};
    for (u32 r = 0; r < 3; ++r)
      EXPECT_EQ(drawn[i]->messages[0].as<BatchResource>(b.resources_offset + 8 * r).handle, handles[r]);
    EXPECT_EQ(b.primitive_type, u32(TRIANGLE_LIST));
    EXPECT_EQ(b.primitive_count, mesh.index_stream.count / 3);
    EXPECT_EQ(b.vertex_count, mesh.vertex_stream.count);
    EXPECT_EQ(b.first_index, 0u);
    EXPECT_EQ(b.instance_count, 1u);
    EXPECT_NE(b.constants_offset, 0u) << "each draw carries its own light's values";
  }

  // A shader without a light variable is not an error: the others are still written.
  const auto lean_commands = frame("lean");
  const auto lean = draws(lean_commands);
  ASSERT_EQ(lean.size(), 2u);
  EXPECT_TRUE(light_value(*lean[1], "light_spot_angle_end", 1).empty());
  EXPECT_EQ(light_value(*lean[1], "light_proxy_scale", 3)[1], 8.f);
}

TEST_F(DeferredShadingTest, SpotShadowMapMatrixTakesTheConeToTheTexture) {
  setup(lighting(LIGHT_TYPES));
  add_lights({{SPOT_LIGHT, true, 20.f, PI / 2.f, translation(3.f, 0.f, 1.f)}});
  const auto commands = frame();
  const auto drawn = draws(commands);
  ASSERT_EQ(drawn.size(), 1u);
  const std::vector<f32> stored = light_value(*drawn[0], "world_to_shadow_map", 16);
  ASSERT_EQ(stored.size(), 16u);
  // Shaders receive matrices transposed: stored row i is column i.
  auto texture = [&](f32 x, f32 y, f32 z) {
    const f32 p[4] = {x, y, z, 1.f};
    f32 q[4] = {};
    for (u32 c = 0; c < 4; ++c)
      for (u32 r = 0; r < 4; ++r)
        q[c] += p[r] * stored[c * 4 + r];
    return std::array<f32, 3>{q[0] / q[3], q[1] / q[3], q[2] / q[3]};
  };
  // The light looks down +y from (3, 0, 1) with x to the right and z up; a quarter turn wide.
  struct Case {
    f32 x, y, z;     // world position
    f32 u, v, depth;  // expected
  } cases[] = {
      {3.f, 4.f, 1.f, 0.5f, 0.5f, (20.f / 19.9f) * (1.f - 0.1f / 4.f)},  // on the axis
      {7.f, 4.f, 1.f, 1.f, 0.5f, -1.f},                                 // right edge
      {3.f, 4.f, 5.f, 0.5f, 0.f, -1.f},                                 // top edge, v grows downwards
      {-1.f, 4.f, -3.f, 0.f, 1.f, -1.f},                                // bottom left corner
  };
  for (const Case& c : cases) {
    const auto t = texture(c.x, c.y, c.z);
    EXPECT_NEAR(t[0], c.u, 1e-5f) << c.x << " " << c.y << " " << c.z;
    EXPECT_NEAR(t[1], c.v, 1e-5f) << c.x << " " << c.y << " " << c.z;
    if (c.depth >= 0.f) {
      EXPECT_NEAR(t[2], c.depth, 1e-5f);
    }
  }
}

TEST_F(DeferredShadingTest, ShadowCastersInsideEachLightCameraDrawWithTheShadowPass) {
  setup(lighting(LIGHT_TYPES));
  // A spot light at (0, 20, 0) looking down +y, and an omni light at (50, 0, 0).
  add_lights({{SPOT_LIGHT, true, 30.f, PI / 2.f, translation(0.f, 20.f, 0.f)},
              {OMNI_LIGHT, true, 30.f, 0.f, translation(50.f, 0.f, 0.f)}});
  add_caster(translation(0.f, 30.f, 0.f));  // before the spot light
  add_caster(translation(0.f, 10.f, 0.f));  // behind it
  // One caster on each side of the omni light, in the order of the cube faces: +x, -x, +y, -y,
  // +z, -z. Each lies inside its own face's view alone.
  for (const Vector3& side : {Vector3{1, 0, 0}, Vector3{-1, 0, 0}, Vector3{0, 1, 0}, Vector3{0, -1, 0},
                              Vector3{0, 0, 1}, Vector3{0, 0, -1}})
    add_caster(translation(50.f + 10.f * side.x, 10.f * side.y, 10.f * side.z));
  const auto commands = frame();
  // Each caster draw: the pass it is drawn under and its rt_index.
  std::vector<std::pair<u32, f32>> casters;
  for (const RecordedCommand* d : draws(commands)) {
    const auto b = d->messages[0].as<BatchPayload>();
    if (shader_name(b.program_handle) == "caster_view")
      ADD_FAILURE() << "a caster drew with its camera pass";
    if (shader_name(b.program_handle) != "caster_shadow")
      continue;
    const CompiledShader& program = *shader("caster_shadow")->_program;
    const ConstantBufferLayout& layout = program._constant_buffers[0];
    f32 rt_index = -1.f;
    for (const ShaderVariable& v : layout._variables)
      if (v.name == IdString32("rt_index"))
        memcpy(&rt_index, d->messages[0].payload.data() + b.constants_offset + layout.data_offset + v.offset, 4);
    casters.push_back({u32((u64(d->entry.key) >> DeferredShading::LIGHT_SHIFT) & 1023), rt_index});
  }
  // Spot: pass 1, face 0. Omni: faces 0 to 5 at passes 3 to 8, each drawing its own caster.
  EXPECT_EQ(casters, (std::vector<std::pair<u32, f32>>{{1, 0.f}, {3, 0.f}, {4, 1.f}, {5, 2.f}, {6, 3.f}, {7, 4.f},
                                                       {8, 5.f}}));
  EXPECT_EQ(describe(commands).back(), "D9 omni_light:SHADOW_MAPPING");
}

// Past 511 lights the run draws the first 511 and goes on; it says so once each time the count
// goes past the limit, not in every frame it stays there.
TEST_F(DeferredShadingTest, BeyondFiveHundredElevenLightsTheFirstAreDrawnAndTheExcessReportedOnce) {
  setup(lighting(LIGHT_TYPES));
  const struct {
    u32 count;
    const char* warning;  // logged over the two frames, or null
  } cases[] = {
      {511, nullptr},
      {512, "512 lights are visible; deferred shading draws the first 511 of them"},
      {513, nullptr},
      {511, nullptr},
      {515, "515 lights are visible; deferred shading draws the first 511 of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    add_lights(std::vector<LightCase>(c.count));
    LogCapture log;
    for (u32 f = 0; f < 2; ++f) {
      const auto commands = frame();
      const auto drawn = draws(commands);
      ASSERT_EQ(drawn.size(), 511u);
      for (u32 i = 0; i < drawn.size(); i += 51)
        EXPECT_EQ(light_value(*drawn[i], "light_color", 1)[0], f32(i + 1)) << i;
      EXPECT_EQ((u64(drawn.back()->entry.key) >> DeferredShading::LIGHT_SHIFT) & 1023, 511u);
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find("error "), std::string::npos) << text.substr(0, 300);
    const std::string said = "lights are visible";
    if (!c.warning) {
      EXPECT_EQ(text.find(said), std::string::npos) << text.substr(0, 300);
    } else {
      EXPECT_NE(text.find(std::string("warning [DeferredShading] ") + c.warning), std::string::npos)
          << text.substr(0, 300);
      EXPECT_EQ(log.count(said), 1u) << "said once: " << text.substr(0, 300);
    }
    for (RenderStateObject* s : created)
      reflection.destroy(*s);
    created.clear();
    apply();
  }
}

TEST_F(DeferredShadingTest, ShadowPassesGiveWayBeforeThePassNumbersRunOut) {
  setup(lighting(LIGHT_TYPES));
  // The light drawn i-th keeps its six faces while 1 + 7i + 6 + (count - 1 - i) <= 1023: with 201
  // lights the 137th fits exactly, with 202 it no longer does; the last pass is at most 1023.
  const struct {
    u32 count, shadowed, last_pass;
  } cases[] = {{200, 137, 1022}, {201, 137, 1023}, {202, 136, 1018}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    add_lights(std::vector<LightCase>(c.count, LightCase{OMNI_LIGHT, true}));
    const auto described = describe(frame());
    u32 faces = 0, last = 0, light = 0;
    for (const std::string& d : described) {
      if (d[0] == 'F')
        ++faces;
      if (d[0] != 'D')
        continue;
      const u32 pass = u32(std::stoul(d.substr(1)));
      EXPECT_GT(pass, last) << "keys increase";
      EXPECT_EQ(d.find(":SHADOW_MAPPING") != std::string::npos, light < c.shadowed) << light;
      last = pass;
      ++light;
    }
    EXPECT_EQ(light, c.count);
    EXPECT_EQ(faces, c.shadowed * 6);
    EXPECT_EQ(last, c.last_pass);
    for (RenderStateObject* s : created)
      reflection.destroy(*s);
    created.clear();
    apply();
  }
}

// The render world culls its lights for the camera and hands the modifier those it keeps: a
// light whose range stays behind the camera is not drawn, and the one in front is found by the
// index the world's list holds.
TEST_F(DeferredShadingTest, OnlyTheLightsTheRenderWorldKeepsAreDrawn) {
  setup(lighting(LIGHT_TYPES));
  add_lights({{OMNI_LIGHT, false, 8.f, 0.f, translation(0.f, -20.f, 0.f)},
              {SPOT_LIGHT, false, 8.f, PI / 2.f, translation(2.f, 30.f, 1.f)}});
  const auto commands = frame();
  EXPECT_EQ(describe(commands), (std::vector<std::string>{"O", "D1 spot_light"}));
  const auto drawn = draws(commands);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(light_value(*drawn[0], "light_position", 3), (std::vector<f32>{2.f, 30.f, 1.f}));
}

TEST_F(DeferredShadingTest, LightTypesAndNamesAreCheckedAtSetUp) {
  const std::string prefix = "Resource generator lighting: ";
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {lighting(R"({ type = "omni" proxy_mesh = "omni" shader = "omni_light" }
                   { type = "directional" proxy_mesh = "omni" shader = "omni_light" })"),
       "Unknown light type directional\n" + prefix + "deferred shading draws \"omni\" and \"spot\" lights"},
      {lighting(R"({ type = "omni" proxy_mesh = "omni" shader = "omni_light" }
                   { type = "omni" proxy_mesh = "omni" shader = "omni_light" })"),
       "Assertion failed: !given[code]\n" + prefix + "the light type omni is given twice"},
      {lighting(R"({ type = "omni" proxy_mesh = "omni" shader = "omni_light" })"),
       "Assertion failed: given[code]\n" + prefix + "deferred shading has no \"spot\" light type"},
      {lighting(R"({ type = "omni" proxy_mesh = "sphere" shader = "omni_light" })"),
       "Assertion failed: geometry\n" + prefix + "the proxy unit core/light_proxies has no mesh sphere"},
      {lighting(R"({ type = "omni" shader = "omni_light" })"), "Assertion failed: v.is_string() || (v.is_nil() && !required)\n\"proxy_mesh\" must be a string"},
      {lighting(LIGHT_TYPES, "nowhere"),
       "Assertion failed: global_resources->has(name)\nResource generator lighting names nowhere, which the global resources lack"},
      {"lighting = { modifiers = [{ type = \"deferred_shading\" output = \"a\" proxy_geometry = \"core/none\" "
       "light_types = [] }] }",
       "Resource not loaded: unit core/none"},
      {"lighting = { modifiers = [{ type = \"deferred_shading\" output = \"a\" proxy_geometry = \"" + std::string(PROXIES) +
           "\" light_types = { omni = 1 } }] }",
       "Assertion failed: types.is_array()\n" + prefix + "\"light_types\" must be an array"},
  };
  for (const Case& c : cases)
    EXPECT_FATAL(setup(c.config), c.message);
}

TEST_F(DeferredShadingTest, TheTargetsShadowsNeedAreCheckedAtSetUp) {
  // A global set with the output alone.
  RenderResourceSet& lean = *allocator.make_new<RenderResourceSet>(allocator);
  lean.load(Config(allocator, "a = { type = \"render_target\" format = \"R8G8B8A8\" width = 8 height = 8 }").root());
  configs.push_back(std::make_unique<Config>(allocator, lighting(LIGHT_TYPES).c_str()));
  {
    ReturningErrors returning;
    LogCapture log;
    execute([&](RenderResourceContext& c) { generators->setup(configs.back()->root(), *manager, c, resources.get(), lean); });
    for (const char* name : {"shadow_map", "shadow_map_cube", "depth_stencil_buffer"})
      EXPECT_NE(log.text().find(std::string("Resource generator lighting names ") + name +
                                ", which the global resources lack"),
                std::string::npos)
          << name;
    EXPECT_EQ(log.text().find("names a,"), std::string::npos);
  }
  release();
  lean.unload();
  allocator.make_delete(&lean);
}

}  // namespace
}  // namespace tundra::test
