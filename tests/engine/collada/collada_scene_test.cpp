/*
 * Builds small COLLADA documents out of string fragments, reads them, and compares the resulting
 * nodes, skins and animation channels with values worked out by hand. The helpers write one
 * fragment each, and document() joins them around a fixed quad mesh in centimetres, so expected
 * lengths are a hundredth of those written. Well-formed input goes through the fixture's read(),
 * and the tests delete the document with the fixture's allocator when done. Damaged input goes
 * through error_of(), which yields the message to compare. The last test reads the sample arm file
 * instead of built text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/collada/collada_document.h"
#include "tests/engine/collada/collada_test_support.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

using test::collada_text;
using test::INPUTS;
using test::mesh_text;

class ColladaSceneTest : public test::ColladaTest {};

// The visual_scene element is written even when no nodes are given, because a document without one
// is refused.
std::string scene(const std::string& nodes) {
  return "<library_visual_scenes><visual_scene>" + nodes + "</visual_scene></library_visual_scenes>";
}

// A document of the quad mesh "g", the controllers, animations and nodes given, in centimetres.
std::string document(const std::string& controllers, const std::string& animations, const std::string& nodes) {
  // Each corner takes three indices, one per input, so the nine numbers before the double space
  // are triangle 0 1 2 and the rest are triangle 0 2 3. The four positions are the vertices that
  // skin() weights by default.
  return collada_text(mesh_text(std::string("<triangles count='2'>") + INPUTS +
                                "<p>0 0 0 1 0 1 2 0 2  0 0 0 2 0 2 3 0 3</p></triangles>"),
                      "<unit meter='0.01'/>",
                      "<library_controllers>" + controllers + "</library_controllers><library_animations>" +
                          animations + "</library_animations>" + scene(nodes));
}

// Writes controller "c" on mesh "g" with two joints, a and b. `vcount` gives the number of
// influences of each vertex and `v` lists them as pairs of joint index and weight index. `count`
// is passed separately from `vcount` so that a test can make the two disagree. `extra` lands ahead
// of the valid bind shape matrix, which lets a test put a damaged one where it is found first.
std::string skin(const std::string& weights, const std::string& vcount, const std::string& v,
                 const std::string& count = "4", const std::string& extra = "") {
  // The count of the weight accessor is the number of spaces in `weights` plus one, so values must
  // be separated by single spaces: "2 1 0.5" has two spaces and counts 3.
  return "<controller id='c' name='C'><skin source='#g'>" + extra +
         "<bind_shape_matrix>1 0 0 10  0 1 0 20  0 0 1 30  0 0 0 1</bind_shape_matrix>"
         "<source id='c-j'><Name_array id='c-j-a'>a b</Name_array><technique_common><accessor source='#c-j-a' "
         "count='2'><param name='JOINT' type='name'/></accessor></technique_common></source>"
         "<source id='c-m'><float_array id='c-m-a'>1 0 0 100  0 1 0 0  0 0 1 0  0 0 0 1  2 0 0 0  0 2 0 0  0 0 2 "
         "0  0 0 0 1</float_array><technique_common><accessor source='#c-m-a' count='2' stride='16'>"
         "<param name='T' type='float4x4'/></accessor></technique_common></source>"
         "<source id='c-w'><float_array id='c-w-a'>" + weights + "</float_array><technique_common><accessor "
         "source='#c-w-a' count='" + std::to_string(std::count(weights.begin(), weights.end(), ' ') + 1) +
         "'><param name='W' type='float'/></accessor></technique_common></source>"
         "<joints><input semantic='JOINT' source='#c-j'/><input semantic='INV_BIND_MATRIX' source='#c-m'/></joints>"
         "<vertex_weights count='" + count + "'><input semantic='JOINT' source='#c-j' offset='0'/>"
         "<input semantic='WEIGHT' source='#c-w' offset='1'/><vcount>" + vcount + "</vcount><v>" + v +
         "</v></vertex_weights></skin></controller>";
}

// Writes one param per component, so the number of params agrees with the stride.
std::string float_source(const std::string& id, const std::string& values, int count, int stride) {
  std::string params;
  for (int i = 0; i < stride; ++i)
    params += "<param name='P' type='float'/>";
  return test::float_source(id, values, count, stride, params);
}

// An animation element of one channel; `interpolations` empty leaves the input out.
std::string animation(const std::string& id, const std::string& target, const std::string& times, int count,
                      const std::string& values, int components, const std::string& interpolations,
                      const std::string& nested = "") {
  // The nested animation is written before this one's own sources. Source ids are derived from
  // `id`, so a nested animation needs a different id to keep its references apart.
  std::string text = "<animation id='" + id + "'>" + nested + float_source(id + "-t", times, count, 1) +
                     float_source(id + "-v", values, count, components);
  if (!interpolations.empty())
    text += "<source id='" + id + "-i'><Name_array id='" + id + "-i-a'>" + interpolations +
            "</Name_array><technique_common><accessor source='#" + id + "-i-a' count='" + std::to_string(count) +
            "'><param name='I' type='name'/></accessor></technique_common></source>";
  text += "<sampler><input semantic='INPUT' source='#" + id + "-t'/><input semantic='OUTPUT' source='#" + id + "-v'/>";
  // This condition must match the one that writes the source above, or the input would refer to a
  // source that is not in the text.
  if (!interpolations.empty())
    text += "<input semantic='INTERPOLATION' source='#" + id + "-i'/>";
  // The channel names "#s" although the sampler carries no id. The tests still expect these
  // channels to be read, so the sampler is not looked up through this reference.
  return text + "</sampler><channel source='#s' target='" + target + "'/></animation>";
}

// Copies the 16 elements in storage order. The engine's matrices are for row vectors, so a
// translation shows up in elements 12 to 14.
std::vector<f32> values_of(const Matrix4x4& m) { return std::vector<f32>(m.v, m.v + 16); }

// The ASSERT on the sizes leaves only this helper, not the calling test. It keeps the loop from
// indexing past the end of the shorter vector.
void expect_near(const std::vector<f32>& a, const std::vector<f32>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], b[i], 1e-6f) << what << " [" << i << "]";
}

TEST_F(ColladaSceneTest, TransformElementsComposeInTheOrderWritten) {
  // Each case is the content of a single node. Only translations are converted to metres: 1 2 3
  // becomes 0.01 0.02 0.03, while scale factors and rotations stay as written.
  const struct {
    const char* elements;
    // Rows are the images of the local axes. A turn of 90 degrees about Z sends +X to +Y, so the
    // first row is 0 1 0. The skew of 45 degrees adds tan(45) = 1 times x to y, which puts a 1 in
    // element 1. A lookat along +Y with +Z up is expected to be the identity, and so is a node
    // that holds only elements without a transform.
    std::vector<f32> transform;
  } cases[] = {
      {"<translate>1 2 3</translate>", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.01f, 0.02f, 0.03f, 1}},
      // The origin lands at (1, 0, 0) (in centimetres) and local +X points along +Y.
      {"<translate>100 0 0</translate><rotate>0 0 1 90</rotate>", {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}},
      {"<matrix>1 0 0 5  0 1 0 6  0 0 1 7  0 0 0 1</matrix>", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.05f, 0.06f, 0.07f, 1}},
      {"<rotate>0.3 5 2 0</rotate>", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"<lookat>0 0 0  0 100 0  0 0 100</lookat>", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"<scale>2 3 4</scale>", {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}},
      {"<skew>45 1 0 0 0 1 0</skew>", {1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      // Scaled, then moved: the later element acts first on a point.
      {"<translate>100 0 0</translate><scale>2 2 2</scale>", {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1}},
      {"<instance_camera url='#cam'/><extra/>", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    ColladaDocument* d = read(document("", "", std::string("<node id='n' name='N'>") + c.elements + "</node>"));
    ASSERT_TRUE(d->ok()) << c.elements;
    // Stops the test before the index below if the node was not kept.
    ASSERT_EQ(d->_nodes.size(), 1u);
    expect_near(values_of(d->_nodes[0]->transform), c.transform, c.elements);
    allocator.make_delete(d);
  }
}

// The controller has to be in the document because the root node instantiates it. Ids, names and
// sids all differ here, so a lookup that used the wrong one would fail.
TEST_F(ColladaSceneTest, NodeTreesMapsAndInstances) {
  ColladaDocument* d =
      read(document(skin("1", "1 1 1 1", "0 0 0 0 1 0 1 0"), "",
                    "<node id='root' name='Root' sid='r'><node id='kid' name='Kid' sid='k'>"
                    "<instance_geometry url='#g'><bind_material/></instance_geometry></node>"
                    "<instance_controller url='#c'/><instance_light url='#l'/></node>"
                    "<node id='amb' name='EnvironmentAmbientLight'/><node name='NoId'/>"));
  ASSERT_TRUE(d->ok());
  ASSERT_EQ(d->_nodes.size(), 2u);  // the ambient light is read but not a top-level node
  const collada::Node& root = *d->_nodes[0];
  EXPECT_STREQ(root.name.c_str(), "Root");
  EXPECT_EQ(root.parent, nullptr);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0]->parent, &root);
  ASSERT_EQ(root.children[0]->geometries.size(), 1u);
  // Pointer equality: a node refers to the document's own geometry record, and the skin below is
  // checked the same way.
  EXPECT_EQ(root.children[0]->geometries[0], d->_geometries[0]);
  // The instance_light beside the controller has no definition in the document, yet the read
  // succeeds and only the skin is listed.
  ASSERT_EQ(root.skins.size(), 1u);
  EXPECT_EQ(root.skins[0], d->_skins[0]);
  EXPECT_TRUE(d->_node_map.has(String("amb")));
  EXPECT_EQ(d->_node_map.find(String("kid"))->value, root.children[0]);
  EXPECT_EQ(d->_node_map.find(String(""))->value, d->_nodes[1]);  // nodes without an id share ""
  // A sid resolves to the node's name, not its id, and child nodes are found as well as top-level
  // ones. An unknown sid gives an empty name.
  EXPECT_STREQ(d->node_name_for_sid(String("k")).c_str(), "Kid");
  EXPECT_STREQ(d->node_name_for_sid(String("r")).c_str(), "Root");
  EXPECT_TRUE(d->node_name_for_sid(String("x")).empty());
  allocator.make_delete(d);
}

// The pairs in `v` index the weights 2, 1 and 0.5. Vertex 0 takes weight 2 twice, so each becomes
// 2 / 4 = 0.5. Vertex 1 has a single weight of 1. Vertex 2 has no influences. Vertex 3 takes 0.5,
// 0.5 and 1, which sum to 2 and become 0.25, 0.25 and 0.5.
TEST_F(ColladaSceneTest, SkinsNormaliseTheirWeights) {
  ColladaDocument* d = read(document(skin("2 1 0.5", "2 1 0 3", "0 0 1 0  1 1  0 2 1 2 0 1"), "", ""));
  ASSERT_TRUE(d->ok());
  ASSERT_EQ(d->_skins.size(), 1u);
  const collada::Skin& s = *d->_skins[0];
  EXPECT_STREQ(s.id.c_str(), "c");
  EXPECT_STREQ(s.name.c_str(), "C");
  EXPECT_EQ(d->_skin_map.find(String("c"))->value, &s);
  EXPECT_EQ(s.geometry, d->_geometries[0]);
  // Transposed into the last row, in metres.
  expect_near(values_of(s.bind_shape_matrix), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1f, 0.2f, 0.3f, 1}, "bind shape");
  ASSERT_EQ(s.joints.size(), 2u);
  EXPECT_STREQ(s.joints[0].name.c_str(), "a");
  EXPECT_STREQ(s.joints[1].name.c_str(), "b");
  // Joints and matrices are paired by position in their sources. The matrix of joint a moves by
  // 100 cm, hence the 1 in element 12. The scale of 2 in the matrix of joint b is not affected by
  // the unit.
  expect_near(values_of(s.joints[0].inverse_bind_matrix), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}, "joint a");
  expect_near(values_of(s.joints[1].inverse_bind_matrix), {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}, "joint b");
  ASSERT_EQ(s.weights.size(), 4u);
  const struct {
    std::vector<i32> joints;
    std::vector<f32> weights;
  } vertices[] = {{{0, 1}, {0.5f, 0.5f}}, {{1}, {1}}, {{}, {}}, {{0, 1, 0}, {0.25f, 0.25f, 0.5f}}};
  for (u32 i = 0; i < 4; ++i) {
    ASSERT_EQ(s.weights[i].size(), vertices[i].joints.size()) << i;
    for (u32 k = 0; k < s.weights[i].size(); ++k) {
      EXPECT_EQ(s.weights[i][k].joint, vertices[i].joints[k]) << i;
      EXPECT_NEAR(s.weights[i][k].weight, vertices[i].weights[k], 1e-6f) << i;
    }
  }
  // The largest influence count of any vertex, here the 3 of the last one.
  EXPECT_EQ(s.max_vertex_weights, 3u);
  allocator.make_delete(d);
}

TEST_F(ColladaSceneTest, WeightsSummingToZeroAreKeptAndWarnedOnce) {
  // The capture starts before the read because the warning is logged while the document is being
  // read.
  test::LogCapture log;
  // Weight index 0 holds the value 0. Vertex 0 uses it twice and vertex 2 once, so two vertices
  // sum to 0, and one message reports both. Dividing by such a sum would give NaN, so their
  // weights must stay 0.
  ColladaDocument* d = read(document(skin("0 1", "2 1 1 1", "0 0 1 0  0 1  1 0  0 1", "4"), "", ""));
  ASSERT_TRUE(d->ok());
  const collada::Skin& s = *d->_skins[0];
  EXPECT_EQ(s.weights[0][0].weight, 0.0f);
  EXPECT_EQ(s.weights[0][1].weight, 0.0f);
  EXPECT_EQ(s.weights[1][0].weight, 1.0f);
  EXPECT_NE(log.text().find("2 vertices of controller \"c\" in t.dae have weights summing to 0"), std::string::npos)
      << log.text();
  allocator.make_delete(d);
}

// Animations are compared by position. The expected order is fov, inner, outer, root: inner comes
// ahead of the animation that contains it, move is dropped for its parameter, and the animation
// without a channel adds no record.
TEST_F(ColladaSceneTest, ChannelsHoldStepKeysAndKeepOnlyMatricesAndFieldsOfView) {
  // Both matrices are written for column vectors: m0 moves by 100, 200 and 300 cm, and m1 turns by
  // 90 degrees about Z.
  const std::string m0 = "1 0 0 100  0 1 0 200  0 0 1 300  0 0 0 1";
  const std::string m1 = "0 -1 0 0  1 0 0 0  0 0 1 0  0 0 0 1";
  ColladaDocument* d = read(document(
      "",
      animation("fov", "Camera/yfov", "0 1", 2, "30 60", 1, "STEP LINEAR") +
          animation("move", "n/translate", "0 1", 2, "1 2 3 4 5 6", 3, "LINEAR LINEAR") +
          animation("outer", "kid/matrix", "0", 1, m0, 16, "LINEAR",
                    animation("inner", "Camera/yfov", "0 1 2", 3, "1 2 3", 1, "LINEAR LINEAR STEP")) +
          animation("root", "Root/matrix", "0 1", 2, m0 + "  " + m1, 16, "LINEAR LINEAR") +
          "<animation id='no_channel'><sampler/></animation>",
      "<node id='n' name='Root'><node name='kid'/></node>"));
  ASSERT_TRUE(d->ok());
  ASSERT_EQ(d->_animations.size(), 4u);  // the translation is dropped; nested channels come first
  const collada::Animation& fov = *d->_animations[0];
  // The channel's target is split at the slash into the node or camera name and the parameter.
  EXPECT_STREQ(fov.target.c_str(), "Camera");
  EXPECT_STREQ(fov.parameter.c_str(), "yfov");
  // A STEP key is held by an extra key at the time of the next one with the old value. The keys 30
  // at 0 and 60 at 1 become 30 at 0, 30 at 1 and 60 at 1, so linear interpolation over the result
  // still jumps. Field of view values keep the unit they are written in.
  EXPECT_EQ(std::vector<f32>(fov.times.begin(), fov.times.end()), (std::vector<f32>{0, 1, 1}));
  EXPECT_EQ(std::vector<f32>(fov.values.begin(), fov.values.end()), (std::vector<f32>{30, 30, 60}));
  // A STEP on the last key adds nothing, because no later key exists to hold the value up to.
  const collada::Animation& inner = *d->_animations[1];
  EXPECT_EQ(std::vector<f32>(inner.times.begin(), inner.times.end()), (std::vector<f32>{0, 1, 2}));  // last STEP
  const collada::Animation& kid = *d->_animations[2];
  EXPECT_STREQ(kid.target.c_str(), "kid");
  EXPECT_STREQ(kid.parameter.c_str(), "matrix");
  expect_near(std::vector<f32>(kid.values.begin(), kid.values.end()),
              {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}, "transposed, in metres");
  // A top-level node's matrices get the root's axes.
  const collada::Animation& root = *d->_animations[3];
  // Two LINEAR keys of 16 values each, with no key added. The channel's target is the name of the
  // top-level node, whose id is "n".
  ASSERT_EQ(root.values.size(), 32u);
  // The translation of m0 is (1, 2, 3) in metres. The change of axes keeps x, moves y into z and
  // negates z into y, which gives (1, -3, 2). The rotation part is not the identity because the
  // node's local axes are remapped too: local x takes the place of z, y of x and z of y.
  expect_near(std::vector<f32>(root.values.begin(), root.values.begin() + 16),
              {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, -3, 2, 1}, "root key 0");
  // The same change of axes around the turn of m1: its transposed rows (0, 1, 0), (-1, 0, 0), (0,
  // 0, 1) become (0, -1, 0), (0, 0, 1), (-1, 0, 0).
  expect_near(std::vector<f32>(root.values.begin() + 16, root.values.end()),
              {0, -1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0, 1}, "root key 1");
  allocator.make_delete(d);
}

TEST_F(ColladaSceneTest, DamagedSkinsNodesAndChannelsAreRefusedNamingTheFile) {
  // An identity matrix. It gives the Bezier case two complete keys, so the interpolation is the
  // only thing left to refuse.
  const std::string m = "1 0 0 0  0 1 0 0  0 0 1 0  0 0 0 1";
  // Each case is damaged in one way so that a single check decides the message. The vertex with
  // six influences has all six pairs in `v`, which keeps the check for running past the end out of
  // the way; the limit is tested before an influence is added, so five are still accepted. Joint
  // and weight indices are valid from 0 up to the count less one, so 2 of 2 is refused. A rotate
  // of "0 0 1 x" stops at the x and counts 3 values.
  const struct {
    std::string controllers, animations, nodes;
    // The text without its ending " in t.dae", which the comparison adds. Messages that start with
    // "Assertion failed" quote the checked expression, so rewording a condition in the reader
    // means changing the text here too.
    std::string message;
  } cases[] = {
      {"<controller id='m'><morph source='#g'/></controller>", "", "",
       "Assertion failed: skin_xml.exists()\nOnly skin controllers supported. (controller \"m\")"},
      {"<controller id='m'><skin source='#h'/></controller>", "", "",
       "Assertion failed: mesh != _geometry_map.end()\nGeometry \"h\" of controller \"m\""},
      {"<controller id='m'><skin source='g'/></controller>", "", "",
       "Assertion failed: uri[0] == '#'\nReference \"g\" of element \"skin\""},
      {skin("1", "6", "0 0 1 0 0 0 1 0 0 0 1 0", "1"), "", "",
       "Assertion failed: influences.size() < 5\nVertex 0 of controller \"c\" has more than 5 influences"},
      {skin("1", "1", "-1 0", "1"), "", "", "Vertex 0 of controller \"c\" names joint -1 of 2"},
      {skin("1", "1 1", "0 0 2 0", "2"), "", "", "Vertex 1 of controller \"c\" names joint 2 of 2"},
      {skin("1 2", "1", "0 2", "1"), "", "", "Vertex 0 of controller \"c\" names weight 2 of 2"},
      {skin("1", "1 2", "0 0 1 0", "2"), "", "", "Vertex 1 of controller \"c\" has 2 influences past the end of v"},
      {skin("1", "1 1", "0 0 1 0", "3"), "", "", "Controller \"c\" counts 3 vertices but weights 2"},
      {skin("1", "1", "0 0", "1", "<bind_shape_matrix>1 2 3</bind_shape_matrix>"), "", "",
       "The bind_shape_matrix of controller \"c\" holds 3 values of the 16 it needs"},
      {"", "", "<node name='n'><translate>1 2</translate></node>",
       "The translate of node \"n\" holds 2 values of the 3 it needs"},
      {"", "", "<node name='n'><matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0</matrix></node>",
       "The matrix of node \"n\" holds 15 values of the 16 it needs"},
      {"", "", "<node name='n'><rotate>0 0 1 x</rotate></node>",
       "The rotate of node \"n\" holds 3 values of the 4 it needs"},
      {"", "", "<node name='n'><instance_geometry url='#h'/></node>",
       "Assertion failed: found != _geometry_map.end()\nGeometry \"#h\" of node \"n\""},
      {"", "", "<node name='n'><instance_controller url='#c'/></node>",
       "Assertion failed: found != _skin_map.end()\nController \"#c\" of node \"n\""},
      {"", "", "<node name='n'><instance_geometry/></node>", "Missing attribute \"url\" of element \"instance_geometry\""},
      {"", animation("a", "n/matrix", "0 1", 2, m + " " + m, 16, "BEZIER BEZIER"), "",
       "Assertion failed: kind != String(\"BEZIER\")\nBezier interpolation not supported (channel \"n/matrix\", "
       "key 0)"},
      {"", animation("a", "n/yfov", "0 1", 2, "1 2", 1, ""), "",
       "Assertion failed: step || kind == String(\"LINEAR\")\nChannel \"n/yfov\", "
       "key 0: \"\""},
      {"", animation("a", "n/yfov", "0 1", 2, "1 2", 1, "LINEAR HERMITE"), "",
       "Assertion failed: step || kind == String(\"LINEAR\")\nChannel \"n/yfov\", "
       "key 1: \"HERMITE\""},
      {"", animation("a", "n/yfov", "0 1", 2, "1 2 3 4", 2, "LINEAR LINEAR"), "",
       "Channel \"n/yfov\" has values of 2 components, not 1"},
      {"", animation("a", "n/matrix", "0 1", 2, "1 2 3 4 5 6 7 8 9 10 11 12", 6, "LINEAR LINEAR"), "",
       "Channel \"n/matrix\" has values of 6 components, not 16"},
      {"", animation("a", "n/yfov", "0 2 1", 3, "1 2 3", 1, "LINEAR LINEAR LINEAR"), "",
       "Key 2 of channel \"n/yfov\" goes back in time"},
      {"", "<animation>" + float_source("t", "0 1", 2, 1) + float_source("v", "1", 1, 1) +
               "<sampler><input semantic='INPUT' source='#t'/><input semantic='OUTPUT' source='#v'/></sampler>"
               "<channel target='n/yfov'/></animation>",
       "", "Assertion failed: times.count == values.count\nChannel \"n/yfov\" has 2 times and 1 values"},
      {"", "<animation><sampler><param/></sampler><channel target='n/yfov'/></animation>", "",
       "Assertion failed: named(input_xml, \"input\")\nElement \"param\" in the sampler of \"n/yfov\""},
      {"", "<animation><channel/></animation>", "", "Missing attribute \"target\" of element \"channel\""},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the fragments are printed to show
  // which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(document(c.controllers, c.animations, c.nodes)), c.message + " in t.dae")
        << c.controllers << c.animations << c.nodes;
  // Tested apart from the table because document() adds a visual scene to every case.
  EXPECT_EQ(error_of(collada_text("", "", "")), "Assertion failed: scene.exists()\nNo visual scene in t.dae");
}

TEST_F(ColladaSceneTest, TheSampleArmsSkinNodesAndChannels) {
  ColladaDocument* d = read(test::file_text(TUNDRA_ARM_DAE));
  ASSERT_TRUE(d->ok());
  ASSERT_EQ(d->_skins.size(), 1u);
  const collada::Skin& s = *d->_skins[0];
  EXPECT_STREQ(s.id.c_str(), "arm_skin");
  EXPECT_EQ(s.geometry, d->_geometries[0]);
  // Element 13 is the y translation, since the matrix is transposed for row vectors.
  EXPECT_NEAR(s.bind_shape_matrix.v[13], 1.0f, 1e-6f);  // 100 cm up
  ASSERT_EQ(s.joints.size(), 3u);
  const char* joints[] = {"shoulder", "elbow", "wrist"};
  for (u32 j = 0; j < 3; ++j) {
    EXPECT_STREQ(s.joints[j].name.c_str(), joints[j]);
    // The skin's joint names are sids, which have to resolve to nodes; in this file the sid and
    // the node name are the same word.
    EXPECT_STREQ(d->node_name_for_sid(s.joints[j].name).c_str(), joints[j]);
  }
  ASSERT_EQ(s.weights.size(), 18u);
  EXPECT_EQ(s.max_vertex_weights, 3u);
  EXPECT_EQ(s.weights[0].size(), 1u);
  // Two equal weights of 2 normalise to 2 / 4 = 0.5 each.
  ASSERT_EQ(s.weights[6].size(), 2u);  // weighted 2 and 2
  EXPECT_EQ(s.weights[6][0].weight, 0.5f);
  EXPECT_EQ(s.weights[6][1].weight, 0.5f);
  EXPECT_EQ(s.weights[7].size(), 3u);

  // The ambient light node is not counted among the top-level nodes, but the map checked below
  // still holds it.
  ASSERT_EQ(d->_nodes.size(), 2u);
  EXPECT_STREQ(d->_nodes[0]->name.c_str(), "arm_root");
  EXPECT_STREQ(d->_nodes[1]->name.c_str(), "arm");
  ASSERT_EQ(d->_nodes[1]->skins.size(), 1u);
  EXPECT_TRUE(d->_node_map.has(String("EnvironmentAmbientLight")));

  ASSERT_EQ(d->_animations.size(), 4u);
  const char* targets[] = {"arm_root", "shoulder", "elbow", "wrist"};
  // The order of the animations is part of the expectation, and the index 2 used for the elbow
  // below depends on it.
  for (u32 a = 0; a < 4; ++a) {
    EXPECT_STREQ(d->_animations[a]->target.c_str(), targets[a]);
    EXPECT_STREQ(d->_animations[a]->parameter.c_str(), "matrix");
  }
  const collada::Animation& elbow = *d->_animations[2];
  // The time 2 appears twice, the shape that holding a STEP key leaves. The values must grow with
  // the times, hence 4 keys of 16 values.
  EXPECT_EQ(std::vector<f32>(elbow.times.begin(), elbow.times.end()), (std::vector<f32>{0, 1, 2, 2}));
  EXPECT_EQ(elbow.values.size(), 4u * 16);
  allocator.make_delete(d);
}

}  // namespace
}  // namespace tundra
