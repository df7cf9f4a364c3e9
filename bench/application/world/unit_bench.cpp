// Units against what they cost at the least:
// - loading a compiled unit of 30 nodes and 10 meshes (200 triangles each) and unloading it,
//   against copying its bytes with memcpy;
// - resolving 10,000 unit references, against reading 10,000 raw pointers;
// - compiling a unit of one 20,000-triangle mesh (positions, normals and texture coordinates),
//   against importing its COLLADA scene alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application/world/unit_compiler.h"
#include "application/world/unit_reference.h"
#include "application/world/unit_resource.h"
#include "engine/collada/collada_document.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/shared_ptr.h"
#include "tests/support/compile_source.h"

namespace tundra {
namespace {

// A grid of `quads` x `quads` squares in the xy plane, two triangles each, with a normal and
// texture coordinates per corner.
std::string grid_geometry(const std::string& id, u32 quads) {
  // Neighbouring squares share their corners, so the count is (quads + 1) squared: 100 squares a
  // side give 101 x 101 = 10,201 corners for 20,000 triangles.
  const u32 side = quads + 1, corners = side * side;
  std::string positions, normals, uvs, indices;
  for (u32 y = 0; y < side; ++y)
    for (u32 x = 0; x < side; ++x) {
      positions += std::to_string(x) + " " + std::to_string(y) + " 0 ";
      normals += "0 0 1 ";
      // Texture coordinates run from 0 to 1 across the whole grid whatever its size. This division
      // is why quads must be at least 1.
      uvs += std::to_string(f32(x) / quads) + " " + std::to_string(f32(y) / quads) + " ";
    }
  for (u32 y = 0; y < quads; ++y)
    for (u32 x = 0; x < quads; ++x) {
      // a is the square's corner nearest the origin, b the next along x, c the one above a in y
      // and d the one opposite. With quads = 10, side is 11, so the square at x = 2, y = 1 has a =
      // 13, b = 14, c = 24, d = 25 and gives triangles 13 14 25 and 13 25 24. Both wind
      // counterclockwise seen from +z, which agrees with the normal 0 0 1.
      const u32 a = y * side + x, b = a + 1, c = a + side, d = c + 1;
      for (const u32 i : {a, b, d, a, d, c})
        indices += std::to_string(i) + " ";
    }
  // The array's count is in floats and the accessor's in corners: for 121 corners, positions
  // declare 363 floats and texture coordinates 242, both with an accessor count of 121.
  const auto source = [&](const char* kind, const std::string& values, u32 stride, const char* params) {
    return "<source id='" + id + "-" + kind + "'><float_array id='" + id + "-" + kind + "-a' count='" +
           std::to_string(corners * stride) + "'>" + values + "</float_array><technique_common><accessor source='#" +
           id + "-" + kind + "-a' count='" + std::to_string(corners) + "' stride='" + std::to_string(stride) + "'>" +
           params + "</accessor></technique_common></source>";
  };
  const char* xyz = "<param name='X' type='float'/><param name='Y' type='float'/><param name='Z' type='float'/>";
  // All three inputs have offset 0, so a single index picks the position, normal and texture
  // coordinate of a corner, and the index list holds six numbers per square.
  return "<geometry id='" + id + "' name='" + id + "'><mesh>" + source("p", positions, 3, xyz) +
         source("n", normals, 3, xyz) +
         source("t", uvs, 2, "<param name='S' type='float'/><param name='T' type='float'/>") + "<vertices id='" + id +
         "-v'><input semantic='POSITION' source='#" + id + "-p'/></vertices><triangles material='stone' count='" +
         std::to_string(quads * quads * 2) + "'><input semantic='VERTEX' source='#" + id +
         "-v' offset='0'/><input semantic='NORMAL' source='#" + id + "-n' offset='0'/><input semantic='TEXCOORD' "
         "source='#" + id + "-t' offset='0' set='0'/><p>" + indices + "</p></triangles></mesh></geometry>";
}

// `meshes` grids of `quads` squares, each on its own node, in a tree of `nodes` nodes whose
// first root has the identity's axes.
std::string scene(u32 nodes, u32 meshes, u32 quads) {
  std::string geometries, tree;
  for (u32 i = 0; i < meshes; ++i)
    geometries += grid_geometry("g" + std::to_string(i), quads);
  // Node i hangs under node (i - 1) / 3; the first `meshes` nodes carry a mesh.
  std::vector<std::string> inside(nodes);
  // Counting down means every child, whose index is higher than its parent's, has already put its
  // finished text into inside[parent] when the parent is written.
  for (u32 i = nodes; i-- > 0;) {
    // The matrix is written row by row, so the fourth number moves node i by i units along its
    // parent's x axis and leaves the axes unrotated.
    std::string n = "<node id='n" + std::to_string(i) + "' name='n" + std::to_string(i) +
                    "'><matrix>1 0 0 " + std::to_string(i) + " 0 1 0 0 0 0 1 0 0 0 0 1</matrix>";
    if (i < meshes)
      n += "<instance_geometry url='#g" + std::to_string(i) + "'/>";
    n += inside[i] + "</node>";
    // Nodes 1 to 3 go under node 0, nodes 4 to 6 under node 1. As the loop runs backwards, putting
    // each node in front of its later siblings leaves them in ascending order.
    if (i == 0)
      tree = n;
    else
      inside[(i - 1) / 3] = n + inside[(i - 1) / 3];
  }
  return "<?xml version='1.0'?><COLLADA version='1.4.1'><asset/><library_geometries>" + geometries +
         "</library_geometries><library_visual_scenes><visual_scene>" + tree +
         "</visual_scene></library_visual_scenes></COLLADA>";
}

// A source directory holding units/u.unit (empty: every renderable stays) and its scene.
struct UnitSource {
  explicit UnitSource(const std::string& dae) {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tundra-bench-unit-XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root / "units");
    std::filesystem::create_directories(root / "data");
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete on disk before compile() can run.
    std::ofstream(root / "units/u.unit") << "";
    std::ofstream(root / "units/u.dae", std::ios::binary) << dae;
    // Kept in memory so that the import benchmark can parse the same scene without reading the
    // file.
    text = dae;
  }
  ~UnitSource() { std::filesystem::remove_all(root); }

  // One compile of the unit; the bytes it wrote.
  std::string compile() const {
    Allocator& a = *default_allocator();
    // Joining with an empty path adds a trailing separator to the source directory; the data
    // directory is passed without one.
    DataCompiler compiler((root / "").c_str(), (root / "data").c_str(), "", "win32", a);
    return test::compile_source(compiler, "units/u.unit", unit_resource::compile);
  }

  std::filesystem::path root;
  std::string text;
};

// Building the buffer, the archive and the hashed name is part of each load and so is timed with
// it. The caller must hand the result to unit_resource::unload with the same allocator.
UnitResource* load(const std::string& bytes, Allocator& a) {
  InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), a), a);
  const IdString64 name("units/u");
  return static_cast<UnitResource*>(unit_resource::load(nullptr, &name, in, a, nullptr));
}

const std::string& small_unit() {
  // Compiled once, on first use, and shared by the load and memcpy benchmarks so that both handle
  // the same bytes. The temporary source lives until compile() has returned, then removes its
  // directory.
  static const std::string bytes = UnitSource(scene(30, 10, 10)).compile();
  return bytes;
}

void unit_load_30_nodes_10_meshes(benchmark::State& state) {
  // Fetched before the loop, so the compile on first use is not timed.
  const std::string& bytes = small_unit();
  Allocator& a = *default_allocator();
  for (auto _ : state) {
    UnitResource* r = load(bytes, a);
    benchmark::DoNotOptimize(r);
    unit_resource::unload(nullptr, r, a, nullptr);
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(bytes.size()));
  state.counters["bytes"] = f64(bytes.size());
}
BENCHMARK(unit_load_30_nodes_10_meshes)->Unit(benchmark::kMicrosecond);

void memcpy_of_the_unit_bytes(benchmark::State& state) {
  const std::string& bytes = small_unit();
  // Allocated once outside the loop, so only the copy is measured.
  std::vector<char> to(bytes.size());
  for (auto _ : state) {
    memcpy(to.data(), bytes.data(), bytes.size());
    // Exposing the destination and then clobbering memory makes the compiler assume the copied
    // bytes are read; otherwise it could drop the memcpy.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(bytes.size()));
}
BENCHMARK(memcpy_of_the_unit_bytes)->Unit(benchmark::kMicrosecond);

constexpr u32 REFERENCES = 10000;

// Stand-ins for units: the table only keeps their addresses.
struct Units {
  // The pointers are addresses of elements of storage, so storage must keep its size from here on.
  // Each u64 gives one distinct address.
  Units() : storage(REFERENCES), pointers(REFERENCES), references(REFERENCES) {
    for (u32 i = 0; i < REFERENCES; ++i) {
      pointers[i] = reinterpret_cast<Unit*>(&storage[i]);
      references[i] = UnitReference::add(pointers[i]);
    }
  }
  // Gives every reference back before the vectors go, as each benchmark run builds its own 10,000.
  ~Units() {
    for (const UnitReference r : references)
      UnitReference::remove(r);
  }
  std::vector<u64> storage;
  std::vector<Unit*> pointers;
  std::vector<UnitReference> references;
};

void resolve_10000_references(benchmark::State& state) {
  Units units;
  for (auto _ : state) {
    for (const UnitReference r : units.references)
      benchmark::DoNotOptimize(UnitReference::resolve(r));
  }
  state.SetItemsProcessed(i64(state.iterations()) * REFERENCES);
}
BENCHMARK(resolve_10000_references)->Unit(benchmark::kMicrosecond);

void read_10000_raw_pointers(benchmark::State& state) {
  Units units;
  for (auto _ : state) {
    for (Unit* const& p : units.pointers)
      benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(i64(state.iterations()) * REFERENCES);
}
BENCHMARK(read_10000_raw_pointers)->Unit(benchmark::kMicrosecond);

const UnitSource& large_unit() {
  // Static, so the source directory outlives all compiles and is removed at program exit.
  static const UnitSource source(scene(1, 1, 100));  // 100 x 100 squares: 20,000 triangles
  return source;
}

void compile_20000_triangle_unit(benchmark::State& state) {
  const UnitSource& source = large_unit();
  // Every iteration sets up its own DataCompiler in compile(), so that cost is included.
  for (auto _ : state)
    benchmark::DoNotOptimize(source.compile());
}
BENCHMARK(compile_20000_triangle_unit)->Unit(benchmark::kMillisecond);

void collada_import_of_the_20000_triangles(benchmark::State& state) {
  const UnitSource& source = large_unit();
  Allocator& a = *default_allocator();
  for (auto _ : state) {
    // The document is built and deleted within each iteration, so the time covers freeing it as
    // well as parsing.
    ColladaDocument* d = a.make_new<ColladaDocument>(source.text.c_str(), u32(source.text.size()), "units/u.dae", a);
    benchmark::DoNotOptimize(d);
    a.make_delete(d);
  }
}
BENCHMARK(collada_import_of_the_20000_triangles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
