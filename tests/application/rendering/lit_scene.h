#pragma once

// The sample's render configuration and shader library lighting a scene made in code on the real
// render device over the headless GL driver (SDL_VIDEODRIVER=offscreen), for the lit-scene tests
// and the lighting benchmarks alike; and the scene's surfaces and lights evaluated on the CPU,
// which the tests hold the frames to.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "application/rendering/shader_library_loader.h"
#include "application/world/render_world.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/viewport.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "engine/scene/scene_graph.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/thread_registry.h"
#include "platform/gpu/read_back.h"
#include "tests/application/rendering/gl_generators.h"
#include "tests/support/light_proxies.h"

namespace tundra::test::lit {

inline constexpr f32 PI = 3.14159265358979f;

struct V3 {
  f32 x = 0, y = 0, z = 0;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(V3 a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }
inline f32 dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline f32 length(V3 a) { return std::sqrt(dot(a, a)); }
inline V3 normalize(V3 a) { return a * (1.f / length(a)); }
inline f32 saturate(f32 v) { return std::clamp(v, 0.f, 1.f); }
inline f32 component(V3 a, u32 i) { return i == 0 ? a.x : i == 1 ? a.y : a.z; }

// A world matrix (row vectors, translation last) whose y axis runs along `forward`, with z as
// near to world up as it can be.
inline Matrix4x4 looking(V3 position, V3 forward) {
  const V3 y = normalize(forward);
  const V3 up = std::fabs(y.z) > 0.99f ? V3{0, 1, 0} : V3{0, 0, 1};
  const V3 x = normalize(cross(y, up));
  const V3 z = cross(x, y);
  return Matrix4x4{{x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, position.x, position.y, position.z, 1}};
}
inline V3 row(const Matrix4x4& m, u32 r) { return {m.v[4 * r], m.v[4 * r + 1], m.v[4 * r + 2]}; }

// An axis-aligned box of the scene and the albedo its faces are filled with.
struct Box {
  V3 low, high;
  V3 tint;
};

// The scene's surfaces: a floor whose top lies at z = 0 and two boxes standing on it.
inline const Box BOXES[] = {
    {{-12, -12, -1}, {12, 12, 0}, {0.8f, 0.8f, 0.8f}},
    {{-2.25f, -0.75f, 0}, {-0.75f, 0.75f, 1.5f}, {0.8f, 0.3f, 0.2f}},
    {{1, 0.5f, 0}, {3, 2.5f, 2}, {0.2f, 0.5f, 0.8f}},
};

struct SceneLight {
  u32 type;  // 0 omni, 1 spot
  V3 position;
  V3 direction;  // a spot light's axis
  V3 color;
  f32 falloff_end;
  f32 spot_angle_end;  // radians, the whole cone
  bool shadows;
};

// Where a ray from the eye first meets the scene.
struct Hit {
  bool found = false;
  f32 t = 0;
  V3 position, normal, tint;
};

// The nearest box the ray enters (slabs); the normal is that of the face it enters through.
inline Hit trace(V3 origin, V3 direction, f32 limit = 1e30f) {
  Hit best;
  for (const Box& b : BOXES) {
    f32 near = -1e30f, far = 1e30f;
    u32 axis = 0;
    f32 sign = 0;
    bool miss = false;
    for (u32 i = 0; i < 3; ++i) {
      const f32 o = component(origin, i), d = component(direction, i);
      const f32 lo = component(b.low, i), hi = component(b.high, i);
      if (std::fabs(d) < 1e-9f) {
        if (o < lo || o > hi)
          miss = true;
        continue;
      }
      f32 t0 = (lo - o) / d, t1 = (hi - o) / d;
      f32 s = -1;
      if (t0 > t1) {
        std::swap(t0, t1);
        s = 1;
      }
      if (t0 > near) {
        near = t0;
        axis = i;
        sign = s;
      }
      far = std::min(far, t1);
    }
    if (miss || near > far || near <= 1e-4f || near >= limit || (best.found && near >= best.t))
      continue;
    best.found = true;
    best.t = near;
    best.position = origin + direction * near;
    best.normal = V3{axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0};
    best.tint = b.tint;
  }
  return best;
}

inline f32 quantized(f32 v) { return std::round(saturate(v) * 255.f) / 255.f; }

// What one light adds to a surface, as the sample's light shaders compute it: albedo times colour
// times Lambert's cosine times a linear fall to nothing at the falloff end; a spot light's cone
// fades over the outer quarter of 1 - cos; a shadow-casting light is blocked by any box between.
// `shadowed` and `outside` tell why a surface got nothing.
inline V3 light_surface(const SceneLight& light, const Hit& hit, bool* shadowed = nullptr, bool* outside = nullptr) {
  const V3 to_light = light.position - hit.position;
  const f32 d = length(to_light);
  const V3 l = to_light * (1.f / std::max(d, 1e-4f));
  f32 factor = saturate(dot(hit.normal, l)) * saturate(1 - d / light.falloff_end);
  if (light.type == 1) {
    const f32 end = 1 - std::cos(light.spot_angle_end / 2);
    const f32 off_axis = 1 - dot(l * -1.f, normalize(light.direction));
    const f32 cone = saturate(4 * (1 - off_axis / end));
    if (outside)
      *outside = cone == 0.f;
    factor *= cone;
  }
  if (light.shadows) {
    const V3 from = hit.position + hit.normal * 0.05f;
    const V3 path = light.position - from;
    const bool blocked = trace(from, normalize(path), length(path)).found;
    if (shadowed)
      *shadowed = blocked;
    if (blocked)
      factor = 0;
  }
  const V3 albedo{quantized(hit.tint.x), quantized(hit.tint.y), quantized(hit.tint.z)};
  return V3{albedo.x * light.color.x, albedo.y * light.color.y, albedo.z * light.color.z} * factor;
}

// The sample's light proxies, as its lighting generator names them.
inline constexpr const char* PROXIES = "core/light_proxies";

// The device and a window of the given size (GlGenerators), the shader manager with the sample's
// library, the sample configuration's global resources, layer configurations and generators made
// as the render interface makes them, the light proxies online in a resource manager, and a box
// mesh (position, normal, uv) for each of BOXES. The allocator must get everything back once the
// object is gone.
class LitScene {
public:
  LitScene(Allocator& a, u32 width, u32 height) : a(a), width(width), height(height), gl(a, width, height), white(a) {}
  ~LitScene() noexcept(false) {
    if (gl.shaders) {
      gl.execute([&](RenderResourceContext& c) {
        for (MeshGeometry& g : boxes)
          g.release_render_resources(c);
        c.release(white.header());
      });
    }
    // The generators hold the proxies: they go first.
    if (gl.generators)
      gl.execute([&](RenderResourceContext& c) { gl.generators->release(c, resources); });
    a.make_delete(gl.generators);
    gl.generators = nullptr;
    if (resources && proxies)
      gl.execute([&](RenderResourceContext& c) { light_proxies::take(*resources, PROXIES, a, c); });
    a.make_delete(resources);
    a.make_delete(loader);
    boxes.clear();
    white._data.set_capacity(0);
    a.make_delete(layer_manager);
    for (auto& [name, t] : viewport_templates)
      t->unload();
    viewport_templates.clear();
  }
  LitScene(const LitScene&) = delete;
  LitScene& operator=(const LitScene&) = delete;

  // `library_bytes` is the sample's compiled shader library. False when the device could not be
  // made (reported).
  bool start(const std::string& library_bytes) {
    if (!gl.open())
      return false;
    config.bytes = sample_config();
    const ConstConfigValue root(config.bytes);
    render_globals::set_render_settings(root["render_settings"]);
    render_globals::set_render_caps(root["win_caps"]);
    texture_channels::load(root["texture_channels"]);
    layer_manager = a.make_new<LayerManager>(a);
    layer_manager->load(root["layer_configs"]);
    gl.library = a.make_new<ShaderLibrary>(a);
    InputArchive archive(
        SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(library_bytes.data(), u32(library_bytes.size())), a), a);
    serialize(archive, *gl.library, "core/shaders/default");
    for (u32 i = 0; i < gl.library->_shaders.size(); ++i)
      gl.library->_shaders[i].programs = &gl.library->_programs[i];
    ShaderLibraryLoader::compute_pass_keys(*gl.library, *layer_manager);

    loader = a.make_new<ResourceLoader>(registry, nullptr, a);
    resources = a.make_new<ResourceManager>(*loader, a);
    resources->register_type(unit_resource::TYPE, unit_resource::callbacks(nullptr));
    gl.execute([&](RenderResourceContext& c) { proxies = light_proxies::put(*resources, PROXIES, a, c); });
    white.image = {texture_format::R8G8B8A8, IMAGE_2D, 1, 1, 1, 1};
    white._data.push_back(white_texel);
    gl.execute([&](RenderResourceContext& c) { c.alloc(white.header()); });
    gl.add_library();
    gl.load(root["global_resources"], root["resource_generators"], resources);
    for (const Box& b : BOXES)
      add_box(b);
    return true;
  }

  // The camera at `eye` looking at `target`, its matrices as the render thread computes them, for
  // the rays the CPU traces.
  void place_camera(V3 eye, V3 target) {
    RenderCamera camera(0.1f, 100.f, PI / 3, 0.f);
    camera.world = looking(eye, target - eye);
    camera.update_projection(f32(width), f32(height), -1.f);
    view_camera.world = camera.world;
    view_camera.view = camera.view;
    view_camera.projection = camera.projection;
    view_camera.near_range = 0.1f;
    view_camera.far_range = 100.f;
  }
  V3 eye() const { return row(view_camera.world, 3); }
  // The ray from the eye through a pixel's centre.
  V3 pixel_ray(f32 px, f32 py) const {
    const f32 nx = (px + 0.5f) / f32(width) * 2 - 1, ny = 1 - (py + 0.5f) / f32(height) * 2;
    const f32 vx = nx / view_camera.projection.v[0], vz = ny / view_camera.projection.v[2 * 4 + 1];
    const Matrix4x4& w = view_camera.world;
    return normalize(row(w, 0) * vx + row(w, 1) + row(w, 2) * vz);
  }

  // The configuration's viewport template of that name, loaded on first use.
  const ViewportTemplate& viewport_template(const char* name) {
    for (auto& [n, t] : viewport_templates)
      if (n == name)
        return *t;
    auto& t = viewport_templates.emplace_back(name, std::make_unique<ViewportTemplate>(a)).second;
    t->load(ConstConfigValue(config.bytes)["viewports"][name]);
    return *t;
  }

  gpu::Image read(const char* name, gpu::Image::Kind kind = gpu::Image::RGBA8) {
    gpu::Image image(a, kind);
    gl.device->immediate_context()->read_back(gl.entry(name)._texture->resource(), 0, image);
    return image;
  }

  Allocator& a;
  const u32 width, height;

private:
  // The configuration outlives the generators, which keep views into it.
  struct Blob {
    Allocator& a;
    void* bytes = nullptr;
    ~Blob() {
      if (bytes)
        a.deallocate(bytes);
    }
  } config{a};

public:
  GlGenerators gl;
  LayerManager* layer_manager = nullptr;
  ThreadRegistry registry{with_thread_allocator("lit scene")};
  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  UnitResource* proxies = nullptr;
  ViewCamera view_camera;
  TextureImage white;
  std::deque<MeshGeometry> boxes;

private:
  // The registry's records come from the thread allocator, made on first need.
  static const char* with_thread_allocator(const char* name) {
    if (!thread_allocator())
      create_thread_allocator();
    return name;
  }

  // The sample's render configuration as the config compiler stores it.
  void* sample_config() {
    const std::filesystem::path path = std::filesystem::path(SAMPLE_SOURCE_DIR) / "core/renderer.config";
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string s = text.str();
    DynamicConfigValue root(a);
    parse_simplified_json(s.data(), s.data() + s.size(), root);
    u32 size;
    return make_const_config(root, size, a);
  }

  // A box of 24 vertices (position, normal, uv) and 36 indices, every face a front face seen from
  // outside.
  void add_box(const Box& b) {
    struct Vertex {
      f32 position[3], normal[3], uv[2];
    };
    std::vector<Vertex> vertices;
    std::vector<u16> indices;
    const V3 centre = (b.low + b.high) * 0.5f, half = (b.high - b.low) * 0.5f;
    for (u32 axis = 0; axis < 3; ++axis)
      for (f32 sign : {-1.f, 1.f}) {
        const V3 n{axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0};
        // u x v = n, so (-u -v), (+u -v), (+u +v), (-u +v) turn counter-clockwise seen from outside.
        const V3 u = axis == 0 ? V3{0, sign, 0} : axis == 1 ? V3{0, 0, sign} : V3{sign, 0, 0};
        const V3 v = cross(n, u);
        const u16 first = u16(vertices.size());
        for (auto [su, sv] : {std::pair{-1.f, -1.f}, {1.f, -1.f}, {1.f, 1.f}, {-1.f, 1.f}}) {
          const V3 offset = n + u * su + v * sv;
          const V3 p{centre.x + offset.x * half.x, centre.y + offset.y * half.y, centre.z + offset.z * half.z};
          vertices.push_back({{p.x, p.y, p.z}, {n.x, n.y, n.z}, {0.5f, 0.5f}});
        }
        // Stored clockwise: a front face is clockwise on screen.
        for (u16 i : {0, 2, 1, 0, 3, 2})
          indices.push_back(u16(first + i));
      }
    MeshGeometry& g = boxes.emplace_back(a);
    g.vertex_data.resize(u32(vertices.size() * sizeof(Vertex)));
    memcpy(g.vertex_data.data(), vertices.data(), g.vertex_data.size());
    g.index_data.resize(u32(indices.size() * sizeof(u16)));
    memcpy(g.index_data.data(), indices.data(), g.index_data.size());
    g.vertex_stream.buffer_kind = g.index_stream.buffer_kind = 1;
    g.vertex_stream.count = u32(vertices.size());
    g.vertex_stream.stride = sizeof(Vertex);
    g.index_stream.count = u32(indices.size());
    g.declaration.elements[0] = {0, 2, 0, 0, 0, {}};  // POSITION, three floats
    g.declaration.elements[1] = {1, 2, 0, 0, 0, {}};  // NORMAL, three floats
    g.declaration.elements[2] = {4, 1, 0, 0, 0, {}};  // TEXCOORD0, two floats
    g.declaration.element_count = 3;
    g.batches.push_back(MeshGeometryBatch{IdString32(), 0, u32(indices.size() / 3)});
    gl.execute([&](RenderResourceContext& c) { g.create_render_resources(c); });
  }

public:
  void clear_targets() {
    const f32 zero[4] = {0, 0, 0, 0};
    gpu::DeviceContext& c = *gl.device->immediate_context();
    for (const char* name : {"gbuffer0", "gbuffer1", "gbuffer2", "light_accumulation", "back_buffer"})
      c.clear_render_target_view(gl.entry(name)._render_target_views[0].get(), zero);
    c.clear_depth_stencil_view(gl.entry("depth_stencil_buffer")._depth_stencil_views[0].get(),
                               gpu::CLEAR_DEPTH | gpu::CLEAR_STENCIL, 1.f, 0);
  }

  u8 white_texel[4] = {255, 255, 255, 255};  // the device may reorder the channels in place
  std::vector<std::pair<std::string, std::unique_ptr<ViewportTemplate>>> viewport_templates;
};

// The scene as render-side objects fed by state records, as a game world feeds its render world:
// a scene graph holding the boxes, one mesh for each box (drawn and casting shadows) with a
// material of the "mesh" shader, its tint and the white texture, and per frame a camera and
// lights on a scene graph of their own. `frame` renders through the render world, with the
// lighting the layer configuration's generators do.
class LitWorld {
public:
  explicit LitWorld(LitScene& scene)
      : scene(scene),
        a(scene.a),
        pool(*a.make_new<ThreadPool>(0, scene.registry, *scene.gl.profiler)),
        jobs(*a.make_new<JobManager>(pool)),
        world(*a.make_new<RenderWorld>(a, scene.gl.shaders, &jobs)),
        reflection(*a.make_new<StateReflection>(a, world.acquire_state_stream())),
        box_graph(a) {
    pool.add_thread(u32(current_thread_id()));
    for (u32 i = 0; i < scene.boxes.size(); ++i)
      box_graph.world.push_back(binder_math::identity());
    reflection.create<RenderSceneGraph>(box_graph.state, world.allocator(), box_graph.node_count(),
                                        box_graph.world.data());
    for (u32 i = 0; i < scene.boxes.size(); ++i) {
      const Box& b = BOXES[i];
      MaterialResource& resource = *materials.emplace_back(std::make_unique<MaterialResource>(a));
      resource.materials.reserve(1);
      resource.materials.insert(IdString32(), MaterialSlot(a));
      resource.materials.sort();
      MaterialSlot& slot = resource.materials.begin()->value;
      slot.data.shader = IdString32("mesh");
      slot.material.bring_in(slot.data, *scene.resources);
      slot.material.set_texture(0, &scene.white);  // "diffuse_map"
      MeshObject templ(a);
      templ.geometry = &scene.boxes[i];
      templ.scene_graph = box_graph.state.handle;
      templ.node = i32(i);
      templ.visibility = MeshObject::VIEW | MeshObject::SHADOWS;
      const V3 far{std::max(std::fabs(b.low.x), std::fabs(b.high.x)), std::max(std::fabs(b.low.y), std::fabs(b.high.y)),
                   std::max(std::fabs(b.low.z), std::fabs(b.high.z))};
      templ.radius = length(far);
      MeshObject& mesh = *meshes.emplace_back(std::make_unique<MeshObject>(a, templ, &resource));
      // Values reach the render twin as messages, once it exists.
      for (Material& m : mesh.materials) {
        reflection.create<RenderMaterial>(m.state, world.allocator(), m, *scene.gl.shaders);
        m.set_vector3(IdString32("tint"), b.tint.x, b.tint.y, b.tint.z);
      }
      reflection.create<RenderMeshObject>(mesh.state, world.allocator(), mesh);
    }
    apply();
  }
  ~LitWorld() noexcept(false) {
    clear_meshes();
    clear_view();
    for (auto& m : meshes) {
      reflection.destroy(m->state);
      for (Material& material : m->materials)
        reflection.destroy(material.state);
    }
    reflection.destroy(box_graph.state);
    apply();
    world.release_state_stream(reflection.current_set());
    a.make_delete(&reflection);
    a.make_delete(&world);
    meshes.clear();
    materials.clear();
    box_graph.world.set_capacity(0);
    a.make_delete(&jobs);
    a.make_delete(&pool);
  }
  LitWorld(const LitWorld&) = delete;
  LitWorld& operator=(const LitWorld&) = delete;

  // One frame of the world seen from `eye` towards `target` with these lights, through the
  // configuration's viewport of that name (its layer configuration), or without a viewport through
  // "default". The GPU may still be working when it returns.
  void frame(V3 eye, V3 target, const std::vector<SceneLight>& lights, const char* viewport = nullptr) {
    view(eye, target, lights, viewport);
    render();
  }

  // The camera, lights and viewport of the frames to come, in place of the last ones.
  void view(V3 eye, V3 target, const std::vector<SceneLight>& lights, const char* viewport = nullptr) {
    clear_view();
    scene.place_camera(eye, target);
    std::vector<Matrix4x4> nodes{looking(eye, target - eye)};
    for (const SceneLight& l : lights)
      nodes.push_back(looking(l.position, l.type == 1 ? l.direction : V3{0, 1, 0}));
    view_graph = std::make_unique<SceneGraph>(a);
    for (const Matrix4x4& m : nodes)
      view_graph->world.push_back(m);
    reflection.create<RenderSceneGraph>(view_graph->state, world.allocator(), view_graph->node_count(),
                                        view_graph->world.data());
    camera = std::make_unique<Camera>();
    camera->node = 0;
    camera->scene_graph = view_graph->state.handle;
    camera->values = CameraValues{0.1f, 100.f, PI / 3, 0.f};
    reflection.create<RenderCamera>(camera->state, *camera);
    for (u32 i = 0; i < lights.size(); ++i) {
      Light& light = scene_lights.emplace_back();
      light.node = i32(i + 1);
      light.scene_graph = view_graph->state.handle;
      const SceneLight& l = lights[i];
      light.values.color = {l.color.x, l.color.y, l.color.z};
      light.values.falloff_end = l.falloff_end;
      light.values.spot_angle_end = l.spot_angle_end;
      light.values.flags = l.shadows ? 1u : 0u;
      light.values.type = l.type;
      reflection.create<RenderLight>(light.state, light);
    }
    if (viewport) {
      viewport_state = std::make_unique<RenderStateObject>();
      reflection.create<RenderViewport>(*viewport_state, world.allocator(), scene.viewport_template(viewport), nullptr,
                                        -1.f);
    }
    apply();
  }

  // One frame of the current view, the targets cleared first.
  void render() {
    scene.clear_targets();
    RenderWorld::RenderParameters p;
    p.device = scene.gl.device;
    p.camera = camera->state.handle;
    if (viewport_state)
      p.viewport = viewport_state->handle;
    p.global_resources = scene.gl.set;
    p.layers = scene.layer_manager;
    p.resource_generator = scene.gl.generators;
    p.shaders = scene.gl.shaders;
    world.render(p);
  }

  RenderWorld& render_world() { return world; }
  StateReflection& state_reflection() { return reflection; }
  JobManager& job_manager() { return jobs; }

  // Hands the current set to the render world, as a frame does.
  void apply() {
    StateStreamSet* set = reflection.exchange_set(world.acquire_state_stream());
    scene.gl.execute([&](RenderResourceContext& c) { world.update_state(*set, c); });
    world.release_state_stream(set);
  }

  // A mesh (its render resources made) on node `node` of a scene graph of its own holding `nodes`
  // (world matrices), drawn and casting shadows, skinned when `skin` is given. Each name of
  // `batch_materials` gets a material of the shader template `shader`, white tinted 0.8. The
  // bounding sphere of `radius` lies around the node. clear_meshes takes every such mesh away.
  void add_mesh(const MeshGeometry& g, const SkinData* skin, const std::vector<Matrix4x4>& nodes, u32 node,
                const char* shader, const std::vector<const char*>& batch_materials, f32 radius) {
    SceneGraph& graph = *extra_graphs.emplace_back(std::make_unique<SceneGraph>(a));
    for (const Matrix4x4& m : nodes)
      graph.world.push_back(m);
    reflection.create<RenderSceneGraph>(graph.state, world.allocator(), graph.node_count(), graph.world.data());
    MaterialResource& resource = *materials.emplace_back(std::make_unique<MaterialResource>(a));
    resource.materials.reserve(u32(batch_materials.size()));
    for (const char* name : batch_materials)
      resource.materials.insert(IdString32(name), MaterialSlot(a));
    resource.materials.sort();
    for (auto* slot = resource.materials.begin(); slot != resource.materials.end(); ++slot) {
      slot->value.data.shader = IdString32(shader);
      slot->value.material.bring_in(slot->value.data, *scene.resources);
      slot->value.material.set_texture(0, &scene.white);
    }
    MeshObject templ(a);
    templ.geometry = &g;
    templ.skin = skin;
    templ.scene_graph = graph.state.handle;
    templ.node = i32(node);
    templ.visibility = MeshObject::VIEW | MeshObject::SHADOWS;
    templ.radius = radius;
    MeshObject& mesh = *extra_meshes.emplace_back(std::make_unique<MeshObject>(a, templ, &resource));
    for (Material& m : mesh.materials) {
      reflection.create<RenderMaterial>(m.state, world.allocator(), m, *scene.gl.shaders);
      m.set_vector3(IdString32("tint"), 0.8f, 0.8f, 0.8f);
    }
    reflection.create<RenderMeshObject>(mesh.state, world.allocator(), mesh);
    apply();
  }
  void clear_meshes() {
    for (auto& m : extra_meshes) {
      reflection.destroy(m->state);
      for (Material& material : m->materials)
        reflection.destroy(material.state);
    }
    for (auto& g : extra_graphs)
      reflection.destroy(g->state);
    apply();
    extra_meshes.clear();
    extra_graphs.clear();
  }

private:
  void clear_view() {
    for (Light& l : scene_lights)
      reflection.destroy(l.state);
    if (camera)
      reflection.destroy(camera->state);
    if (view_graph)
      reflection.destroy(view_graph->state);
    if (viewport_state)
      reflection.destroy(*viewport_state);
    apply();
    scene_lights.clear();
    camera.reset();
    view_graph.reset();
    viewport_state.reset();
  }

  LitScene& scene;
  Allocator& a;
  ThreadPool& pool;
  JobManager& jobs;
  RenderWorld& world;
  StateReflection& reflection;
  SceneGraph box_graph;
  std::vector<std::unique_ptr<MaterialResource>> materials;
  std::vector<std::unique_ptr<MeshObject>> meshes;
  std::vector<std::unique_ptr<MeshObject>> extra_meshes;
  std::vector<std::unique_ptr<SceneGraph>> extra_graphs;
  std::unique_ptr<SceneGraph> view_graph;
  std::unique_ptr<Camera> camera;
  std::unique_ptr<RenderStateObject> viewport_state;
  std::deque<Light> scene_lights;
};

}  // namespace tundra::test::lit
