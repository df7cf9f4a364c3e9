#include "tests/support/light_proxies.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/renderer/render_resource_context.h"
#include "foundation/resource/resource_manager.h"

namespace tundra::test::light_proxies {

namespace {

constexpr u32 SEGMENTS = 16;  // around each axis
constexpr u32 RINGS = 8;      // of the sphere, pole to pole
constexpr f32 PI = 3.14159265358979f;

struct Builder {
  std::vector<f32> positions;
  std::vector<u16> indices;

  u16 vertex(f32 x, f32 y, f32 z) {
    positions.insert(positions.end(), {x, y, z});
    return u16(positions.size() / 3 - 1);
  }
  // a, b, c counter-clockwise seen from outside; stored the other way round, since a front face
  // is clockwise on screen.
  void triangle(u16 a, u16 b, u16 c) { indices.insert(indices.end(), {a, c, b}); }

  void fill(MeshGeometry& g) const {
    g.vertex_data.resize(u32(positions.size() * sizeof(f32)));
    memcpy(g.vertex_data.data(), positions.data(), g.vertex_data.size());
    g.index_data.resize(u32(indices.size() * sizeof(u16)));
    memcpy(g.index_data.data(), indices.data(), g.index_data.size());
    g.vertex_stream.buffer_kind = g.index_stream.buffer_kind = 1;
    g.vertex_stream.count = u32(positions.size() / 3);
    g.vertex_stream.stride = 3 * sizeof(f32);
    g.index_stream.count = u32(indices.size());
    g.index_stream.stride = 0;  // 16-bit indices
    g.declaration.elements[0].semantic = 0;  // POSITION
    g.declaration.elements[0].format = 2;    // three floats
    g.declaration.element_count = 1;
    g.batches.push_back(MeshGeometryBatch{IdString32(), 0, u32(indices.size() / 3)});
  }
};

// A sphere of rings and segments, its vertices pushed out until the nearest face plane is at the
// radius.
void sphere(MeshGeometry& g) {
  Builder b;
  const u16 top = b.vertex(0.f, 1.f, 0.f);
  for (u32 r = 1; r < RINGS; ++r) {
    const f32 polar = PI * f32(r) / RINGS;
    for (u32 s = 0; s < SEGMENTS; ++s) {
      const f32 azimuth = 2.f * PI * f32(s) / SEGMENTS;
      b.vertex(sinf(polar) * cosf(azimuth), cosf(polar), sinf(polar) * sinf(azimuth));
    }
  }
  const u16 bottom = b.vertex(0.f, -1.f, 0.f);
  auto ring = [](u32 r, u32 s) { return u16(1 + (r - 1) * SEGMENTS + s % SEGMENTS); };
  for (u32 s = 0; s < SEGMENTS; ++s) {
    // Azimuth grows from +x towards +z, which turns clockwise seen from +y.
    b.triangle(top, ring(1, s + 1), ring(1, s));
    for (u32 r = 1; r + 1 < RINGS; ++r) {
      b.triangle(ring(r, s), ring(r, s + 1), ring(r + 1, s + 1));
      b.triangle(ring(r, s), ring(r + 1, s + 1), ring(r + 1, s));
    }
    b.triangle(bottom, ring(RINGS - 1, s), ring(RINGS - 1, s + 1));
  }
  // The unit sphere's vertices lie on it, its faces inside; scale so the nearest plane touches.
  f32 nearest = 1.f;
  for (size_t t = 0; t < b.indices.size(); t += 3) {
    const f32* p[3];
    for (u32 k = 0; k < 3; ++k)
      p[k] = &b.positions[3 * b.indices[t + k]];
    const f32 u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const f32 v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const f32 n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const f32 distance = fabsf(n[0] * p[0][0] + n[1] * p[0][1] + n[2] * p[0][2]) /
                         sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    nearest = fminf(nearest, distance);
  }
  // A hair more, so rounding never leaves a face inside.
  const f32 scale = SPHERE_RADIUS / nearest * 1.0001f;
  for (f32& c : b.positions)
    c *= scale;
  b.fill(g);
}

// A pyramid over a polygon drawn around the base circle, which contains the cone.
void cone(MeshGeometry& g) {
  Builder b;
  const u16 apex = b.vertex(0.f, 0.f, 0.f);
  const f32 corner = CONE_RADIUS / cosf(PI / SEGMENTS) * 1.0001f;
  for (u32 s = 0; s < SEGMENTS; ++s) {
    const f32 azimuth = 2.f * PI * f32(s) / SEGMENTS;
    b.vertex(corner * cosf(azimuth), CONE_LENGTH, corner * sinf(azimuth));
  }
  const u16 centre = b.vertex(0.f, CONE_LENGTH, 0.f);
  auto ring = [](u32 s) { return u16(1 + s % SEGMENTS); };
  for (u32 s = 0; s < SEGMENTS; ++s) {
    b.triangle(apex, ring(s), ring(s + 1));
    b.triangle(centre, ring(s + 1), ring(s));
  }
  b.fill(g);
}

void create(UnitResource& unit, RenderResourceContext& context) {
  for (MeshGeometry* m : unit.meshes)
    m->create_render_resources(context);
}

void release(UnitResource& unit, RenderResourceContext& context) {
  for (MeshGeometry* m : unit.meshes)
    m->release_render_resources(context);
}

// A root node of that name placing a new mesh.
MeshGeometry& add_mesh(UnitResource& unit, Allocator& a, const char* name) {
  SceneGraph& g = unit.scene_graph;
  const Matrix4x4 identity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  g.local.push_back(identity);
  g.world.push_back(identity);
  g.parents.push_back(SceneGraph::ROOT);
  g.names.push_back(IdString32(name));
  MeshGeometry* mesh = unit.meshes.push_back(a.make_new<MeshGeometry>(a));
  MeshObject* renderable = unit.renderables.push_back(a.make_new<MeshObject>(a));
  renderable->name = IdString32(name);
  renderable->node = i32(g.node_count() - 1);
  renderable->geometry = mesh;
  return *mesh;
}

}  // namespace

UnitResource* make(Allocator& a) {
  auto* unit = a.make_new<UnitResource>(a);
  sphere(add_mesh(*unit, a, "omni"));
  cone(add_mesh(*unit, a, "spot"));
  return unit;
}

void* load(void*, const IdString64*, InputArchive&, Allocator& a, void* context) {
  UnitResource* unit = make(a);
  if (context)
    create(*unit, *static_cast<RenderResourceContext*>(context));
  return unit;
}

void unload(void*, void* resource, Allocator& a, void* context) {
  auto* unit = static_cast<UnitResource*>(resource);
  if (context)
    release(*unit, *static_cast<RenderResourceContext*>(context));
  a.make_delete(unit);
}

ResourceTypeCallbacks callbacks() {
  ResourceTypeCallbacks c;
  c.load = load;
  c.unload = unload;
  return c;
}

UnitResource* put(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context) {
  UnitResource* unit = make(a);
  create(*unit, context);
  manager.set(IdString64(unit_resource::TYPE), IdString64(name), a, unit);
  return unit;
}

void take(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context) {
  auto* unit = static_cast<UnitResource*>(manager.lookup(IdString64(unit_resource::TYPE), IdString64(name)));
  if (unit)
    release(*unit, context);  // a second release by the type's unload finds no handles left
  manager.unload(IdString64(unit_resource::TYPE), IdString64(name), a);
}

}  // namespace tundra::test::light_proxies
