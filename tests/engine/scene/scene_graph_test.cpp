/*
 * Tests a scene graph through its life: numbered and built by a builder, posed by node, updated to
 * world transforms, linked to another graph, copied, checked after damage and mirrored to its
 * render copy. Expected worlds come from an independent glm composition of the graph's locals,
 * parents and root transform. Most tests start from one small table of nodes whose addresses serve
 * the builder as identities. Setting a pose marks a node dirty, and update_world turns the marks
 * into new worlds and hands them out as a change record, so poses have to be set before the update
 * and worlds read after it.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine/renderer/line_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/scene/scene_graph.h"
#include "tests/engine/render_objects/state_fixture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// Our matrices hold row vectors row by row; glm holds column vectors column by column. The bytes
// of one are the bytes of the other, with the product order reversed: our a x b is glm's b * a.
Matrix4x4 from_glm(const glm::mat4& g) {
  // No transposing is needed, because both conventions put a translation's x, y and z at elements
  // 12, 13 and 14.
  Matrix4x4 m;
  memcpy(m.v, glm::value_ptr(g), sizeof m.v);
  return m;
}
glm::mat4 to_glm(const Matrix4x4& m) { return glm::make_mat4(m.v); }

Matrix4x4 translation(f32 x, f32 y, f32 z) { return from_glm(glm::translate(glm::mat4(1.f), {x, y, z})); }

// The world transforms by a glm composition of the graph's locals, parents and root transform.
std::vector<glm::mat4> reference_world(const SceneGraph& g) {
  std::vector<glm::mat4> w(g.node_count());
  // One pass in index order is enough because a parent has a lower number than its children, so
  // w[p] is finished when node i needs it. A graph that broke this rule would read a transform not
  // computed yet.
  for (u32 i = 0; i < g.node_count(); ++i) {
    const glm::mat4 local = to_glm(g.local[i]);
    const i32 p = g.parents[i];
    // A root takes its local transform alone, while a linked node hangs under the root transform.
    // In glm's order the parent stands on the left.
    w[i] = p == SceneGraph::ROOT ? local : (p == SceneGraph::LINKED ? to_glm(g.root_transform) : w[u32(p)]) * local;
  }
  return w;
}

// The tolerance is absolute and suits the small numbers of these tests. Around 512 neighbouring
// f32 values are already about 6e-5 apart, further than the 1e-5 allowed here.
void expect_near(const Matrix4x4& m, const glm::mat4& expected, const std::string& what) {
  const f32* e = glm::value_ptr(expected);
  for (u32 k = 0; k < 16; ++k)
    EXPECT_NEAR(m.v[k], e[k], 1e-5f) << what << " element " << k;
}

// Stricter than comparing floats: 0 and -0 differ, and equal NaN patterns match. The tests use it
// to show that a transform was copied or left alone, not computed again to a similar value.
bool same_bytes(const Matrix4x4& a, const Matrix4x4& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Node n is bit n % 8 of byte n / 8, so node 11 is bit 3 of byte 1. The result is in ascending
// order, which lets tests compare it with a sorted list directly.
std::vector<u32> changed_nodes(const SceneGraphChanges& c, u32 nodes) {
  std::vector<u32> out;
  for (u32 n = 0; n < nodes; ++n) {
    if ((c.dirty[n / 8] >> (n % 8)) & 1)
      out.push_back(n);
  }
  return out;
}

// A source scene as a compiler reads it: nodes by address, each with its parent's position.
struct SourceNode {
  // The builder knows a node by its address, so the table must not be moved or resized between
  // adding its nodes and building.
  const char* name;
  i32 parent;  // position in the table, -1 for none
  bool has_local;
  Matrix4x4 local;
};

// Defined before the table because that uses it: within one source file, globals are initialised
// in the order of their definitions.
const glm::mat4 I(1.f);
// A chain of four nodes with a side branch at its root, and a second root without a local
// transform. The shoulder scales by 2, so the worlds below it are not rigid and a shortcut that
// assumes a rigid parent would show up.
const std::vector<SourceNode> ARM = {
    {"arm_root", -1, true, from_glm(glm::rotate(glm::translate(I, {1, 2, 3}), glm::radians(90.f), {0, 0, 1}))},
    {"shoulder", 0, true, from_glm(glm::scale(glm::translate(I, {0, 1, 0}), {2, 2, 2}))},
    {"elbow", 1, true, from_glm(glm::rotate(glm::translate(I, {0, 0, 1}), glm::radians(30.f), {1, 0, 0}))},
    {"wrist", 2, true, translation(1, 0, 0)},
    {"lamp", 0, true, translation(0, 0, 5)},
    {"prop", -1, false, {}},
};

class SceneGraphTest : public TracedTest {
protected:
  // The graph of `nodes` added in `order` (positions in the table).
  void build(SceneGraph& graph, const std::vector<SourceNode>& nodes, const std::vector<u32>& order) {
    SceneGraphBuilder builder(allocator);
    // The order may name a child before its parent, since the parent's address is known from the
    // table. A node has to be added before its local transform is set.
    for (u32 i : order) {
      const SourceNode& n = nodes[i];
      builder.add_node(&n, n.parent < 0 ? nullptr : &nodes[u32(n.parent)], IdString32(n.name));
      if (n.has_local)
        builder.set_local_transform(&n, n.local);
    }
    builder.build(graph);
  }
  void build_arm(SceneGraph& graph) { build(graph, ARM, {0, 1, 2, 3, 4, 5}); }
};

// Node by node the update recomputes what its own or its parent's dirty bit asks for, and every
// node hanging under the root transform; the change record names exactly those nodes.
TEST_F(SceneGraphTest, UpdateRecomputesTheDirtySubtreesAndLinkedNodes) {
  SceneGraph built(allocator);
  build_arm(built);
  const Matrix4x4 moved = translation(0, -4, 2);
  const struct Case {
    const char* name;
    std::function<void(SceneGraph&)> change;
    // Must be in ascending order, as changed_nodes returns it.
    std::vector<u32> changed;
  } cases[] = {
      {"nothing", [](SceneGraph&) {}, {}},
      {"root", [&](SceneGraph& g) { g.node(0).set_local_pose(moved); }, {0, 1, 2, 3, 4}},
      {"middle of the chain", [&](SceneGraph& g) { g.node(2).set_local_pose(moved); }, {2, 3}},
      {"leaf and second root",
       [&](SceneGraph& g) {
         g.node(3).set_local_pose(moved);
         g.node(5).set_local_pose(moved);
       },
       {3, 5}},
      {"linked",
       [&](SceneGraph& g) {
         // Linking by hand sets no dirty bit, so the nodes expected here are recomputed because of
         // the LINKED parent alone. The prop is a root of its own and stays out.
         g.parents[0] = SceneGraph::LINKED;
         g.root_transform = from_glm(glm::rotate(glm::translate(I, {10, 0, 0}), 1.f, {0, 1, 0}));
       },
       {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so no pose or link carries over to the next one.
    SceneGraph g(built);
    c.change(g);
    const SceneGraph before(g);
    // A linked node is recomputed on every update, also when nothing was set.
    const u32 updates = g.parents[0] == SceneGraph::LINKED ? 2 : 1;
    for (u32 update = 0; update < updates; ++update) {
      SceneGraphChanges record;
      // Filling the record with a pattern shows that the update writes it completely: a bit left
      // over for one of the nodes 6 to 511 would appear in the list of 512 below.
      memset(&record, 0xcd, sizeof record);
      g.update_world(&record);
      EXPECT_EQ(changed_nodes(record, 512), c.changed) << "update " << update;
      EXPECT_EQ(record.changed, c.changed.empty() ? 0 : 1);
      const std::vector<glm::mat4> expected = reference_world(g);
      for (u32 n = 0; n < g.node_count(); ++n) {
        // Nodes outside the list must keep their exact bytes, which shows they were left alone;
        // the comparison after it shows that their worlds are right as well.
        if (std::find(c.changed.begin(), c.changed.end(), n) == c.changed.end()) {
          EXPECT_TRUE(same_bytes(g.world[n], before.world[n])) << "node " << n << " kept";
        }
        expect_near(g.world[n], expected[n], "node " + std::to_string(n));
      }
      // Handing out the record also empties the graph's own dirty set, otherwise the next update
      // would repeat the same work.
      const SceneGraphChanges empty = {};
      EXPECT_EQ(memcmp(&g.changes, &empty, sizeof empty), 0);
    }
  }
}

TEST_F(SceneGraphTest, ARootTakesItsLocalTransformAsIs) {
  SceneGraph g(allocator);
  build_arm(g);
  // A product with an identity would turn the infinity's zero neighbours into NaN and -0 into 0.
  Matrix4x4 m = translation(1, 2, 3);
  m.v[0] = INFINITY;
  m.v[1] = -0.f;
  g.node(5).set_local_pose(m);
  g.update_world(nullptr);
  // Compared by bytes, because comparing floats would take -0 and 0 for the same. A null record is
  // allowed when the caller does not want the changes.
  EXPECT_TRUE(same_bytes(g.world[5], m));
}

TEST_F(SceneGraphTest, AnUpdateWithNothingToDoHandsOutZerosAndChangesNothing) {
  SceneGraph g(allocator);
  build_arm(g);
  const SceneGraph before(g);
  SceneGraphChanges record;
  memset(&record, 0xcd, sizeof record);
  g.update_world(&record);
  // 512 nodes take 64 bytes of dirty bits, and the changed flag adds one more.
  const u8 zeros[65] = {};
  EXPECT_EQ(memcmp(&record, zeros, 65), 0);
  for (u32 n = 0; n < g.node_count(); ++n)
    EXPECT_TRUE(same_bytes(g.world[n], before.world[n])) << n;
}

// A world transform given to a node stays its world transform through the update, under a
// parent that moved in the same update too; its local transform becomes what puts it there, and
// its children follow it.
TEST_F(SceneGraphTest, GivenWorldPosesStayUnderParentsThatMoved) {
  for (const bool parent_moves : {false, true}) {
    SceneGraph g(allocator);
    build_arm(g);
    // The elbow's parent is rotated and scaled, so the local transform that puts the elbow here
    // differs from this matrix; storing it unchanged as the local would fail the test.
    const Matrix4x4 placed = from_glm(glm::rotate(glm::translate(I, {4, 5, 6}), glm::radians(40.f), {0, 1, 0}));
    if (parent_moves)
      g.node(0).set_local_pose(translation(-3, 0, 1));
    g.node(2).set_world_pose(placed);  // the elbow, under the shoulder
    SceneGraphChanges record;
    g.update_world(&record);
    expect_near(g.world[2], to_glm(placed), "elbow");
    // The whole graph is consistent again: its locals compose to its worlds.
    const std::vector<glm::mat4> expected = reference_world(g);
    for (u32 n = 0; n < g.node_count(); ++n)
      expect_near(g.world[n], expected[n], "node " + std::to_string(n));
    // Bit 2 is the elbow and bit 3 the wrist, which was never set itself and is marked because its
    // parent changed.
    EXPECT_TRUE((record.dirty[0] >> 2) & 1);
    EXPECT_TRUE((record.dirty[0] >> 3) & 1);  // the wrist followed
    // A later local pose is a local pose again.
    g.node(2).set_local_pose(translation(0, 0, 1));
    g.update_world(nullptr);
    const std::vector<glm::mat4> again = reference_world(g);
    expect_near(g.world[2], again[2], "elbow by its local pose");
  }
  SceneGraph g(allocator);
  build_arm(g);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // Index 6 is the first one past the last node.
  EXPECT_FATAL((SceneGraphNodeRef{6, &g}.set_world_pose(translation(1, 0, 0))),
               "Node 6 is outside its scene graph of 6 nodes");
}

TEST_F(SceneGraphTest, FindAnswersTheFirstNodeOfAName) {
  std::vector<SourceNode> nodes = ARM;
  // The shoulder is node 1 and the lamp node 4, so a search from the front must answer 1.
  nodes[4].name = "shoulder";  // the lamp takes the shoulder's name too
  SceneGraph g(allocator);
  build(g, nodes, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(g.find("shoulder"), 1);
  EXPECT_EQ(g.find("wrist"), 3);
  // The two lookups differ on a missing name: find returns NOT_FOUND for the caller to test, while
  // node_by_name does not return.
  EXPECT_EQ(g.find("nowhere"), SceneGraph::NOT_FOUND);
  const SceneGraphNodeRef r = g.node_by_name("prop");
  EXPECT_EQ(r.index, 5);
  EXPECT_EQ(r.graph, &g);
  EXPECT_FATAL(g.node_by_name("nowhere"), "Assertion failed: i != NOT_FOUND\nNo such node");
}

TEST_F(SceneGraphTest, NodesOutsideTheGraphAreFatal) {
  SceneGraph g(allocator);
  build_arm(g);
  const SceneGraphNodeRef last = g.node(5);
  EXPECT_EQ(last.index, 5);
  EXPECT_FATAL(g.node(6), "Node 6 is outside its scene graph of 6 nodes");
  // A reference can be made by hand from an index and a graph, past the check in node(), so the
  // setters check it again. Without a graph the count is taken as 0, which makes node 0 invalid
  // too.
  EXPECT_FATAL((SceneGraphNodeRef{6, &g}.set_local_pose(translation(1, 0, 0))),
               "Node 6 is outside its scene graph of 6 nodes");
  EXPECT_FATAL((SceneGraphNodeRef{-1, &g}.set_local_pose(translation(1, 0, 0))),
               "Node -1 is outside its scene graph of 6 nodes");
  EXPECT_FATAL((SceneGraphNodeRef{0, nullptr}.set_local_pose(translation(1, 0, 0))),
               "Node 0 is outside its scene graph of 0 nodes");
  // The refused poses must not have left a dirty bit behind.
  const SceneGraphChanges empty = {};
  EXPECT_EQ(memcmp(&g.changes, &empty, sizeof empty), 0);
}

TEST_F(SceneGraphTest, TransformMovesWorldsAndRootLocalsOnly) {
  SceneGraph g(allocator);
  build_arm(g);
  const SceneGraph before(g);
  const Matrix4x4 m = from_glm(glm::rotate(glm::translate(I, {0, 0, 7}), 0.5f, {0, 0, 1}));
  g.transform(m);
  for (u32 n = 0; n < g.node_count(); ++n) {
    SCOPED_TRACE(n);
    // Moving each world by m keeps the nodes below a root consistent without touching their
    // locals, because those are relative to a parent that moved by the same m.
    expect_near(g.world[n], to_glm(m) * to_glm(before.world[n]), "world");
    if (g.parents[n] == SceneGraph::ROOT)
      expect_near(g.local[n], to_glm(m) * to_glm(before.local[n]), "root local");
    else
      EXPECT_TRUE(same_bytes(g.local[n], before.local[n]));
  }
  const SceneGraphChanges empty = {};
  EXPECT_EQ(memcmp(&g.changes, &empty, sizeof empty), 0);
  // What transform did stays when the roots are next recomputed.
  g.node(0).set_local_pose(g.local[0]);
  g.update_world(nullptr);
  expect_near(g.world[3], to_glm(m) * to_glm(before.world[3]), "wrist after an update");
}

// A unit linked under a node of another: its node 0 hangs under the root transform, which the link
// copies from the other graph's node.
TEST_F(SceneGraphTest, LinkedGraphFollowsItsLinkNodeAndDrawsNoLineForIt) {
  SceneGraph carrier(allocator), unit(allocator);
  build_arm(carrier);
  build_arm(unit);
  unit.update_link_transform();  // not linked: nothing
  EXPECT_TRUE(same_bytes(unit.root_transform, translation(0, 0, 0)));

  // A link takes three settings: the graph, the node in it, and LINKED as the parent of node 0.
  // The root transform is a copy, so update_link_transform must run after the carrier's worlds are
  // current and before the unit's own update.
  unit.link_graph = &carrier;
  unit.link_node = 3;
  unit.parents[0] = SceneGraph::LINKED;
  unit.update_link_transform();
  EXPECT_TRUE(same_bytes(unit.root_transform, carrier.world[3]));
  unit.update_world(nullptr);
  // Outermost transform first, as glm multiplies: the carrier's wrist, then the unit's node 0, its
  // shoulder and its elbow.
  expect_near(unit.world[2], to_glm(carrier.world[3]) * to_glm(unit.local[0]) * to_glm(unit.local[1]) *
                                 to_glm(unit.local[2]),
              "elbow under the carrier's wrist");

  LineObject lines(allocator, 0);
  unit.draw_tree(lines);
  // Shoulder, elbow, wrist and lamp have a parent node; the linked node 0 and the prop do not.
  const u32 children[] = {1, 2, 3, 4};
  ASSERT_EQ(lines.lines.size(), std::size(children));
  for (u32 k = 0; k < std::size(children); ++k) {
    const Line& l = lines.lines[k];
    const Matrix4x4& from = unit.world[children[k]];
    // The cast to an index is valid because these four nodes have real parents; ROOT and LINKED
    // are markers and not positions in the array.
    const Matrix4x4& to = unit.world[u32(unit.parents[children[k]])];
    EXPECT_EQ(l.color, 0xffffffffu);
    // A line runs from the child's origin to its parent's, both taken from the translation in
    // elements 12 to 14.
    EXPECT_EQ((std::vector<f32>{l.from.x, l.from.y, l.from.z}), (std::vector<f32>{from.v[12], from.v[13], from.v[14]}));
    EXPECT_EQ((std::vector<f32>{l.to.x, l.to.y, l.to.z}), (std::vector<f32>{to.v[12], to.v[13], to.v[14]}));
  }
}

TEST_F(SceneGraphTest, CopiesHoldEveryFieldButTheRenderTwin) {
  SceneGraph g(allocator);
  build_arm(g);
  SceneGraph other(allocator);
  g.link_graph = &other;
  g.link_node = 2;
  g.root_transform = translation(5, 6, 7);
  // Left without an update so that the dirty set is not empty; the copies must carry the pending
  // change too.
  g.node(2).set_local_pose(translation(0, 1, 0));
  // Stands for a graph that has a render twin. A copy starts with NOT_INITIALIZED, so that two
  // graphs do not address the same render object.
  g.state.handle = 9;

  TraceAllocator second("second", allocator);
  {
    // Three ways to copy, which differ in where the memory comes from: the plain copy uses the
    // source's allocator, the second the one it is given, and assignment keeps the one the target
    // already had.
    SceneGraph same_allocator(g), elsewhere(second, g), assigned(second);
    assigned = g;
    for (const SceneGraph* c : {&same_allocator, &elsewhere, &assigned}) {
      EXPECT_EQ(c->state.handle, RenderStateObject::NOT_INITIALIZED);
      ASSERT_EQ(c->node_count(), g.node_count());
      for (u32 n = 0; n < g.node_count(); ++n) {
        EXPECT_TRUE(same_bytes(c->local[n], g.local[n]));
        EXPECT_TRUE(same_bytes(c->world[n], g.world[n]));
        EXPECT_EQ(c->parents[n], g.parents[n]);
        EXPECT_EQ(c->names[n], g.names[n]);
      }
      EXPECT_EQ(memcmp(&c->changes, &g.changes, sizeof g.changes), 0);
      EXPECT_EQ(c->link_graph, &other);
      EXPECT_EQ(c->link_node, 2);
      EXPECT_TRUE(same_bytes(c->root_transform, g.root_transform));
    }
    EXPECT_EQ(&same_allocator.world.allocator(), &allocator);
    EXPECT_EQ(&elsewhere.world.allocator(), &second);
    EXPECT_EQ(&assigned.local.allocator(), &second);
  }
  // The inner scope has ended by now, so the copies made from this allocator must have returned
  // their memory.
  EXPECT_EQ(second.allocations(), 0u);
}

// A stored graph is checked before use: a damaged one is refused naming its file.
TEST_F(SceneGraphTest, CheckRefusesDamagedGraphs) {
  SceneGraph sound(allocator);
  build_arm(sound);
  EXPECT_TRUE(sound.check("units/arm.unit"));
  // A parent must be ROOT, LINKED or a number lower than the node's own. That rule refuses a later
  // node, the node itself and other negative values alike.
  const struct Case {
    const char* name;
    std::function<void(SceneGraph&)> damage;
    const char* message;
  } cases[] = {
      {"parent after its node", [](SceneGraph& g) { g.parents[1] = 3; },
       "Damaged scene graph in units/arm.unit: node 1 has parent 3"},
      {"own parent", [](SceneGraph& g) { g.parents[2] = 2; },
       "Damaged scene graph in units/arm.unit: node 2 has parent 2"},
      {"parent -3", [](SceneGraph& g) { g.parents[4] = -3; },
       "Damaged scene graph in units/arm.unit: node 4 has parent -3"},
      {"parent of node 0", [](SceneGraph& g) { g.parents[0] = 0; },
       "Damaged scene graph in units/arm.unit: node 0 has parent 0"},
      {"names missing", [](SceneGraph& g) { g.names.pop_back(); },
       "Damaged scene graph in units/arm.unit: 6 world transforms, 6 local transforms, 6 parents and 5 names"},
      {"513 nodes",
       [](SceneGraph& g) {
         // The four arrays grow together; if their sizes differed, the damage would be a mismatch
         // of counts and not a graph that is too large.
         g.local.resize(513);
         g.world.resize(513);
         g.parents.resize(513);
         g.names.resize(513);
       },
       "Damaged scene graph in units/arm.unit: 513 nodes, more than the 512 a graph holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneGraph g(sound);
    c.damage(g);
    EXPECT_FATAL(g.check("units/arm.unit"), c.message);
  }
  sound.parents[0] = SceneGraph::LINKED;  // a linked graph is whole
  EXPECT_TRUE(sound.check("units/arm.unit"));
}

// The builder places each node at its number: adding children before their parents gives the same
// graph as adding parents first, and references resolve to the numbers.
TEST_F(SceneGraphTest, BuilderNumbersParentsFirstWhateverTheOrderAdded) {
  // Table order, then the chain with its children first, then a mixture with the two trees
  // interleaved.
  const std::vector<std::vector<u32>> orders = {{0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 5, 4}, {4, 5, 3, 0, 2, 1}};
  for (const std::vector<u32>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    SceneGraphBuilder builder(allocator);
    for (u32 i : order) {
      const SourceNode& n = ARM[i];
      builder.add_node(&n, n.parent < 0 ? nullptr : &ARM[u32(n.parent)], IdString32(n.name));
      if (n.has_local)
        builder.set_local_transform(&n, n.local);
    }
    // References are registered before the numbers exist and resolved by node_index after the
    // build, once for each reference.
    std::vector<SceneGraphNodeRef> refs(ARM.size());
    for (u32 i = 0; i < ARM.size(); ++i)
      builder.reference(&ARM[i], refs[i]);
    SceneGraph g(allocator);
    builder.build(g);
    for (SceneGraphNodeRef& r : refs)
      builder.node_index(r, g);

    ASSERT_EQ(g.node_count(), ARM.size());
    ASSERT_TRUE(g.check("built"));
    const std::vector<glm::mat4> expected = reference_world(g);
    for (u32 i = 0; i < ARM.size(); ++i) {
      const SourceNode& n = ARM[i];
      // Numbers depend on the order of adding, so nodes are found by name; the names in the table
      // are distinct, which makes the first match the right one.
      const i32 at = g.find(n.name);
      ASSERT_NE(at, SceneGraph::NOT_FOUND) << n.name;
      EXPECT_EQ(refs[i].index, at) << n.name;
      EXPECT_EQ(refs[i].graph, &g);
      EXPECT_EQ(g.parents[u32(at)], n.parent < 0 ? SceneGraph::ROOT : g.find(ARM[u32(n.parent)].name)) << n.name;
      // The prop was given no local transform and must come out with the identity.
      EXPECT_TRUE(same_bytes(g.local[u32(at)], n.has_local ? n.local : translation(0, 0, 0))) << n.name;
      expect_near(g.world[u32(at)], expected[u32(at)], n.name);
    }
    if (order == orders[0]) {  // parents first: numbers are positions
      for (u32 i = 0; i < ARM.size(); ++i)
        EXPECT_EQ(refs[i].index, i32(i));
    }
    // The build computes the worlds itself, so a new graph has nothing pending for its first
    // update.
    const SceneGraphChanges empty = {};
    EXPECT_EQ(memcmp(&g.changes, &empty, sizeof empty), 0);
  }
}

// 512 nodes fill the dirty set to its last bit without touching the fields behind it; 513 are
// refused.
TEST_F(SceneGraphTest, AGraphHoldsAtMost512Nodes) {
  // Each link hangs under the one before it and moves 1 along x, so link i ends at x = i + 1. The
  // order below leaves out the last link, number 512, for the second half of the test.
  std::vector<SourceNode> chain(513);
  for (u32 i = 0; i < chain.size(); ++i)
    chain[i] = {"link", i32(i) - 1, true, translation(1, 0, 0)};
  std::vector<u32> order(512);
  for (u32 i = 0; i < 512; ++i)
    order[i] = 511 - i;  // children first: numbering reaches 512 levels deep
  SceneGraph g(allocator);
  build(g, chain, order);
  ASSERT_EQ(g.node_count(), 512u);
  EXPECT_EQ(g.world[511].v[12], 512.f);
  SceneGraph other(allocator);
  g.link_graph = &other;
  g.link_node = 7;
  g.node(0).set_local_pose(translation(2, 0, 0));
  SceneGraphChanges record;
  g.update_world(&record);
  EXPECT_EQ(changed_nodes(record, 512).size(), 512u);
  EXPECT_EQ(record.changed, 1);
  // The root's step grew from 1 to 2, which moves the far end from 512 to 513. Whole numbers of
  // this size are exact in f32, so they are compared without a tolerance.
  EXPECT_EQ(g.world[511].v[12], 513.f);
  EXPECT_EQ(g.link_graph, &other);
  EXPECT_EQ(g.link_node, 7);

  // The link left out before is now added first, which makes 513 nodes.
  order.insert(order.begin(), 512);
  SceneGraph refused(allocator);
  EXPECT_FATAL(build(refused, chain, order), "A scene graph of 513 nodes is more than the 512 a graph holds");
  // The size is checked before the graph is written to, so a refused build leaves it empty.
  EXPECT_EQ(refused.node_count(), 0u);
}

TEST_F(SceneGraphTest, BuilderFaultsAreFatalAndLeaveTheGraphAlone) {
  const SourceNode& root = ARM[0];
  const SourceNode& child = ARM[1];
  // The builder does not look behind the addresses it is given, so the address of an int can stand
  // for a node that was never added.
  const int stranger = 0;
  const struct Case {
    const char* name;
    std::function<void(SceneGraphBuilder&, SceneGraph&)> run;
    // A string and not a character pointer, because some messages contain an address that is known
    // only at run time.
    std::string message;
  } cases[] = {
      {"prerequisite cycle",
       [&](SceneGraphBuilder& b, SceneGraph& g) {
         b.add_node(&root, &child, "arm_root");
         b.add_node(&child, &root, "shoulder");
         b.build(g);
       },
       "Scene graph node arm_root must be numbered before itself: its prerequisites form a cycle"},
      {"own parent",
       [&](SceneGraphBuilder& b, SceneGraph& g) {
         b.add_node(&root, &root, "arm_root");
         b.build(g);
       },
       "Scene graph node arm_root must be numbered before itself: its prerequisites form a cycle"},
      {"parent never added",
       [&](SceneGraphBuilder& b, SceneGraph& g) {
         b.add_node(&child, &stranger, "shoulder");
         b.build(g);
       },
       "Scene graph node shoulder needs node at " + ::testing::PrintToString(static_cast<const void*>(&stranger)) +
           ", which was never added"},
      {"added twice",
       [&](SceneGraphBuilder& b, SceneGraph&) {
         b.add_node(&root, nullptr, "arm_root");
         // The second add is fatal at once, without waiting for a build.
         b.add_node(&root, nullptr, "arm_root");
       },
       "Scene graph node arm_root is added twice"},
      {"reference to a node never added",
       [&](SceneGraphBuilder& b, SceneGraph& g) {
         b.add_node(&root, nullptr, "arm_root");
         b.build(g);
         SceneGraphNodeRef r;
         b.reference(&stranger, r);
         b.node_index(r, g);
       },
       "Scene graph node at " + ::testing::PrintToString(static_cast<const void*>(&stranger)) +
           " has no number: it was never added"},
      {"reference before build",
       [&](SceneGraphBuilder& b, SceneGraph& g) {
         b.add_node(&root, nullptr, "arm_root");
         SceneGraphNodeRef r;
         b.reference(&root, r);
         b.node_index(r, g);
       },
       "Scene graph node arm_root has no number: the graph was not built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder and graph for each case, since a fault may leave the builder with nodes half
    // numbered.
    SceneGraphBuilder builder(allocator);
    SceneGraph g(allocator);
    EXPECT_FATAL(c.run(builder, g), c.message);
    // This is the one case whose build succeeds before the fault, so its graph has a node; in the
    // others the graph must still be empty.
    if (std::string(c.name) != "reference to a node never added") {
      EXPECT_EQ(g.node_count(), 0u);
    }
  }
}

// One frame: poses set on the world side reach the render copy for exactly the nodes the update
// changed.
TEST_F(SceneGraphTest, OneFrameMovesExactlyTheChangedNodesOfTheRenderCopy) {
  StateStreams streams(allocator);
  SceneGraph g(allocator);
  build_arm(g);
  streams.bind(g.state, 4);
  RenderSceneGraph twin(allocator, g.node_count(), g.world.data());
  // Clears the marks left from construction, so that node_changed below tells of the pose message
  // alone.
  twin.clear_changes();
  const SceneGraph before(g);

  g.node(2).set_local_pose(translation(0, 0, 3));  // elbow and wrist follow
  g.node(5).set_local_pose(translation(9, 9, 9));
  SceneGraphChanges record;
  g.update_world(&record);
  // The record handed out by the update chooses the nodes in the message, and their worlds are
  // read from the graph, so it is written after the update.
  write_pose_message(streams.set.stream(0), g, record.dirty);
  const std::vector<RecordedMessage> messages = streams.records();
  ASSERT_EQ(messages.size(), 1u);
  twin.apply_pose(messages[0].payload.data());

  const std::vector<u32> moved = {2, 3, 5};
  for (u32 n = 0; n < g.node_count(); ++n) {
    SCOPED_TRACE(n);
    const bool in = std::find(moved.begin(), moved.end(), n) != moved.end();
    EXPECT_EQ(twin.node_changed(n), in);
    EXPECT_TRUE(same_bytes(twin.world(n), g.world[n]));
    // Checked in both directions: the moved nodes must differ from their old worlds, and the
    // others must still have them byte for byte.
    EXPECT_EQ(same_bytes(twin.world(n), before.world[n]), !in);
  }
}

}  // namespace
}  // namespace tundra::test
