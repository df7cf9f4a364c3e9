// The world transforms of the sample arm's nodes, from the records ColladaDocument reads through a
// scene graph that SceneGraphBuilder numbers and fills, equal glm's composition of the same values
// as the document writes them (column vectors, each node's elements post-multiplied in the order
// written, lengths in metres).

#include <gtest/gtest.h>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <map>
#include <string>
#include <vector>

#include "engine/collada/collada_document.h"
#include "engine/scene/scene_graph.h"
#include "tests/engine/collada/collada_test_support.h"

namespace tundra {
namespace {

class ColladaNodeOracleTest : public test::ColladaTest {};

void add(SceneGraphBuilder& builder, const collada::Node& node, std::vector<const collada::Node*>& added) {
  builder.add_node(&node, node.parent, IdString32(node.name.c_str()));
  builder.set_local_transform(&node, node.transform);
  added.push_back(&node);
  for (const collada::Node* child : node.children)
    add(builder, *child, added);
}

TEST_F(ColladaNodeOracleTest, SampleWorldTransformsEqualGlmCompositions) {
  ColladaDocument* d = read(test::file_text(TUNDRA_ARM_DAE));
  ASSERT_TRUE(d->ok());
  std::map<std::string, Matrix4x4> ours;
  {
    SceneGraphBuilder builder(allocator);
    std::vector<const collada::Node*> added;
    for (const collada::Node* node : d->_nodes)
      add(builder, *node, added);
    SceneGraph graph(allocator);
    builder.build(graph);
    graph.update_world(nullptr);
    for (const collada::Node* node : added) {
      SceneGraphNodeRef ref;
      builder.reference(node, ref);
      builder.node_index(ref, graph);
      ours[node->name.c_str()] = graph.world[u32(ref.index)];
    }
  }

  const f32 m = 0.01f;
  const glm::mat4 one(1.0f);
  const glm::mat4 root = glm::translate(one, glm::vec3(0, 100, 0) * m);
  const glm::mat4 shoulder = root * glm::translate(one, glm::vec3(0, 0, 0));
  const f32 elbow_written[16] = {1, 0, 0, 0, 0, 1, 0, 15 * m, 0, 0, 1, 0, 0, 0, 0, 1};
  const glm::mat4 elbow = shoulder * glm::transpose(glm::make_mat4(elbow_written));
  const glm::mat4 wrist = elbow * glm::translate(one, glm::vec3(0, 15, 0) * m);
  // skew 10 degrees, rotation axis (0, 1, 0), translation axis (1, 0, 0): v' = v + tan(a) (r . v) t.
  glm::mat4 skew(1.0f);
  skew[1][0] = std::tan(glm::radians(10.0f));  // column 1 (r = y), row 0 (t = x)
  const glm::mat4 pad = elbow * glm::translate(one, glm::vec3(4, 0, 0) * m) * glm::scale(one, glm::vec3(1, 1, 2)) * skew;
  const std::map<std::string, glm::mat4> theirs = {{"arm_root", root}, {"shoulder", shoulder}, {"elbow", elbow},
                                                   {"wrist", wrist},   {"elbow_pad", pad},     {"arm", one}};
  ASSERT_EQ(ours.size(), theirs.size());
  for (const auto& [name, expected] : theirs) {
    ASSERT_TRUE(ours.count(name)) << name;
    // glm stores columns one after another: the engine's row-vector matrix, element by element.
    const f32* e = glm::value_ptr(expected);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(ours[name].v[i], e[i], 1e-5f) << name << " [" << i << "]";
  }
  allocator.make_delete(d);
}

}  // namespace
}  // namespace tundra
