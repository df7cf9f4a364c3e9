/*
 * Checks how showing or hiding a named group becomes messages to the render side.
 * set_visibility_group finds the group by name, takes its entries as indices into the unit's mesh
 * array and posts a message for each mesh; posted() reads these back from the recorded streams.
 * The meshes are bound to their handles first, since the tests tell the messages apart by handle.
 */
#include "application/rendering/visibility_groups.h"

#include <array>

#include "engine/scene/mesh_object.h"
#include "tests/engine/render_objects/state_fixture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// Four meshes bound to render twins 10-13, each in a different set of lists, and the groups
// "doors" {2, 0, 3} and "empty" {}.
class VisibilityGroupTest : public TracedTest {
protected:
  VisibilityGroupTest()
      : streams(*allocator.make_new<StateStreams>(allocator)),
        groups(*allocator.make_new<VisibilityGroups>(allocator)) {
    // Handle and lists both follow from the index, so mesh 2 posts as {12, 3, visible}.
    for (u32 i = 0; i < 4; ++i) {
      meshes[i] = allocator.make_new<MeshObject>(allocator);
      meshes[i]->visibility = i + 1;
      streams.bind(meshes[i]->state, 10 + i);
    }
    VisibilityGroup doors(allocator);
    doors.name = IdString32("doors");
    for (u32 i : {2u, 0u, 3u})
      doors.meshes.push_back(i);
    groups.insert(IdString32("doors").id(), doors);
    VisibilityGroup empty(allocator);
    groups.insert(IdString32("empty").id(), empty);
    // Lookups rely on the sorted order, so this follows the last insert.
    groups.sort();
  }
  void TearDown() override {
    allocator.make_delete(&groups);
    for (MeshObject* m : meshes)
      allocator.make_delete(m);
    allocator.make_delete(&streams);
    TracedTest::TearDown();
  }

  // Each record as (handle, lists, visible).
  std::vector<std::array<u32, 3>> posted() const {
    std::vector<std::array<u32, 3>> out;
    for (const RecordedMessage& r : streams.records()) {
      const auto m = r.as<MeshObject::VisibilityMessage>();
      out.push_back({m.head.handle, m.lists, m.visible});
    }
    return out;
  }

  StateStreams& streams;
  MeshObject* meshes[4];
  VisibilityGroups& groups;
};

TEST_F(VisibilityGroupTest, EveryMeshOfTheGroupPostsInGroupOrderEachTime) {
  using Posted = std::vector<std::array<u32, 3>>;
  set_visibility_group(meshes, 4, IdString32("doors"), false, groups);
  EXPECT_EQ(posted(), (Posted{{12, 3, 0}, {10, 1, 0}, {13, 4, 0}}));
  // No change check: the same visibility posts again.
  set_visibility_group(meshes, 4, IdString32("doors"), false, groups);
  // The records pile up over the whole test: doors posted three twice, and the empty group adds
  // none.
  set_visibility_group(meshes, 4, IdString32("empty"), true, groups);
  EXPECT_EQ(posted(), (Posted{{12, 3, 0}, {10, 1, 0}, {13, 4, 0}, {12, 3, 0}, {10, 1, 0}, {13, 4, 0}}));
}

TEST_F(VisibilityGroupTest, UnknownGroupsAndIndicesPastTheMeshesChangeNothing) {
  EXPECT_FATAL(set_visibility_group(meshes, 4, IdString32("windows"), true, groups),
               "Assertion failed: it != groups.end()\nCould not find visibility group in unit");
  {
    // Within this scope a failed assertion returns instead of stopping, which shows that the
    // unknown name posts nothing.
    ReturningErrors returning;
    set_visibility_group(meshes, 4, IdString32("windows"), true, groups);
  }
  EXPECT_TRUE(posted().empty());

  // A unit with fewer meshes than its resource's group names.
  EXPECT_FATAL(set_visibility_group(meshes, 3, IdString32("doors"), true, groups),
               "Assertion failed: index < mesh_count\nVisibility group mesh 3 of a unit with 3 meshes");
  ReturningErrors returning;
  set_visibility_group(meshes, 3, IdString32("doors"), true, groups);
  // Doors lists 2, 0, 3: the first two post and index 3 is skipped. Only the last two records are
  // compared, because the fatal call above may have posted some before it stopped.
  const auto p = posted();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ((std::array<u32, 3>{p[p.size() - 2][0], p.back()[0], p.back()[2]}), (std::array<u32, 3>{12, 10, 1}));
}

}  // namespace
}  // namespace tundra::test
