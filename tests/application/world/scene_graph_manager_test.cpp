#include "application/world/scene_graph_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/renderer/variable_binders.h"
#include "tests/application/world/unit_world_fixture.h"

namespace tundra::test {
namespace {

class SceneGraphManagerTest : public UnitWorldTest {
protected:
  // A unit resource of `n` nodes without meshes; node i hangs under a random earlier node (node 0
  // is the root), each with a small random local transform.
  UnitResource& tree_unit(const std::string& name, u32 n, std::mt19937& random) {
    UnitResource& r = *allocator.make_new<UnitResource>(allocator);
    unit_resources.push_back(&r);
    names.push_back(std::make_unique<std::string>(name));
    r.name = IdString64(names.back()->c_str());
    for (u32 i = 0; i < n; ++i) {
      r.scene_graph.local.push_back(random_pose(random));
      r.scene_graph.world.push_back(translation(0, 0, 0));
      r.scene_graph.parents.push_back(i == 0 ? SceneGraph::ROOT : i32(random() % i));
      r.scene_graph.names.push_back(IdString32(u32(i + 1)));
    }
    r.scene_graph.update_world(nullptr);
    put("unit", name, &r);
    return r;
  }
  static Matrix4x4 random_pose(std::mt19937& random) {
    std::uniform_real_distribution<f32> d(-1.f, 1.f);
    const f32 a = d(random), c = std::cos(a), s = std::sin(a);
    Matrix4x4 m = translation(d(random), d(random), d(random));
    m.v[0] = c;
    m.v[1] = s;
    m.v[4] = -s;
    m.v[5] = c;
    return m;
  }
  void TearDown() override {
    out.set_capacity(0);
    UnitWorldTest::TearDown();
  }

  Vector<ChangeMask> out{allocator};
};

// Every workload the job manager runs takes one completion key of the pool: an update that
// queued no work leaves the key counter where it was.
TEST_F(SceneGraphManagerTest, AnEmptyListQueuesNoWorkAndACleanGraphGivesAZeroMask) {
  const auto next_key = [&] {
    const u32 key = pool.new_completion_key();
    pool.job_done(key);
    return key;
  };
  out.resize(3);
  Vector<Unit*> none(allocator);
  const u32 before = next_key();
  w->scene_graph_manager().update(none, out);
  EXPECT_EQ(next_key(), before + 1) << "an empty list queued work";
  EXPECT_EQ(out.size(), 0u);

  box_unit("units/box");
  Vector<Unit*> units(allocator);
  units.push_back(w->spawn_unit("units/box", translation(0, 0, 0)));
  const u32 before_one = next_key();
  w->scene_graph_manager().update(units, out);
  EXPECT_GT(next_key(), before_one + 1) << "one unit queued no work";
  ASSERT_EQ(out.size(), 1u);
  const ChangeMask zero = {};
  EXPECT_EQ(memcmp(&out[0], &zero, sizeof zero), 0);
}

TEST_F(SceneGraphManagerTest, ManyUnitsGetTheMatricesAndMasksOfASerialPass) {
  constexpr u32 UNITS = 2000, NODES = 30;
  std::mt19937 random(53);
  UnitResource& r = tree_unit("units/tree", NODES, random);
  Vector<Unit*> units(allocator);
  std::vector<std::vector<Matrix4x4>> expected(UNITS);
  std::vector<ChangeMask> masks(UNITS);
  for (u32 u = 0; u < UNITS; ++u) {
    Unit* unit = units.push_back(w->spawn_unit("units/tree", random_pose(random)));
    SceneGraph& g = unit->_scene_graph;
    // Some units stay clean; the others get new local poses on a few nodes.
    ChangeMask& mask = masks[u];
    mask = {};
    const u32 moved = u % 4 == 0 ? 0 : 1 + random() % 4;
    for (u32 k = 0; k < moved; ++k) {
      const u32 node = random() % NODES;
      SceneGraphNodeRef{i32(node), &g}.set_local_pose(random_pose(random));
    }
    // The serial pass: a dirty node and everything below it.
    expected[u] = std::vector<Matrix4x4>(g.world.begin(), g.world.end());
    for (u32 i = 0; i < NODES; ++i) {
      const i32 p = r.scene_graph.parents[i];
      if (!g.dirty(i) && !(p >= 0 && (mask.dirty[u32(p) / 8] >> (u32(p) % 8) & 1)))
        continue;
      expected[u][i] = p < 0 ? g.local[i] : binder_math::multiply(g.local[i], expected[u][u32(p)]);
      mask.dirty[i / 8] |= u8(1u << (i % 8));
      mask.changed = 1;
    }
  }
  w->scene_graph_manager().update(units, out);
  ASSERT_EQ(out.size(), UNITS);
  for (u32 u = 0; u < UNITS; ++u) {
    ASSERT_EQ(memcmp(&out[u], &masks[u], sizeof(ChangeMask)), 0) << "unit " << u;
    const SceneGraph& g = units[u]->_scene_graph;
    for (u32 i = 0; i < NODES; ++i)
      for (u32 k = 0; k < 16; ++k)
        ASSERT_NEAR(g.world[i].v[k], expected[u][i].v[k], 1e-4f) << "unit " << u << " node " << i;
  }
  // A second pass finds every graph clean.
  w->scene_graph_manager().update(units, out);
  const ChangeMask zero = {};
  for (u32 u = 0; u < UNITS; ++u)
    ASSERT_EQ(memcmp(&out[u], &zero, sizeof zero), 0) << "unit " << u;
}

}  // namespace
}  // namespace tundra::test
