/*
 * Checks how a skin from a Collada document becomes a palette of skinning matrices. A document is
 * read from text and a scene graph built from it; compile_bind_matrices then fills the bind
 * matrices of a SkinData, and compile its joint nodes. skin_matrices combines both with the
 * graph's world matrices, so the graph must exist before compile and its world matrices must be
 * set before the palette is taken. Each test gives its documents back through the allocator.
 */
#include "engine/geometry/skinning.h"

#include <gtest/gtest.h>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <string>
#include <vector>

#include "engine/collada/collada_document.h"
#include "engine/renderer/variable_binders.h"
#include "engine/scene/scene_graph.h"
#include "foundation/math/matrix.h"
#include "tests/engine/collada/collada_test_support.h"

namespace tundra {
namespace {

class SkinningTest : public test::ColladaTest {
protected:
  // A document whose skin "c" on the quad mesh has the joints given, each with inverse bind
  // matrix k: a translation by (k, 0, 0) centimetres, under the bind shape given. Its nodes: "Hip"
  // (sid "hp") with the child "Knee" (sid "kn").
  ColladaDocument* document(const std::vector<std::string>& joints, const std::string& bind_shape) {
    std::string names, matrices;
    for (size_t k = 0; k < joints.size(); ++k) {
      names += joints[k] + " ";
      // The text is row-major with the translation in the fourth column, so k ends the first row.
      matrices += "1 0 0 " + std::to_string(k) + "  0 1 0 0  0 0 1 0  0 0 0 1 ";
    }
    const std::string n = std::to_string(joints.size());
    const std::string controller =
        "<library_controllers><controller id='c'><skin source='#g'><bind_shape_matrix>" + bind_shape +
        "</bind_shape_matrix><source id='c-j'><Name_array id='c-j-a'>" + names +
        "</Name_array><technique_common><accessor source='#c-j-a' count='" + n +
        "'><param name='JOINT' type='name'/></accessor></technique_common></source><source id='c-m'><float_array "
        "id='c-m-a'>" + matrices + "</float_array><technique_common><accessor source='#c-m-a' count='" + n +
        "' stride='16'><param name='T' type='float4x4'/></accessor></technique_common></source><joints><input "
        "semantic='JOINT' source='#c-j'/><input semantic='INV_BIND_MATRIX' source='#c-m'/></joints><vertex_weights "
        "count='0'><input semantic='JOINT' source='#c-j' offset='0'/><vcount/><v/></vertex_weights></skin>"
        "</controller></library_controllers>";
    const std::string scene = "<library_visual_scenes><visual_scene><node id='hip' name='Hip' sid='hp'><node id='knee' "
                              "name='Knee' sid='kn'/></node></visual_scene></library_visual_scenes>";
    ColladaDocument* d = read(test::collada_text(test::mesh_text(""), "<unit meter='0.01'/>", controller + scene));
    // EXPECT rather than ASSERT, which gtest allows only in functions returning void. The caller
    // gets the document even after a failure and has to release it with make_delete.
    EXPECT_TRUE(d->ok());
    return d;
  }

  static void build(const ColladaDocument& d, SceneGraph& graph, Allocator& a) { test::build_scene_graph(d, graph, a); }
};

const char* const IDENTITY_TEXT = "1 0 0 0  0 1 0 0  0 0 1 0  0 0 0 1";

// Row-vector layout: the translation sits in elements 12 to 14, unlike in the document text, where
// it ends the first three rows.
Matrix4x4 translation(f32 x, f32 y, f32 z) { return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}}; }

// A tolerance of 0 asks for equal values, though 0 and -0 still pass.
void expect_near(const f32* a, const f32* b, f32 tolerance, const char* what) {
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(a[i], b[i], tolerance) << what << " [" << i << "]";
}

// "kn" is only the sid of the node named Knee, so it cannot match by name and exercises the second
// lookup. A joint that matches neither way stops compile with a message naming the joint, the skin
// and the document.
TEST_F(SkinningTest, JointsResolveByNameThenBySid) {
  ColladaDocument* d = document({"Hip", "kn"}, IDENTITY_TEXT);
  SceneGraph graph(allocator);
  build(*d, graph, allocator);
  SkinData data(allocator);
  skinning::compile_bind_matrices(*d->_skins[0], data);
  skinning::compile(*d->_skins[0], *d, graph, data);
  ASSERT_EQ(data.joint_nodes.size(), 2u);
  EXPECT_EQ(data.joint_nodes[0], graph.find(IdString32("Hip")));
  EXPECT_EQ(data.joint_nodes[1], graph.find(IdString32("Knee")));
  // An identity bind shape leaves each joint's inverse bind matrix.
  for (u32 k = 0; k < 2; ++k)
    expect_near(data.bind_matrices[k].v, d->_skins[0]->joints[k].inverse_bind_matrix.v, 0.f, "bind");
  allocator.make_delete(d);

  d = document({"Hip", "toe"}, IDENTITY_TEXT);
  SceneGraph other(allocator);
  build(*d, other, allocator);
  SkinData missing(allocator);
  EXPECT_FATAL(skinning::compile(*d->_skins[0], *d, other, missing),
               "Assertion failed: index != SceneGraph::NOT_FOUND\nJoint \"toe\" of skin \"c\" names no node, by name or "
               "by sid, in t.dae");
  allocator.make_delete(d);
}

// The bind shape turns by 90 degrees about z and then moves by 200 along y, so the order shows. In
// the text's numbers, joint 1 gives a translation of (1, 200, 0) with the bind shape first and (0,
// 201, 0) the other way round. Joint 0 has an identity inverse bind matrix and cannot tell the two
// apart.
TEST_F(SkinningTest, BindMatricesComposeTheBindShapeFirst) {
  ColladaDocument* d = document({"Hip", "Knee"}, "0 -1 0 0  1 0 0 200  0 0 1 0  0 0 0 1");
  SkinData data(allocator);
  skinning::compile_bind_matrices(*d->_skins[0], data);
  const collada::Skin& s = *d->_skins[0];
  for (u32 k = 0; k < 2; ++k) {
    const Matrix4x4 expected = binder_math::multiply(s.bind_shape_matrix, s.joints[k].inverse_bind_matrix);
    expect_near(data.bind_matrices[k].v, expected.v, 0.f, "bind");
  }
  allocator.make_delete(d);
}

TEST_F(SkinningTest, PaletteIsBindTimesJointWorldTimesInverseMeshWorldTransposed) {
  ColladaDocument* d = read(test::file_text(TUNDRA_ARM_DAE));
  ASSERT_TRUE(d->ok());
  SceneGraph graph(allocator);
  build(*d, graph, allocator);
  graph.update_world(nullptr);
  SkinData data(allocator);
  skinning::compile_bind_matrices(*d->_skins[0], data);
  skinning::compile(*d->_skins[0], *d, graph, data);
  ASSERT_EQ(data.bind_matrices.size(), 3u);

  // Every joint at its bind pose and the mesh at the origin: every entry is the identity.
  const Matrix4x4 identity = binder_math::identity();
  // Sets each joint's world matrix to the inverse of its bind matrix, so that bind times world
  // cancels out and, with an identity mesh matrix, the palette entry must be the identity.
  for (u32 k = 0; k < 3; ++k)
    inverse(graph.world[u32(data.joint_nodes[k])], data.bind_matrices[k]);
  // Room for four matrices while the skin has three joints: the fourth, from element 48, shows
  // whether anything is written past the last joint.
  f32 palette[4 * 16];
  EXPECT_EQ(skinning::skin_matrices(palette, identity, graph.world, data, 64), 3u);
  for (u32 k = 0; k < 3; ++k)
    expect_near(palette + 16 * k, identity.v, 1e-6f, "bind pose");

  // The elbow turned and the mesh placed anywhere: glm's product of the same matrices.
  const u32 elbow = u32(graph.find(IdString32("elbow")));
  // glm multiplies the turn on the right, so the elbow turns about its own z axis and keeps its
  // position.
  const glm::mat4 turned = glm::rotate(glm::make_mat4(graph.world[elbow].v), glm::radians(90.f), glm::vec3(0, 0, 1));
  memcpy(graph.world[elbow].v, glm::value_ptr(turned), 64);
  const Matrix4x4 mesh_world = translation(0.5f, 1.f, -2.f);
  const Matrix4x4 m = binder_math::rigid_inverse(mesh_world);
  const f32 sentinel = 12345.f;
  std::fill(palette, palette + 64, sentinel);
  EXPECT_EQ(skinning::skin_matrices(palette, m, graph.world, data, 64), 3u);
  for (u32 k = 0; k < 3; ++k) {
    // glm's column-major value of a row-vector matrix is its transpose: (B W M)^T = M^T W^T B^T.
    const glm::mat4 p = glm::make_mat4(m.v) * glm::make_mat4(graph.world[u32(data.joint_nodes[k])].v) *
                        glm::make_mat4(data.bind_matrices[k].v);
    // Being transposed, a palette entry has its translation in elements 3, 7 and 11 instead of 12
    // to 14.
    expect_near(palette + 16 * k, glm::value_ptr(glm::transpose(p)), 1e-5f, "posed");
  }
  EXPECT_EQ(palette[48], sentinel);

  // A palette of two entries takes the first two joints only.
  std::fill(palette, palette + 64, sentinel);
  // The last argument is a limit in matrices and the return value the number written, the smaller
  // of the limit and the joint count.
  EXPECT_EQ(skinning::skin_matrices(palette, m, graph.world, data, 2), 2u);
  EXPECT_NE(palette[16], sentinel);
  EXPECT_EQ(palette[32], sentinel);

  // No joints: empty vectors, nothing written.
  std::fill(palette, palette + 64, sentinel);
  SkinData none(allocator);
  collada::Skin empty(allocator);
  skinning::compile_bind_matrices(empty, none);
  skinning::compile(empty, *d, graph, none);
  EXPECT_TRUE(none.bind_matrices.empty());
  EXPECT_TRUE(none.joint_nodes.empty());
  EXPECT_EQ(skinning::skin_matrices(palette, m, graph.world, none, 64), 0u);
  EXPECT_EQ(palette[0], sentinel);
  allocator.make_delete(d);
}

}  // namespace
}  // namespace tundra
