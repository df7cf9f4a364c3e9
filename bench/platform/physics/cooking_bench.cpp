// Cooking a 100,352-triangle mesh against copying its arrays; making its runtime shape from the
// cooked bytes against a quantized btBvhTriangleMeshShape built by hand from the same arrays; the
// hull of 10,000 points against btConvexHullComputer called by hand.
#include <benchmark/benchmark.h>

#include <btBulletCollisionCommon.h>
#include <LinearMath/btConvexHullComputer.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/error/error.h"
#include "foundation/memory/system_allocator.h"
#include "platform/physics/cooking.h"
#include "platform/physics/sdk.h"

namespace tundra {
namespace {

// The vertex grid has one more point per side than cells: 225 x 225 = 50,625 vertices, the largest
// index being 50,624.
constexpr u32 CELLS = 224;  // 2 x 224² = 100,352 triangles

struct Mesh {
  std::vector<f32> positions;
  std::vector<u32> indices;
};

// Built on the first call and shared afterwards. The benchmarks take it before their loops, so
// building it is never timed.
const Mesh& terrain() {
  static const Mesh mesh = [] {
    Mesh m;
    for (u32 y = 0; y <= CELLS; ++y)
      for (u32 x = 0; x <= CELLS; ++x)
        m.positions.insert(m.positions.end(), {f32(x), f32(y), std::sin(0.1f * f32(x)) * std::cos(0.13f * f32(y))});
    for (u32 y = 0; y < CELLS; ++y) {
      for (u32 x = 0; x < CELLS; ++x) {
        // Rows are CELLS + 1 vertices apart. Cell (0, 0) gives a = 0, b = 1, c = 225, d = 226, so
        // triangles 0, 225, 1 and 1, 225, 226. Both wind the same way, clockwise seen from +z.
        const u32 a = y * (CELLS + 1) + x, b = a + 1, c = a + CELLS + 1, d = c + 1;
        m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
      }
    }
    return m;
  }();
  return mesh;
}

// Only points into the mesh, which must outlive the result. Strides are in bytes, and the last
// number counts indices, not triangles: 301,056 for the terrain.
physics::CookingSource source_of(const Mesh& m) {
  return {m.positions.data(), 12, u32(m.positions.size() / 3), m.indices.data(), 4, u32(m.indices.size())};
}

class MallocAllocator : public physics::UserAllocator {
public:
  ~MallocAllocator() noexcept override = default;
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up; the
  // mask works only for a power of two. With an alignment of 16, 20 bytes would become 32.
  void* malloc(size_t size) override { return aligned_alloc(ALIGNMENT, (size + ALIGNMENT - 1) & ~size_t(ALIGNMENT - 1)); }
  void* realloc(void*, size_t) override { return nullptr; }
  // The :: matters: a plain free here would name this method and call itself without end.
  void free(void* p) override { ::free(p); }
};

class FatalOutput : public physics::UserOutputStream {
public:
  void report_error(i32, const char* message, const char*, i32) override { XERROR("%s", message); }
  i32 report_assert_violation(const char* message, const char*, i32) override {
    XERROR("%s", message);
    return 0;
  }
  void print(const char*) override {}
};

// Made once and never deleted, so no destructor at exit can pull it from under a vector still
// using it.
SystemAllocator& system_allocator() {
  static SystemAllocator* a = new SystemAllocator(nullptr);
  return *a;
}

void cook_mesh(benchmark::State& state) {
  const physics::CookingSource source = source_of(terrain());
  for (auto _ : state) {
    // A new vector each time round, so growing the output and freeing it are part of the measured
    // time.
    Vector<u8> out(system_allocator());
    const char* error = nullptr;
    if (!physics::cook_triangle_mesh(source, out, &error))
      state.SkipWithError(error);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(cook_mesh)->Unit(benchmark::kMillisecond);

void copy_mesh_arrays(benchmark::State& state) {
  const Mesh& m = terrain();
  for (auto _ : state) {
    // The time covers allocating, zero-filling and copying 607,500 bytes of positions and
    // 1,204,224 bytes of indices.
    std::vector<f32> positions(m.positions.size());
    std::vector<u32> indices(m.indices.size());
    memcpy(positions.data(), m.positions.data(), positions.size() * 4);
    memcpy(indices.data(), m.indices.data(), indices.size() * 4);
    benchmark::DoNotOptimize(positions.data());
    benchmark::DoNotOptimize(indices.data());
  }
}
BENCHMARK(copy_mesh_arrays)->Unit(benchmark::kMillisecond);

void mesh_from_cooked_bytes(benchmark::State& state) {
  Vector<u8> cooked(system_allocator());
  const char* error = nullptr;
  // Cooked once ahead of the loop, which then times only making and releasing the shape.
  physics::cook_triangle_mesh(source_of(terrain()), cooked, &error);
  MallocAllocator allocator;
  FatalOutput output;
  // Declared after the allocator and the output it is given, so it is destroyed before them.
  physics::Sdk sdk(allocator, output);
  for (auto _ : state) {
    physics::TriangleMesh* mesh = sdk.create_triangle_mesh(cooked.data(), cooked.size(), &error);
    benchmark::DoNotOptimize(mesh);
    sdk.release_triangle_mesh(mesh);
  }
}
BENCHMARK(mesh_from_cooked_bytes)->Unit(benchmark::kMillisecond);

void bvh_shape_by_hand(benchmark::State& state) {
  const Mesh& m = terrain();
  for (auto _ : state) {
    std::vector<f32> positions(m.positions);
    // Bullet takes int indices, hence the converting copy. The array below keeps pointers into
    // both vectors rather than copies, so they have to live as long as the shape.
    std::vector<i32> indices(m.indices.begin(), m.indices.end());
    btTriangleIndexVertexArray array(i32(indices.size() / 3), indices.data(), 12, i32(positions.size() / 3),
                                     positions.data(), 12);
    // true asks for quantized bounds; the constructor also builds the tree, which is the bulk of
    // the work compared.
    btBvhTriangleMeshShape shape(&array, true);
    benchmark::DoNotOptimize(&shape);
  }
}
BENCHMARK(bvh_shape_by_hand)->Unit(benchmark::kMillisecond);

const std::vector<f32>& cloud() {
  static const std::vector<f32> points = [] {
    std::vector<f32> p;
    // A fixed seed, so both hull benchmarks and every run of the program get the same points.
    std::mt19937 rng(10000);
    std::normal_distribution<f32> n(0.0f, 1.0f);
    for (u32 i = 0; i < 10000; ++i)
      p.insert(p.end(), {n(rng), n(rng), n(rng)});
    return p;
  }();
  return points;
}

void cook_hull(benchmark::State& state) {
  const std::vector<f32>& p = cloud();
  // The source has index fields too, so one triangle over the first three points fills them; the
  // vertex count still covers all 10,000 points.
  const u32 triangle[3] = {0, 1, 2};
  const physics::CookingSource source = {p.data(), 12, u32(p.size() / 3), triangle, 4, 3};
  for (auto _ : state) {
    Vector<u8> out(system_allocator());
    const char* error = nullptr;
    if (!physics::cook_convex_mesh(source, out, &error))
      state.SkipWithError(error);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(cook_hull)->Unit(benchmark::kMillisecond);

void hull_computer_by_hand(benchmark::State& state) {
  const std::vector<f32>& p = cloud();
  for (auto _ : state) {
    btConvexHullComputer hull;
    // The two zeros are the shrink distance and its clamp: the hull is not pulled inwards.
    benchmark::DoNotOptimize(hull.compute(p.data(), 12, i32(p.size() / 3), 0.0f, 0.0f));
  }
}
BENCHMARK(hull_computer_by_hand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
