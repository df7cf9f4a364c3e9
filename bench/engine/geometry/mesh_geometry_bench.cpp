// The mesh compile and the bone palette against peers, measured in one run. A generated COLLADA
// grid of 200,000 triangles (positions, normals and uvs indexed per corner, every position
// weighted to one to four of 64 joints) is compiled from the read document, against libassimp's
// aiProcess_JoinIdenticalVertices run on its own import of the same text (the import untimed) and
// against a std::unordered_map welding the same corner vertices. skin_matrices fills the palettes
// of 1,000 meshes of 64 joints, against glm computing the same products.
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine/collada/collada_document.h"
#include "engine/geometry/mesh_geometry.h"
#include "engine/geometry/skinning.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"

namespace tundra {
namespace {

constexpr u32 COLUMNS = 400, ROWS = 250;  // 2 x 400 x 250 = 200,000 triangles
// Grid points outnumber quads by one in each direction: 401 x 251 = 100,651. This is also the
// number of positions the skin must give weights for.
constexpr u32 POSITIONS = (COLUMNS + 1) * (ROWS + 1);
constexpr u32 JOINTS = 64, MESHES = 1000;

// %g keeps six significant digits, so both readers parse values already rounded in the text. The
// longest result, such as "-1.17549e-38" with its separator and terminator, fits the 32 bytes.
// Every twelfth value ends a line.
void append_floats(std::string& out, const std::vector<f32>& values) {
  char number[32];
  for (size_t i = 0; i < values.size(); ++i) {
    snprintf(number, sizeof number, i % 12 == 11 ? "%g\n" : "%g ", values[i]);
    out += number;
  }
}

const char* const XYZ = "<param name='X' type='float'/><param name='Y' type='float'/><param name='Z' type='float'/>";
const char* const ST = "<param name='S' type='float'/><param name='T' type='float'/>";
// A float4x4 is one param covering 16 floats, so a source using it has a stride of 16, while XYZ
// and ST have one param per float.
const char* const TRANSFORM = "<param name='TRANSFORM' type='float4x4'/>";

// The array's count is in floats and the accessor's in elements, so values.size() must be a
// multiple of stride. The positions, for example, give 301,953 floats and 301,953 / 3 = 100,651
// elements. The array's id is derived from the source's, and the accessor refers to it by that
// name.
void append_source(std::string& out, const char* id, u32 stride, const std::vector<f32>& values, const char* params) {
  out += std::string("<source id='") + id + "'><float_array id='" + id + "-array' count='" +
         std::to_string(values.size()) + "'>";
  append_floats(out, values);
  out += std::string("</float_array><technique_common><accessor source='#") + id + "-array' count='" +
         std::to_string(values.size() / stride) + "' stride='" + std::to_string(stride) + "'>" + params +
         "</accessor></technique_common></source>\n";
}

// A wavy grid: position, normal and uv k at grid point k; each quad two triangles whose corners
// name their grid points in all three streams, so welding leaves one vertex per grid point.
const std::string& grid_text() {
  // Built on the first call and shared by every later one. The callers reach it before their
  // timing loops, so generating the text is never measured.
  static const std::string text = [] {
    // The fixed seed makes repeated runs of the same build draw the same weights and joints, which
    // keeps their results comparable.
    std::mt19937 random(7);
    std::vector<f32> positions, normals, uvs;
    for (u32 r = 0; r <= ROWS; ++r)
      for (u32 c = 0; c <= COLUMNS; ++c) {
        // Height cycles through 0 to 1.0 in steps of 0.1: c = 1, r = 2 gives 13 % 11 = 2, so 0.2.
        // The uvs reach exactly 1 at the last column and row because both loops include their
        // upper bound.
        positions.insert(positions.end(), {f32(c), f32(r), f32((c * 7 + r * 3) % 11) * 0.1f});
        normals.insert(normals.end(), {0.f, f32((c + r) % 5) * 0.1f, 1.f});
        uvs.insert(uvs.end(), {f32(c) / COLUMNS, f32(r) / ROWS});
      }
    std::string out = "<?xml version='1.0' encoding='utf-8'?>\n<COLLADA version='1.4.1'><asset><unit meter='1'/>"
                      "<up_axis>Y_UP</up_axis></asset><library_geometries>\n<geometry id='grid' name='grid'><mesh>\n";
    append_source(out, "grid-positions", 3, positions, XYZ);
    append_source(out, "grid-normals", 3, normals, XYZ);
    append_source(out, "grid-map1", 2, uvs, ST);
    // The three offsets mean that each corner takes three consecutive numbers from the index list:
    // position, normal, uv.
    out += "<vertices id='grid-vertices'><input semantic='POSITION' source='#grid-positions'/></vertices>\n"
           "<triangles material='m' count='" + std::to_string(2 * COLUMNS * ROWS) +
           "'><input semantic='VERTEX' source='#grid-vertices' offset='0'/><input semantic='NORMAL' "
           "source='#grid-normals' offset='1'/><input semantic='TEXCOORD' source='#grid-map1' offset='2' set='1'/><p>";
    for (u32 r = 0; r < ROWS; ++r) {
      for (u32 c = 0; c < COLUMNS; ++c) {
        // a and b are neighbours in one row, d and e the points below them in the next. The first
        // quad has a = 0, b = 1, d = 401, e = 402, giving triangles 0 1 402 and 0 402 401, which
        // share the diagonal a-e.
        const u32 a = r * (COLUMNS + 1) + c, b = a + 1, d = a + COLUMNS + 1, e = d + 1;
        for (const u32 k : {a, b, e, a, e, d}) {
          const std::string n = std::to_string(k);
          out += n + " " + n + " " + n + " ";
        }
      }
      out += '\n';
    }
    out += "</p></triangles></mesh></geometry>\n</library_geometries>\n<library_controllers><controller id='skin'>"
           "<skin source='#grid'><bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>\n"
           "<source id='skin-joints'><Name_array id='skin-joints-array' count='" + std::to_string(JOINTS) + "'>";
    for (u32 j = 0; j < JOINTS; ++j)
      out += "j" + std::to_string(j) + " ";
    out += "</Name_array><technique_common><accessor source='#skin-joints-array' count='" + std::to_string(JOINTS) +
           "' stride='1'><param name='JOINT' type='name'/></accessor></technique_common></source>\n";
    std::vector<f32> binds;
    // COLLADA writes matrices for column vectors, so the translation -j stands at the end of the
    // first row. It undoes the x = j at which the scene below places joint j.
    for (u32 j = 0; j < JOINTS; ++j)
      binds.insert(binds.end(), {1, 0, 0, -f32(j), 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    append_source(out, "skin-bind", 16, binds, TRANSFORM);
    // Both ends of an integer distribution are included, hence JOINTS - 1. Joints are drawn
    // independently, so a position may name the same joint twice, and its weights are not scaled
    // to sum to one.
    std::uniform_int_distribution<u32> influences(1, 4), joint(0, JOINTS - 1);
    std::uniform_real_distribution<f32> weight(0.05f, 1.f);
    // The counts have to be drawn before anything is written, because the weight source and its
    // total come ahead of the vcount list. The same counts then drive vcount and v, which keeps
    // the three in step.
    std::vector<u32> counts(POSITIONS);
    std::vector<f32> weights;
    for (u32& n : counts) {
      n = influences(random);
      for (u32 k = 0; k < n; ++k)
        weights.push_back(weight(random));
    }
    out += "<source id='skin-weights'><float_array id='skin-weights-array' count='" + std::to_string(weights.size()) +
           "'>";
    append_floats(out, weights);
    out += "</float_array><technique_common><accessor source='#skin-weights-array' count='" +
           std::to_string(weights.size()) + "' stride='1'><param name='WEIGHT' type='float'/></accessor>"
           "</technique_common></source>\n<joints><input semantic='JOINT' source='#skin-joints'/><input "
           "semantic='INV_BIND_MATRIX' source='#skin-bind'/></joints>\n<vertex_weights count='" +
           std::to_string(POSITIONS) + "'><input semantic='JOINT' source='#skin-joints' offset='0'/><input "
           "semantic='WEIGHT' source='#skin-weights' offset='1'/><vcount>";
    for (u32 i = 0; i < POSITIONS; ++i)
      out += std::to_string(counts[i]) + (i % 40 == 39 ? "\n" : " ");
    out += "</vcount><v>";
    // w runs on across positions, so each influence refers to its own weight in the order they
    // were drawn. With counts 2 and 3, position 0 uses weights 0 and 1, and position 1 uses 2, 3
    // and 4.
    for (u32 i = 0, w = 0; i < POSITIONS; ++i) {
      for (u32 k = 0; k < counts[i]; ++k, ++w)
        out += std::to_string(joint(random)) + " " + std::to_string(w) + " ";
      out += '\n';
    }
    out += "</v></vertex_weights></skin></controller></library_controllers>\n<library_visual_scenes><visual_scene "
           "id='scene'>";
    // The sids repeat the names in the skin's joint array, which is how a joint name leads to its
    // node. The joints are siblings, so no joint's transform depends on another's.
    for (u32 j = 0; j < JOINTS; ++j)
      out += "<node id='j" + std::to_string(j) + "' name='j" + std::to_string(j) + "' sid='j" + std::to_string(j) +
             "' type='JOINT'><translate>" + std::to_string(j) + " 0 0</translate></node>";
    out += "<node id='body' name='body'><instance_controller url='#skin'><skeleton>#j0</skeleton>"
           "</instance_controller></node></visual_scene></library_visual_scenes>"
           "<scene><instance_visual_scene url='#scene'/></scene></COLLADA>\n";
    return out;
  }();
  return text;
}

// The grid read, once per benchmark (its pages go back before the allocators close).
struct GridDocument : ColladaDocument {
  // The text is a static that outlives each document, so the pointer passed here stays valid for
  // the document's whole life.
  GridDocument() : ColladaDocument(grid_text().c_str(), u32(grid_text().size()), "bench.dae", *page_allocator()) {}
};

void BM_MeshCompile_Tundra(benchmark::State& state) {
  const GridDocument d;
  // The compile below indexes the first geometry and the first skin, so a failed read must leave
  // before the loop starts.
  if (!d.ok() || d._skins.size() != 1) {
    state.SkipWithError("the grid was not read");
    return;
  }
  u32 vertices = 0;
  for (auto _ : state) {
    // The mesh is built and destroyed inside the iteration, so allocating and freeing its buffers
    // is part of the measured time.
    MeshGeometry mesh(*default_allocator());
    mesh_geometry::compile(*d._geometries[0], d._skins[0], mesh, "bench.dae");
    vertices = mesh.vertex_stream.count;
    benchmark::DoNotOptimize(mesh.vertex_data.data());
  }
  state.counters["vertices"] = vertices;
  // Items are triangles, 200,000 per iteration, in all three compile rows, so their rates compare
  // directly. The cast comes first to keep the product in 64 bits.
  state.SetItemsProcessed(i64(state.iterations()) * 2 * COLUMNS * ROWS);
}

// libassimp's vertex joining on a fresh import each time; the import itself is not timed.
void BM_MeshCompile_LibassimpJoinIdenticalVertices(benchmark::State& state) {
  const std::string& text = grid_text();
  u32 vertices = 0;
  for (auto _ : state) {
    // Joining changes the scene in place, so each iteration needs a fresh import. The importer
    // owns the scene and is destroyed at the end of the iteration, after timing has resumed, so
    // releasing the scene counts as the mesh's release does in the Tundra row.
    state.PauseTiming();
    Assimp::Importer importer;
    // Text in memory has no file extension, so the "dae" hint selects the reader. The zero flags
    // ask for no post-processing, leaving the joining to the timed call.
    const aiScene* scene = importer.ReadFileFromMemory(text.data(), text.size(), 0, "dae");
    if (!scene || scene->mNumMeshes != 1 || !scene->mMeshes[0]->HasBones()) {
      state.SkipWithError("libassimp did not read the grid");
      return;
    }
    state.ResumeTiming();
    scene = importer.ApplyPostProcessing(aiProcess_JoinIdenticalVertices);
    vertices = scene->mMeshes[0]->mNumVertices;
    benchmark::DoNotOptimize(scene);
  }
  state.counters["vertices"] = vertices;
  state.SetItemsProcessed(i64(state.iterations()) * 2 * COLUMNS * ROWS);
}

// The corner vertices the compile assembles (its vertex bytes expanded by its index list), welded
// by a std::unordered_map keyed by their bytes.
void BM_MeshCompile_UnorderedMapWelding(benchmark::State& state) {
  const GridDocument d;
  MeshGeometry mesh(*default_allocator());
  // This compile runs once, untimed, only to supply the vertices that the loop welds.
  mesh_geometry::compile(*d._geometries[0], d._skins[0], mesh, "bench.dae");
  const u32 stride = mesh.vertex_stream.stride, n = mesh.index_stream.count;
  std::vector<u8> corners(size_t(n) * stride);
  // Undoes the sharing: corner k receives a full copy of the vertex its index names, so equal
  // corners become separate equal byte runs. Indices are 4 bytes each, so index 5 is read from
  // bytes 20 to 23.
  for (u32 k = 0; k < n; ++k) {
    u32 v;
    memcpy(&v, mesh.index_data.data() + k * 4, 4);
    memcpy(corners.data() + size_t(k) * stride, mesh.vertex_data.data() + size_t(v) * stride, stride);
  }
  u32 vertices = 0;
  for (auto _ : state) {
    // The map and both outputs start empty in each iteration, so their growth is timed. Only the
    // index list, whose final length is known, is reserved.
    std::unordered_map<std::string_view, u32> welded;
    std::vector<u8> out;
    std::vector<u32> indices;
    indices.reserve(n);
    for (u32 k = 0; k < n; ++k) {
      // The key views the bytes in corners without copying them. This holds because corners
      // outlives the map and is not changed while the map exists.
      const std::string_view key(reinterpret_cast<const char*>(corners.data()) + size_t(k) * stride, stride);
      // The size is taken before the insertion, so new vertices are numbered 0, 1, 2 and so on
      // without gaps, and a repeated one keeps its first number. Appending bytes only for new keys
      // puts vertex v at v * stride in out.
      const auto [it, added] = welded.try_emplace(key, u32(welded.size()));
      if (added)
        out.insert(out.end(), key.begin(), key.end());
      indices.push_back(it->second);
    }
    vertices = u32(welded.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(indices.data());
  }
  state.counters["vertices"] = vertices;
  state.SetItemsProcessed(i64(state.iterations()) * 2 * COLUMNS * ROWS);
}

// 64 joints on 64 nodes at varied poses, with varied bind matrices.
struct Palettes {
  Palettes() : data(*default_allocator()), world(*default_allocator()) {
    for (u32 j = 0; j < JOINTS; ++j) {
      const glm::mat4 b = glm::rotate(glm::translate(glm::mat4(1.f), glm::vec3(-f32(j), 0.5f, 0)), 0.01f * f32(j),
                                      glm::vec3(0, 0, 1));
      const glm::mat4 w = glm::rotate(glm::translate(glm::mat4(1.f), glm::vec3(f32(j), 0, 1)), 0.02f * f32(j),
                                      glm::vec3(1, 0, 0));
      Matrix4x4 bm, wm;
      // glm stores columns one after another, which for a row-vector matrix are its rows, so the
      // 16 floats copy over unchanged. For j = 2 the bind translation -2, 0.5, 0 lands in elements
      // 12 to 14.
      memcpy(bm.v, glm::value_ptr(b), 64);
      memcpy(wm.v, glm::value_ptr(w), 64);
      data.bind_matrices.push_back(bm);
      // Joints map to nodes in reverse, joint 0 to node 63, so a palette is right only if the
      // world matrix is looked up through joint_nodes and not by joint number.
      data.joint_nodes.push_back(i32(JOINTS - 1 - j));
      world.push_back(wm);
    }
    const glm::mat4 m = glm::translate(glm::mat4(1.f), glm::vec3(-3, -2, -1));
    memcpy(inverse_world.v, glm::value_ptr(m), 64);
    // Room for every mesh's palette at 16 floats a joint: 1,000 x 64 x 16 = 1,024,000 floats.
    out.resize(size_t(MESHES) * JOINTS * 16);
  }
  SkinData data;
  Vector<Matrix4x4> world;
  Matrix4x4 inverse_world;
  std::vector<f32> out;
};

void BM_SkinMatrices_Tundra(benchmark::State& state) {
  Palettes p;
  for (auto _ : state) {
    // All meshes share the same inputs and differ only in where their palette is written.
    for (u32 mesh = 0; mesh < MESHES; ++mesh)
      skinning::skin_matrices(p.out.data() + size_t(mesh) * JOINTS * 16, p.inverse_world, p.world, p.data, JOINTS);
    benchmark::DoNotOptimize(p.out.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) * MESHES * JOINTS);
}

// The same products in glm: a row-vector matrix's values read as a glm matrix are its transpose,
// so (B W M)^T = M^T W^T B^T, and the palette takes (B W M) columns first, which is glm's storage
// of (M^T W^T B^T)^T.
void BM_SkinMatrices_Glm(benchmark::State& state) {
  Palettes p;
  // The conversion to glm types happens ahead of the loop, so only the products, the transpose and
  // the copy are timed.
  std::vector<glm::mat4> bind(JOINTS), world(JOINTS);
  for (u32 j = 0; j < JOINTS; ++j) {
    bind[j] = glm::make_mat4(p.data.bind_matrices[j].v);
    world[j] = glm::make_mat4(p.world[j].v);
  }
  const glm::mat4 m = glm::make_mat4(p.inverse_world.v);
  for (auto _ : state) {
    for (u32 mesh = 0; mesh < MESHES; ++mesh) {
      f32* out = p.out.data() + size_t(mesh) * JOINTS * 16;
      for (u32 j = 0; j < JOINTS; ++j) {
        // World matrices are indexed by node and bind matrices by joint. The factors must stay in
        // this order, since matrix products do not commute.
        const glm::mat4 palette = glm::transpose(m * world[u32(p.data.joint_nodes[j])] * bind[j]);
        memcpy(out + 16 * j, glm::value_ptr(palette), 64);
      }
    }
    benchmark::DoNotOptimize(p.out.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) * MESHES * JOINTS);
}

BENCHMARK(BM_MeshCompile_Tundra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshCompile_LibassimpJoinIdenticalVertices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshCompile_UnorderedMapWelding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkinMatrices_Tundra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SkinMatrices_Glm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra
