// The sample arm compiled with its skin and drawn through the sample's skinned mesh shaders (into
// the geometry buffers and, from a shadowed spot light, into its shadow map) on the headless GL
// driver: at the bind pose it shows what the same mesh drawn unskinned on the skin's bind-shape
// node shows, and with the elbow turned, what its vertices skinned on the CPU show. Frames are held
// to each other with the golden images' tolerance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/collada/collada_document.h"
#include "engine/geometry/mesh_geometry.h"
#include "engine/geometry/skinning.h"
#include "engine/renderer/variable_binders.h"
#include "tests/application/rendering/lit_scene.h"
#include "tests/application/shader_compiler/sample_library.h"
#include "tests/engine/collada/collada_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using namespace lit;

constexpr u32 SKINNED_WIDTH = 320, SKINNED_HEIGHT = 180;

// The arm stands 1 m up in its document (y up, triangles counter-clockwise); the lit scene has z
// up and draws clockwise triangles. Its y and z swapped (which also turns its triangles clockwise)
// and moved beside the boxes: an orthonormal placement, as the palette inverts the mesh node's
// world by transposing it.
const Matrix4x4 PLACEMENT = {{1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, -6, -3, 0, 1}};

class SkinnedMeshTest : public TracedTest {
protected:
  void SetUp() override {
    scene = std::make_unique<LitScene>(allocator, SKINNED_WIDTH, SKINNED_HEIGHT);
    ASSERT_TRUE(scene->start(SampleLibrarySource().compile(allocator))) << log.text();
    const std::string path = std::string(SAMPLE_SOURCE_DIR) + "/characters/arm.dae";
    text = file_text(path.c_str());
    document = allocator.make_new<ColladaDocument>(text.c_str(), u32(text.size()), "arm.dae", allocator);
    ASSERT_TRUE(document->ok());
    graph = std::make_unique<SceneGraph>(allocator);
    build_scene_graph(*document, *graph, allocator);
    graph->transform(PLACEMENT);
  }
  void TearDown() override {
    world.reset();
    for (MeshGeometry* g : geometries) {
      scene->gl.execute([&](RenderResourceContext& c) { g->release_render_resources(c); });
      allocator.make_delete(g);
    }
    skins.clear();
    graph.reset();
    allocator.make_delete(document);
    scene.reset();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  u32 node(const char* name) const { return u32(graph->find(IdString32(name))); }

  // The arm's geometry compiled with its skin, its render resources made: every influence as the
  // sample has them, or the two largest of each vertex renormalised, or (`spread`) every vertex
  // weighted 0.5 to its heaviest joint and 0.25 to each other one.
  MeshGeometry& compile(u32 influences, bool spread) {
    collada::Skin& skin = *document->_skins[0];
    if (spread) {
      for (collada::VertexWeights& w : skin.weights) {
        u32 heaviest = 0;
        for (u32 k = 1; k < w.size(); ++k)
          heaviest = w[k].weight > w[heaviest].weight ? k : heaviest;
        const i32 joint = w[heaviest].joint;
        w = collada::VertexWeights();
        for (i32 j = 0; j < 3; ++j)
          w.push_back({j, j == joint ? 0.5f : 0.25f});
      }
      skin.max_vertex_weights = 3;
    }
    if (influences < skin.max_vertex_weights) {
      for (collada::VertexWeights& w : skin.weights) {
        std::vector<collada::Influence> kept(w.begin(), w.end());
        std::sort(kept.begin(), kept.end(), [](auto& x, auto& y) { return x.weight > y.weight; });
        kept.resize(std::min<size_t>(kept.size(), influences));
        f32 sum = 0;
        for (const collada::Influence& i : kept)
          sum += i.weight;
        w = collada::VertexWeights();
        for (const collada::Influence& i : kept)
          w.push_back({i.joint, i.weight / sum});
      }
      skin.max_vertex_weights = influences;
    }
    MeshGeometry* g = geometries.emplace_back(allocator.make_new<MeshGeometry>(allocator));
    EXPECT_TRUE(mesh_geometry::compile(*document->_geometries[0], &skin, *g, "arm.dae"));
    scene->gl.execute([&](RenderResourceContext& c) { g->create_render_resources(c); });
    return *g;
  }

  SkinData& skin_data() {
    SkinData& data = *skins.emplace_back(std::make_unique<SkinData>(allocator));
    skinning::compile_bind_matrices(*document->_skins[0], data);
    skinning::compile(*document->_skins[0], *document, *graph, data);
    return data;
  }

  // The geometry's vertices skinned on the CPU as the skinned shader skins them, for the mesh on
  // the node `on`: positions and normals by the weighted sum of the palette's matrices.
  MeshGeometry& skinned_on_cpu(const MeshGeometry& from, const SkinData& data, u32 on, u32 influences) {
    MeshGeometry* g = geometries.emplace_back(allocator.make_new<MeshGeometry>(allocator));
    g->declaration.element_count = 3;  // position, normal, uv
    for (u32 k = 0; k < 3; ++k)
      g->declaration.elements[k] = from.declaration.elements[k];
    g->vertex_stream = from.vertex_stream;
    g->index_stream = from.index_stream;
    g->vertex_stream.header = VertexStream().header;
    g->index_stream.header = IndexStream().header;
    g->index_data = from.index_data;
    g->vertex_data = from.vertex_data;
    g->batches = from.batches;
    std::vector<f32> palette(16 * data.bind_matrices.size());
    skinning::skin_matrices(palette.data(), binder_math::rigid_inverse(graph->world[on]), graph->world, data, 64);
    const u32 stride = from.vertex_stream.stride;
    for (u32 v = 0; v < from.vertex_stream.count; ++v) {
      f32 in[8 + 8];
      memcpy(in, from.vertex_data.data() + v * stride, 8 * 4 + 2 * influences * 4);
      // The weights stored sum to 1: what the shader makes of the missing ones is nothing.
      f32 skin[16] = {};
      for (u32 k = 0; k < influences; ++k) {
        u32 joint;
        memcpy(&joint, &in[8 + influences + k], 4);
        for (u32 i = 0; i < 16; ++i)
          skin[i] += palette[16 * joint + i] * in[8 + k];  // columns first: element [r][c] at c * 4 + r
      }
      f32 out[6];
      for (u32 c = 0; c < 3; ++c) {
        out[c] = in[0] * skin[c * 4] + in[1] * skin[c * 4 + 1] + in[2] * skin[c * 4 + 2] + skin[c * 4 + 3];
        out[3 + c] = in[3] * skin[c * 4] + in[4] * skin[c * 4 + 1] + in[5] * skin[c * 4 + 2];
      }
      memcpy(g->vertex_data.data() + v * stride, out, sizeof out);
    }
    scene->gl.execute([&](RenderResourceContext& c) { g->create_render_resources(c); });
    return *g;
  }

  // One frame of the mesh alone on the graph's node `on`; the back buffer.
  gpu::Image frame(const MeshGeometry& g, const SkinData* skin, u32 on) {
    if (!world)
      world = std::make_unique<LitWorld>(*scene);
    world->clear_meshes();
    const std::vector<Matrix4x4> nodes(graph->world.begin(), graph->world.end());
    world->add_mesh(g, skin, nodes, on, skin ? "mesh:SKINNED" : "mesh", {"skin", "cloth"}, 3.f);
    return view();
  }
  // The frame of what the world holds, seen from in front of the arm: a spot light above and to the
  // left casts the arm's shadow on the floor behind it to the right, an omni light beside the camera
  // lights its front.
  gpu::Image view() {
    const SceneLight spot{1, {-7.f, -3.5f, 2.2f}, {1.f, 0.5f, -1.2f}, {1, 1, 1}, 6.f, PI / 2, true};
    const SceneLight omni{0, {-6.4f, -3.7f, 1.2f}, {}, {0.5f, 0.7f, 0.9f}, 3.f, 0.f, false};
    world->frame({-6.f, -3.6f, 1.4f}, {-6.f, -2.6f, 0.6f}, {spot, omni});
    return scene->read("back_buffer");
  }

  // The pixels where two frames differ by more than `tolerance` in some channel.
  static u32 differing(const gpu::Image& a, const gpu::Image& b, i32 tolerance) {
    u32 n = 0;
    for (u32 y = 0; y < SKINNED_HEIGHT; ++y)
      for (u32 x = 0; x < SKINNED_WIDTH; ++x) {
        bool differs = false;
        for (u32 c = 0; c < 3; ++c)
          differs = differs || std::abs(i32(a.texel8(x, y)[c]) - i32(b.texel8(x, y)[c])) > tolerance;
        n += differs;
      }
    return n;
  }
  // The golden images' tolerance: channels within 2, or at most 0.1 % of the pixels beyond; and the
  // arm must show (a frame differing from the empty scene's in many pixels).
  void expect_same(const gpu::Image& a, const gpu::Image& b, const gpu::Image& empty, const char* what) {
    EXPECT_LE(differing(a, b, 2), SKINNED_WIDTH * SKINNED_HEIGHT / 1000) << what;
    EXPECT_GT(differing(a, empty, 8), SKINNED_WIDTH * SKINNED_HEIGHT / 100) << what << ": the arm and its shadow cover too little";
  }

  LogCapture log;
  std::unique_ptr<LitScene> scene;
  std::string text;
  ColladaDocument* document = nullptr;
  std::unique_ptr<SceneGraph> graph;
  std::vector<MeshGeometry*> geometries;
  std::vector<std::unique_ptr<SkinData>> skins;
  std::unique_ptr<LitWorld> world;
};

TEST_F(SkinnedMeshTest, SkinnedDrawsEqualTheUnskinnedAndTheCpuSkinnedOnes) {
  // The sample's weights, then two influences, then three on every vertex.
  const struct {
    u32 influences;
    bool spread;
  } cases[] = {{3, false}, {2, false}, {3, true}};
  for (const auto& [influences, spread] : cases) {
    SCOPED_TRACE(std::to_string(influences) + (spread ? " spread" : ""));
    MeshGeometry& arm = compile(influences, spread);
    const SkinData& data = skin_data();
    // The bind pose: the skin's bind shape is arm_root's world transform.
    graph->update_world(nullptr);
    const gpu::Image skinned = frame(arm, &data, node("arm"));
    const gpu::Image plain = frame(arm, nullptr, node("arm_root"));
    world->clear_meshes();
    const gpu::Image empty = view();
    expect_same(skinned, plain, empty, "bind pose");

    // The elbow turned by 90 degrees about its own z axis.
    const u32 elbow = node("elbow");
    const Matrix4x4 turn = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    const Matrix4x4 rest = graph->local[elbow];
    graph->node(elbow).set_local_pose(binder_math::multiply(turn, rest));
    graph->update_world(nullptr);
    const gpu::Image posed = frame(arm, &data, node("arm"));
    const gpu::Image cpu = frame(skinned_on_cpu(arm, data, node("arm"), influences), nullptr, node("arm"));
    expect_same(posed, cpu, empty, "elbow turned");
    EXPECT_GT(differing(posed, skinned, 8), SKINNED_WIDTH * SKINNED_HEIGHT / 200) << "the turn does not show";
    graph->node(elbow).set_local_pose(rest);
    graph->update_world(nullptr);
  }
}

}  // namespace
}  // namespace tundra::test
