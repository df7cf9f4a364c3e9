/*
 * Compiles small unit sources and checks either the loaded result or the error they raise. The
 * text helpers at the top assemble COLLADA scenes from geometry, node and controller pieces. The
 * fixture writes these beside a unit file, runs the unit compiler on them, and loads the resulting
 * bytes back, so most checks cover writer and reader together. A physics file is picked up only if
 * a test has written one before compiling, and it stays in place for the later compiles of the
 * same test. Refusals are compared with the text of the fatal message, while mistakes that are
 * merely warned about are looked up in a captured log.
 */
#include "application/world/unit_compiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/filesystem/file_system.h"
#include "tests/support/compile_source.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Row by row, so a translation sits in the fourth, eighth and twelfth number: "1 0 0 5 0 1 0 6 0 0
// 1 7 0 0 0 1" moves by (5, 6, 7).
const char* const IDENTITY_TEXT = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
// A quarter turn about z, in the COLLADA element's column-vector order.
const char* const TURNED = "0 -1 0 0 1 0 0 0 0 0 1 0 0 0 0 1";

// One triangle of positions, its corners at the origin and at `size` along x and y.
std::string geometry(const std::string& id, const std::string& size = "1") {
  // The inner ids are all derived from `id`, so several geometries can stand in one document
  // without clashing. With size "1" the nine numbers read 0 0 0, 1 0 0, 0 1 0: three corners of
  // three coordinates, matching the count and stride of the accessor.
  return "<geometry id='" + id + "' name='" + id + "'><mesh><source id='" + id + "-p'><float_array id='" + id +
         "-pa' count='9'>0 0 0 " + size + " 0 0 0 " + size + " 0</float_array><technique_common><accessor source='#" +
         id + "-pa' count='3' stride='3'><param name='X' type='float'/><param name='Y' type='float'/><param name='Z' "
         "type='float'/></accessor></technique_common></source><vertices id='" + id + "-v'><input semantic='POSITION' "
         "source='#" + id + "-p'/></vertices><triangles material='stone' count='1'><input semantic='VERTEX' source='#" +
         id + "-v' offset='0'/><p>0 1 2</p></triangles></mesh></geometry>";
}

// A skin "c" over geometry g1 whose one joint is the node "root".
const char* const CONTROLLER =
    "<library_controllers><controller id='c'><skin source='#g1'><bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"
    "</bind_shape_matrix><source id='c-j'><Name_array id='c-j-a' count='1'>root</Name_array><technique_common>"
    "<accessor source='#c-j-a' count='1'><param name='JOINT' type='name'/></accessor></technique_common></source>"
    "<source id='c-m'><float_array id='c-m-a' count='16'>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</float_array>"
    "<technique_common><accessor source='#c-m-a' count='1' stride='16'><param name='T' type='float4x4'/></accessor>"
    "</technique_common></source><source id='c-w'><float_array id='c-w-a' count='1'>1</float_array><technique_common>"
    "<accessor source='#c-w-a' count='1'><param name='W' type='float'/></accessor></technique_common></source>"
    "<joints><input semantic='JOINT' source='#c-j'/><input semantic='INV_BIND_MATRIX' source='#c-m'/></joints>"
    "<vertex_weights count='3'><input semantic='JOINT' source='#c-j' offset='0'/><input semantic='WEIGHT' "
    "source='#c-w' offset='1'/><vcount>1 1 1</vcount><v>0 0 0 0 0 0</v></vertex_weights></skin></controller>"
    "</library_controllers>";

// `inside` follows the matrix and may hold instances as well as further node() texts; nesting the
// calls is what builds the parent and child relation. Id and name are the same text, so a test can
// find the node by the name it passed.
std::string node(const std::string& name, const std::string& inside, const std::string& matrix = IDENTITY_TEXT) {
  return "<node id='" + name + "' name='" + name + "'><matrix>" + matrix + "</matrix>" + inside + "</node>";
}
// The reference resolves only if the same id is among the geometries given to document().
std::string instance(const std::string& geometry) { return "<instance_geometry url='#" + geometry + "'/>"; }

// Geometries are written in the order of the list, which the tests rely on when they expect g1 as
// the first mesh and g2 as the second. `nodes` may hold several root nodes side by side.
std::string document(const std::vector<std::string>& geometries, const std::string& nodes,
                     const std::string& controllers = "") {
  std::string g;
  for (const std::string& id : geometries)
    g += geometry(id);
  return "<?xml version='1.0'?><COLLADA version='1.4.1'><asset/><library_geometries>" + g + "</library_geometries>" +
         controllers + "<library_visual_scenes><visual_scene>" + nodes +
         "</visual_scene></library_visual_scenes></COLLADA>";
}

// Three geometries: g1 on node "root", g2 on its child "a", g3 instanced by no node; an empty
// child "mount".
const std::string SCENE = document(
    {"g1", "g2", "g3"}, node("root", instance("g1") + node("a", instance("g2")) + node("mount", "")));

// Each test gets a fixture of its own and with it fresh directories, so sources never carry over
// from one test to the next, though they do between the compiles of one test.
class UnitCompilerTest : public test::TracedTest {
protected:
  // Creating a directory that already exists is no error, so a test may call this repeatedly.
  // Tests write units/u.physics several times and count on the new text replacing the old.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(sources / "units");
    sources.write(name, text);
  }

  // Compiles units/u (with whatever units/u.dae and units/u.physics hold) and loads the result.
  UnitResource* compile(const std::string& unit, const std::string& scene = SCENE) {
    // Both sources must be on disk before the compile starts. The physics file is left alone here:
    // one written earlier in the test takes part in every following compile until it is replaced.
    write("units/u.unit", unit);
    write("units/u.dae", scene);
    DataCompiler compiler(sources.path().c_str(), data.path().c_str(), "", "win32", allocator);
    // Cleared so that the list tells of this compile alone.
    missing.clear();
    // The stream goes to a member, not a local, because the sample test still needs it after this
    // function has returned.
    bytes = test::compile_source(compiler, "units/u.unit", unit_resource::compile, &missing);
    InputArchive in(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
    const IdString64 name("units/u");
    // The caller has to give the unit back through unload(), which uses the same allocator.
    return static_cast<UnitResource*>(unit_resource::load(nullptr, &name, in, allocator, nullptr));
  }
  // The unload sits inside the guarded call so that a source which unexpectedly compiles gives its
  // unit back; the test then fails on the message and not on leaked memory as well.
  std::string error_of(const std::string& unit, const std::string& scene = SCENE) {
    return test::fatal_message([&] { unload(compile(unit, scene)); });
  }
  void unload(UnitResource* r) { unit_resource::unload(nullptr, r, allocator, nullptr); }

  // A mesh object carries only the id of its name, so the text is recovered by comparing with the
  // two nodes of SCENE that draw something. Any other name turns into "?" and makes the comparison
  // fail. The order is that of the unit's renderables.
  static std::vector<std::string> renderable_names(const UnitResource& r) {
    std::vector<std::string> out;
    for (const MeshObject* m : r.renderables)
      out.push_back(m->name == IdString32("root") ? "root" : m->name == IdString32("a") ? "a" : "?");
    return out;
  }

  // Sources are read from the first directory and compiled data goes to the second. Several
  // compilers made in one test share both, which lets a later run see what an earlier one left.
  test::TempDirectory sources, data;
  // Paths the last compile looked for without finding them; empty when units/u.physics exists.
  std::vector<std::string> missing;
  std::string bytes;  // of the last compile
};

// An empty unit file has no "renderables" key, and that means no filtering, as opposed to a list
// that names nothing.
TEST_F(UnitCompilerTest, WithoutRenderablesEverythingStaysWithFlagsZero) {
  UnitResource* r = compile("");
  ASSERT_NE(r, nullptr);
  // g3 counts too, although no node draws it: unused meshes are dropped only when the unit lists
  // its renderables.
  EXPECT_EQ(r->meshes.size(), 3u);
  EXPECT_EQ(renderable_names(*r), (std::vector<std::string>{"root", "a"}));
  for (const MeshObject* m : r->renderables)
    EXPECT_EQ(m->visibility, 0u);
  // Meshes follow the geometry library and renderables follow the nodes; here both orders put g2
  // and its node "a" second.
  EXPECT_EQ(r->renderables[1]->geometry, r->meshes[1]);
  EXPECT_EQ(r->renderables[1]->node, r->scene_graph.find(IdString32("a")));
  EXPECT_EQ(r->renderables[1]->skin, nullptr);
  // This list holds only nodes that draw nothing, so "root" and "a" are absent from it, while the
  // scene graph below counts all three.
  ASSERT_EQ(r->nodes.size(), 1u);
  EXPECT_EQ(r->nodes[0]->name, IdString32("mount"));
  EXPECT_EQ(r->nodes[0]->node.index, r->scene_graph.find(IdString32("mount")));
  EXPECT_EQ(r->scene_graph.node_count(), 3u);
  EXPECT_EQ(r->scene_graph.parents[u32(r->scene_graph.find(IdString32("a")))], r->scene_graph.find(IdString32("root")));
  // The physics file was looked for: it is recorded as missing, so adding it compiles the unit again.
  EXPECT_EQ(missing, std::vector<std::string>{"units/u.physics"});
  unload(r);
}

// Listing one node is enough to switch the filter on: every node not named loses its renderable,
// and a mesh goes once no remaining renderable uses it.
TEST_F(UnitCompilerTest, RenderablesKeepTheListedNodesAndTheMeshesTheyUse) {
  UnitResource* r = compile("renderables = { a = { viewport_visible = true shadow_caster = false } }");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(renderable_names(*r), std::vector<std::string>{"a"});
  // The two booleans map to one bit each: viewport_visible gives VIEW, shadow_caster gives
  // SHADOWS. The second compile below has them swapped.
  EXPECT_EQ(r->renderables[0]->visibility, u32(MeshObject::VIEW));
  // g1 (only on the unlisted root) and g3 (on no node) are gone.
  ASSERT_EQ(r->meshes.size(), 1u);
  // g2 was at index 1 in the unfiltered unit and moves to 0 here, so the renderable's geometry has
  // to follow the mesh that was kept.
  EXPECT_EQ(r->renderables[0]->geometry, r->meshes[0]);
  unload(r);

  r = compile("renderables = { root = { viewport_visible = false shadow_caster = true } }");
  EXPECT_EQ(r->renderables[0]->visibility, u32(MeshObject::SHADOWS));
  unload(r);
  // A listed node must state both flags; there is no default to fall back on. The message has two
  // lines, the first for the author of the file, the second with the condition that failed.
  EXPECT_EQ(error_of("renderables = { a = { viewport_visible = true } }"),
            "units/u.unit: renderables.a has no \"shadow_caster\"\nAssertion failed: is_object() && _object.has(s)\n");
  // A number does not pass for a boolean, not even 1.
  EXPECT_EQ(error_of("renderables = { a = { viewport_visible = 1 shadow_caster = true } }"),
            "units/u.unit: renderables.a.viewport_visible is the number 1, where true or false is "
            "wanted\nAssertion failed: fits(*key, m.value)\n");
}

// The hull takes its triangles from the mesh of node "root", which the renderables list then
// removes. If filtering came first, there would be no geometry left to cook for the shape.
TEST_F(UnitCompilerTest, CollisionOnlyGeometryIsCookedBeforeTheRenderablesGo) {
  write("units/u.physics",
        "actors = [ { name = \"hull\" template = \"static\" node = \"root\" shapes = [ { material = \"stone\" "
        "template = \"solid\" shape = \"root\" type = \"mesh\" } ] } ]");
  UnitResource* r = compile("renderables = { a = { viewport_visible = true shadow_caster = true } }");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->actors.size(), 1u);
  ASSERT_EQ(r->actors[0]->shapes.size(), 1u);
  EXPECT_EQ(r->actors[0]->shapes[0].type, u32(SHAPE_MESH));
  // Cooked bytes in the shape prove that the mesh was still there when the physics was compiled;
  // the single mesh checked next is g2, so g1 has gone since.
  EXPECT_GT(r->actors[0]->shapes[0].cooked.size(), 0u);
  EXPECT_EQ(r->meshes.size(), 1u);
  // The physics file exists in this test, so nothing was looked for in vain.
  EXPECT_TRUE(missing.empty());
  unload(r);
}

// The node draws g1 twice, once directly and once through the skin. The two renderables share name
// and mesh, so a name alone does not identify a renderable; the skin tells them apart.
TEST_F(UnitCompilerTest, GeometryAndControllerOnOneNodeGiveOneRenderableEach) {
  UnitResource* r = compile("", document({"g1"}, node("root", instance("g1") + "<instance_controller url='#c'/>"),
                                         CONTROLLER));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->renderables.size(), 2u);
  ASSERT_EQ(r->skins.size(), 1u);
  for (const MeshObject* m : r->renderables) {
    EXPECT_EQ(m->name, IdString32("root"));
    EXPECT_EQ(m->geometry, r->meshes[0]);
  }
  // The plain instance comes first and the skinned one second.
  EXPECT_EQ(r->renderables[0]->skin, nullptr);
  EXPECT_EQ(r->renderables[1]->skin, r->skins[0]);
  // The joint is stored as an index into the scene graph, and "root" is the only node, hence 0.
  EXPECT_EQ(r->skins[0]->joint_nodes[0], 0);
  EXPECT_TRUE(r->nodes.empty());
  unload(r);
}

// The check concerns the axes alone: the first root is moved by (5, 6, 7) and passes. The second
// root is turned and draws a mesh, and passes as well because it is not the first.
TEST_F(UnitCompilerTest, OnlyTheFirstRootMustHaveIdentityAxes) {
  UnitResource* r = compile("", document({"g1"}, node("root", "", "1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1") +
                                                     node("second", instance("g1"), TURNED)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scene_graph.node_count(), 2u);
  unload(r);
  // The message prints the axes, which are the columns of the matrix text. TURNED starts with the
  // rows 0 -1 0 and 1 0 0, so its first column is 0 1 0 and its second is -1 0 0, as shown in the
  // brackets.
  EXPECT_EQ(error_of("", document({"g1"}, node("root", instance("g1"), TURNED))),
            "Assertion failed: matches(root.transform)\nRoot matrix of root is not identity it is [0.000000 1.000000 0.000000] [-1.000000 "
            "0.000000 0.000000] [0.000000 0.000000 1.000000]");
}

TEST_F(UnitCompilerTest, ScriptEventsSplitAtTheFirstDotAndDataBecomesTables) {
  UnitResource* r = compile(
      "script_events = { fire = \"Weapon.on_fire\" bare = \"on_fire\" deep = \"a.b.c\" }\n"
      "data = { count = 10 names = [\"x\", \"yz\"] on = true }\n"
      "animation_blender_bones = \"units/arm\"");
  ASSERT_NE(r, nullptr);
  // Only the first dot splits, so "a.b.c" gives "a" and "b.c". Without a dot the whole text
  // becomes the object and the function stays empty.
  struct Expected {
    const char* event;
    const char* object;
    const char* function;
  } cases[] = {{"fire", "Weapon", "on_fire"}, {"bare", "on_fire", ""}, {"deep", "a", "b.c"}};
  for (const Expected& c : cases) {
    // Events are keyed by the 32-bit id of their name; the name itself is not needed for the
    // lookup.
    const UnitScriptEvent& e = r->script_events[IdString32(c.event).id()];
    EXPECT_STREQ(e.object.c_str(), c.object) << c.event;
    EXPECT_STREQ(e.function.c_str(), c.function) << c.event;
  }
  EXPECT_STREQ(r->animation_blender_bones.c_str(), "units/arm");
  // The key is absent from the source, and that gives an empty string instead of an error.
  EXPECT_EQ(r->animation_state_machine.size(), 0u);
  // A name of another kind names nothing the author meant: it is refused, not left out.
  EXPECT_EQ(error_of("animation_state_machine = 5"),
            "units/u.unit: animation_state_machine is the number 5, where a string is wanted\nAssertion failed: "
            "fits(*key, m.value)\n");

  const DynamicData& d = r->data;
  // find() demands this output; the test makes no use of it.
  u32 link;
  // The index is signed so that a failed search can be told from a node, which is why it is
  // checked before each cast to u32.
  const i32 count = d.find(DynamicData::ROOT, IdString32("count").id(), link);
  ASSERT_GE(count, 0);
  // Numbers are expected under type 2 with an f32 as payload, so the 10 of the source is read back
  // as 10.f. Strings have type 3.
  EXPECT_EQ(d.node_type(u32(count)), 2);
  EXPECT_EQ(*static_cast<const f32*>(d.node_payload(u32(count))), 10.f);
  const u32 names = d.table(DynamicData::ROOT, IdString32("names").id());
  for (u32 i = 0; i < 2; ++i) {
    // An array becomes a table whose keys are plain indices from 0, unlike named members, which
    // are keyed by the id of their name. Error messages, in contrast, count elements from 1.
    const i32 n = d.find(names, i, link);
    ASSERT_GE(n, 0);
    EXPECT_EQ(d.node_type(u32(n)), 3);
    EXPECT_STREQ(static_cast<const char*>(d.node_payload(u32(n))), i == 0 ? "x" : "yz");
  }
  const i32 on = d.find(DynamicData::ROOT, IdString32("on").id(), link);
  ASSERT_GE(on, 0);
  EXPECT_EQ(d.node_size(u32(on)), 1u);
  unload(r);

  EXPECT_EQ(error_of("script_events = [ ]"), "units/u.unit: script_events is an array, where an object of strings is "
   "wanted\nAssertion failed: fits(*key, m.value)\n");
  EXPECT_EQ(error_of("script_events = { fire = 3 }"), "units/u.unit: script_events.fire is the number 3, where a "
   "string is wanted\nAssertion failed: fits(*key, m.value)\n");
}

// Physics actors are referred to by name, and names may repeat. The test fixes which one a
// repeated name means and that an unknown name stops the compile.
TEST_F(UnitCompilerTest, PhysicsPairsTakeTheLastActorOfTheirNameAndJointsMustNameActors) {
  // Each actor has a shape: an actor without one is refused.
  const std::string shapes =
      " shapes = [ { material = \"stone\" template = \"solid\" shape = \"root\" type = \"mesh\" } ]";
  const std::string actor = "{ name = \"hull\" template = \"static\" node = \"root\"" + shapes + " }";
  // The actors are hull, fin, hull at the indices 0, 1, 2, so "hull" names two of them.
  write("units/u.physics", "actors = [" + actor + " { name = \"fin\" template = \"t\" node = \"a\"" + shapes + " } " + actor +
                               "]\ndisable_collision_pairs = [ [\"hull\", \"fin\"] ]\n"
                               "joints = [ { name = \"hinge\" type = \"fixed\" actor_1 = \"fin\" } ]\n"
                               "movers = [ { height = 3 } ]");
  UnitResource* r = compile("");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->disabled_collision_pairs.size(), 1u);
  // The pair ["hull", "fin"] becomes (2, 1): the later hull wins over the one at index 0. Pairs
  // are stored as actor indices, whereas the joint below keeps the id of the name.
  EXPECT_EQ(r->disabled_collision_pairs[0].first, 2);
  EXPECT_EQ(r->disabled_collision_pairs[0].second, 1);
  ASSERT_EQ(r->joints.size(), 1u);
  EXPECT_EQ(r->joints[0].actor_1, IdString32("fin"));
  ASSERT_EQ(r->movers.size(), 1u);
  EXPECT_EQ(r->movers[0].height, 3.f);
  unload(r);

  // With one actor left, "keel" matches nothing. The [1] in the message is the first pair, counted
  // from 1.
  write("units/u.physics", "actors = [" + actor + "]\ndisable_collision_pairs = [ [\"hull\", \"keel\"] ]");
  EXPECT_EQ(error_of(""), "units/u.physics: disable_collision_pairs[1]: \"keel\" is no actor of the unit, where two "
                         "names of its actors are wanted\nAssertion failed: a1i >= 0 && a2i >= 0\n");
  // Only actor_2 is given and it is unknown, so the second name is checked as well as the first.
  write("units/u.physics", "actors = [" + actor + "]\njoints = [ { name = \"hinge\" type = \"fixed\" actor_2 = "
                           "\"keel\" } ]");
  EXPECT_EQ(error_of(""), "Joint hinge of units/u.physics names no actor \"keel\"");
}

// The physics file's mistakes a user makes are refused with a first line naming the file, the
// element and the key; a misspelt key compiles with a warning naming them.
TEST_F(UnitCompilerTest, ThePhysicsFilesKeysAreCheckedAgainstItsTable) {
  // An actor without a fault, so that the entry under test is the only thing the compiler can
  // object to.
  const std::string actor = "{ name = \"hull\" template = \"t\" node = \"root\" shapes = [ { material = \"m\" "
                            "template = \"s\" shape = \"root\" type = \"mesh\" } ] }";
  // One case for each kind of rule: length of an array, type of an element, range of a number, and
  // a word from a fixed set. Zero is refused as a mover's height but would be allowed as
  // max_force.
  const struct {
    std::string physics, first_line;
  } refused[] = {
      {"joints = [ { type = \"revolute\" actor_1 = \"hull\" axis_1 = [1 0] } ]",
       "units/u.physics: joints[1].axis_1 is an array, where an array of 3 numbers is wanted"},
      {"disable_collision_pairs = [ [\"hull\"] ]",
       "units/u.physics: disable_collision_pairs[1] is an array, where an array of two actor names is wanted"},
      {"disable_collision_pairs = [ \"hull\" ]",
       "units/u.physics: disable_collision_pairs[1] is the string \"hull\", where an array of two actor names is "
       "wanted"},
      {"movers = [ { height = 0 collision_filter = \"c\" } ]",
       "units/u.physics: movers[1].height is the number 0, where a number above 0, at most 1e+06 is wanted"},
      {"joints = [ { type = \"revolute\" actor_1 = \"hull\" motor = { max_force = -5 } } ]",
       "units/u.physics: joints[1].motor.max_force is the number -5, where a number of 0 or more is wanted"},
      {"actors = [ { name = \"hull\" template = \"t\" node = \"root\" shapes = [ { material = \"m\" template = "
       "\"s\" shape = \"root\" type = \"cube\" } ] } ]",
       "units/u.physics: actors[1].shapes[1].type is the string \"cube\", where one of \"sphere\", \"box\", "
       "\"capsule\", \"mesh\", \"convex\" is wanted"},
  };
  for (const auto& c : refused) {
    // A case that brings its own "actors" list stands alone; the others get the good actor in
    // front, so the name "hull" they use exists.
    write("units/u.physics", (c.physics.rfind("actors", 0) == 0 ? "" : "actors = [" + actor + "]\n") + c.physics);
    const std::string message = error_of("");
    // The second line, with the failed condition, is left out of the comparison. If a message had
    // no line break, find() would give npos and substr() would return the whole message.
    EXPECT_EQ(message.substr(0, message.find('\n')), c.first_line) << c.physics << "\n" << message;
  }
  test::LogCapture log;
  // "axis" and "hieght" are unknown keys. They only cause warnings, so the unit must still compile
  // and load.
  write("units/u.physics", "actors = [" + actor + "]\njoints = [ { type = \"fixed\" actor_1 = \"hull\" "
                           "axis = [0 0 1] } ]\nmovers = [ { hieght = 2 } ]");
  UnitResource* r = compile("");
  ASSERT_NE(r, nullptr);
  unload(r);
  EXPECT_NE(log.text().find("units/u.physics: joints[1].axis is no key of a joint source"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("units/u.physics: movers[1].hieght is no key of a mover source"), std::string::npos)
      << log.text();

  // Keys that are legal but read by nothing: a limit on a joint of a type without limits, an upper
  // limit without its lower one, a second mover.
  log.clear();
  write("units/u.physics", "actors = [" + actor + "]\njoints = [ { name = \"weld\" type = \"fixed\" actor_1 = "
                           "\"hull\" limit_low = -1 } { name = \"hinge\" type = \"revolute\" actor_1 = \"hull\" "
                           "limit_high = 1 } ]\nmovers = [ { height = 2 } { height = 1 } ]");
  r = compile("");
  ASSERT_NE(r, nullptr);
  // Both movers stay in the compiled unit, even though the warning checked below says that only
  // the first one is made.
  EXPECT_EQ(r->movers.size(), 2u);
  unload(r);
  for (const char* warning :
       {"units/u.physics: joint weld: \"limit_low\" is not read by a joint of the type \"fixed\"",
        "units/u.physics: joint hinge: \"limit_high\" is not read without \"limit_low\"",
        "units/u.physics: movers: only the first of the 2 movers is made"})
    EXPECT_NE(log.text().find(warning), std::string::npos) << warning << "\n" << log.text();
}

// The first entry of each pair leaves out what it can and shows the defaults; the second sets the
// optional values and shows that they arrive.
TEST_F(UnitCompilerTest, CamerasAndLightsTakeTheirNodesAndDefaults) {
  UnitResource* r = compile(
      "cameras = { eye = { node = \"a\" } ortho = { node = \"root\" near_range = 1 far_range = 50 vertical_fov = 0.5 "
      "projection_type = \"orthographic\" } }\n"
      "lights = { lamp = { node = \"mount\" color = [1, 0.5, 0] type = \"spot\" cast_shadows = true } "
      "sun = { node = \"root\" color = [1, 1, 1] type = \"directional\" falloff_start = 2 falloff_end = 20 "
      "falloff_exponent = 3 spot_angle_start = 0.1 spot_angle_end = 0.2 } }");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->cameras.size(), 2u);
  const Camera& eye = *r->cameras[0];  // members in key order
  EXPECT_EQ(eye.name, IdString32("eye"));
  EXPECT_EQ(eye.node, r->scene_graph.find(IdString32("a")));
  // "eye" names no projection type and gets 1, while "orthographic" below gives 0.
  EXPECT_EQ(eye.projection_type, 1u);
  EXPECT_FLOAT_EQ(eye.values.near_range, 0.1f);
  EXPECT_FLOAT_EQ(eye.values.far_range, 1000.f);
  // The default is pi / 4, an eighth of a full turn; angles are in radians throughout.
  EXPECT_FLOAT_EQ(eye.values.vertical_fov, 3.14159265f / 4);
  const Camera& ortho = *r->cameras[1];
  EXPECT_EQ(ortho.projection_type, 0u);
  EXPECT_FLOAT_EQ(ortho.values.far_range, 50.f);
  EXPECT_FLOAT_EQ(ortho.values.vertical_fov, 0.5f);

  ASSERT_EQ(r->lights.size(), 2u);
  const LightValues& lamp = r->lights[0]->values;
  EXPECT_EQ(r->lights[0]->node, r->scene_graph.find(IdString32("mount")));
  // The type word becomes a number: "spot" is 1 here and "directional" is 2 for the sun.
  EXPECT_EQ(lamp.type, 1u);
  // cast_shadows sets the lowest bit. The sun does not mention the key and ends up with 0.
  EXPECT_EQ(lamp.flags, 1u);
  EXPECT_FLOAT_EQ(lamp.color.y, 0.5f);
  EXPECT_FLOAT_EQ(lamp.falloff_start, 0.f);
  EXPECT_FLOAT_EQ(lamp.falloff_end, 8.f);
  EXPECT_FLOAT_EQ(lamp.intensity, 1.f);
  EXPECT_FLOAT_EQ(lamp.spot_angle_start, 0.f);
  EXPECT_FLOAT_EQ(lamp.spot_angle_end, 3.14159265f / 4);
  const LightValues& sun = r->lights[1]->values;
  EXPECT_EQ(sun.type, 2u);
  EXPECT_EQ(sun.flags, 0u);
  EXPECT_FLOAT_EQ(sun.falloff_end, 20.f);
  // The source's falloff_exponent of 3 arrives in `intensity`; the lamp, which leaves the key out,
  // has 1 there.
  EXPECT_FLOAT_EQ(sun.intensity, 3.f);
  EXPECT_FLOAT_EQ(sun.spot_angle_end, 0.2f);
  unload(r);

  // Node, color and type are required of a light. The last case gives 60 as if in degrees and is
  // refused because the upper bound is pi.
  struct Case {
    const char* unit;
    const char* message;
  } refused[] = {
      {"cameras = { eye = { } }", "units/u.unit: cameras.eye has no \"node\"\nAssertion failed: is_object() && "
       "_object.has(s)\n"},
      {"cameras = { eye = { node = \"nose\" } }",
       "units/u.unit: camera eye: \"node\" is \"nose\", which is no node of the scene units/u.dae\nAssertion failed: "
       "index != SceneGraph::NOT_FOUND\n"},
      {"lights = { lamp = { node = \"a\" type = \"omni\" } }", "units/u.unit: lights.lamp has no "
       "\"color\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {"lights = { lamp = { node = \"a\" color = [1, 1, 1] } }", "units/u.unit: lights.lamp has no "
       "\"type\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {"lights = { lamp = { node = \"a\" color = [1, 1, 1] type = \"area\" } }",
       "units/u.unit: lights.lamp.type is the string \"area\", where one of \"omni\", \"spot\", \"directional\" is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"lights = { lamp = { node = \"a\" color = [1, 1] type = \"omni\" } }",
       "units/u.unit: lights.lamp.color is an array, where an array of 3 numbers of 0 or more is wanted\nAssertion "
       "failed: fits(*key, m.value)\n"},
      {"lights = { lamp = { node = \"a\" color = [1, 1, 1] type = \"spot\" spot_angle_end = 60 } }",
       "units/u.unit: lights.lamp.spot_angle_end is the number 60, where a number from 0 to 3.14159 is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
  };
  // Here the whole message is compared, including the line with the failed condition.
  for (const Case& c : refused)
    EXPECT_EQ(error_of(c.unit), c.message) << c.unit;
}

// A group's names are renderables of the unit: a node that draws no mesh of it is left out with a
// warning, a name the scene lacks is refused.
TEST_F(UnitCompilerTest, VisibilityGroupsIndexTheFinalRenderables) {
  // The capture must exist before the compile, since the warning is logged while the unit is being
  // compiled.
  test::LogCapture log;
  UnitResource* r = compile(
      "renderables = { a = { viewport_visible = true shadow_caster = true } }\n"
      "visibility_groups = { limbs = [\"a\", \"root\"] empty = [] }");
  ASSERT_NE(r, nullptr);
  EXPECT_NE(log.text().find("units/u.unit: visibility_groups.limbs[2] is \"root\", a node that draws no mesh of the "
                            "unit: the group leaves it out"),
            std::string::npos)
      << log.text();
  const VisibilityGroup& limbs = r->visibility_groups[IdString32("limbs").id()];
  ASSERT_EQ(limbs.meshes.size(), 1u);
  // Group members are indices into the renderables that remain. Unfiltered, "a" would be number 1
  // after "root"; with "root" filtered out it is number 0, so groups have to be resolved after the
  // filter.
  EXPECT_EQ(limbs.meshes[0], 0u);
  EXPECT_EQ(r->visibility_groups[IdString32("empty").id()].meshes.size(), 0u);
  unload(r);
  const std::string refused = error_of("visibility_groups = { limbs = [\"a\", \"nowhere\"] }");
  // rfind() from position 0 can only match at the start, so this compares a prefix; what follows
  // in the message is not checked.
  EXPECT_EQ(refused.rfind("units/u.unit: visibility_groups.limbs[2] is the string \"nowhere\", where the name of a "
                          "renderable of the unit (a node of the scene ",
                          0),
            0u)
      << refused;
}

// Events and groups are looked up by the id of their name alone, so two names with the same id
// could not both be reached. The compile has to stop and name the two, as neither looks wrong by
// itself.
TEST_F(UnitCompilerTest, TwoEventOrGroupNamesWithOneIdAreRefusedNamingBoth) {
  // Found by searching "n0", "n1", ... for two texts whose 32-bit ids agree.
  ASSERT_EQ(IdString32("n60581"), IdString32("n116628"));
  struct Case {
    const char* unit;
    const char* what;
  } cases[] = {
      {"script_events = { n60581 = \"a\" n116628 = \"b\" }", "script events"},
      {"renderables = { a = { viewport_visible = true shadow_caster = true } }\n"
       "visibility_groups = { n60581 = [\"a\"] n116628 = [] }",
       "visibility groups"},
  };
  for (const Case& c : cases) {
    const std::string message = error_of(c.unit);
    // Either order of the names is accepted, so the test does not depend on which of them the
    // compiler meets first.
    EXPECT_TRUE(message == std::string("The ") + c.what + " \"n60581\" and \"n116628\" of units/u.unit have one id" ||
                message == std::string("The ") + c.what + " \"n116628\" and \"n60581\" of units/u.unit have one id")
        << message;
  }
}

// Whole compile runs over the source directory: a unit compiled without its ".physics" is
// compiled again once the file appears, and then carries the physics.
TEST_F(UnitCompilerTest, APhysicsFileAddedLaterCompilesTheUnitAgain) {
  test::LogCapture log;
  // Compiles the whole source directory and tells from the log whether the unit was compiled. The
  // compiler is new on each call, so whatever it knows of earlier runs must come from the
  // directories on disk.
  const auto run = [&] {
    // Without this, the line logged by an earlier run would be found again and every later run
    // would seem to compile the unit.
    log.clear();
    DataCompiler compiler(sources.path().c_str(), data.path().c_str(), "", "win32", allocator);
    compiler.add_compiler("unit", UnitResource::VERSION, 0, unit_resource::compile);
    compiler.compile();
    return log.text().find("Compiling units/u.unit") != std::string::npos;
  };
  // Reads the unit from the compiled data on disk, not from a buffer in memory, so it shows what
  // the latest run really left there.
  const auto actors = [&] {
    FileSystem files(String(allocator, data.path().c_str()));
    ExplodedDatabase database(files, allocator);
    InputArchive in(database.open("unit", "units/u", allocator), allocator);
    const IdString64 name("units/u");
    UnitResource* r = static_cast<UnitResource*>(unit_resource::load(nullptr, &name, in, allocator, nullptr));
    // A failed load gives the largest u32, which cannot be mistaken for a unit with no actors.
    const u32 n = r ? r->actors.size() : ~0u;
    unload(r);
    return n;
  };
  write("units/u.unit", "");
  write("units/u.dae", SCENE);
  EXPECT_TRUE(run());
  EXPECT_EQ(actors(), 0u);
  // Nothing changed since the first run, so the unit must be left alone.
  EXPECT_FALSE(run());
  write("units/u.physics", "actors = [ { name = \"hull\" template = \"static\" node = \"root\" shapes = [ { material "
                           "= \"stone\" template = \"solid\" shape = \"root\" type = \"mesh\" } ] } ]");
  // Neither the unit file nor the scene has changed; the appearance of the file noted as missing
  // is the only reason to compile.
  EXPECT_TRUE(run());
  EXPECT_EQ(actors(), 1u);
  // The physics file is now an ordinary source of the unit, and without a change to it the next
  // run has nothing to do.
  EXPECT_FALSE(run());
}

// The sample's units: the arm, one skinned renderable on the node "arm" whose joints are the
// shoulder, elbow and wrist nodes; the light proxies, the unskinned "omni" and "spot" meshes. With
// TUNDRA_WRITE_UNIT_CORPUS set, their streams become entries of the unit fuzzer's corpus.
TEST_F(UnitCompilerTest, TheSampleUnitsCompile) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
  // string, which would show up only in the compile or the checks that follow.
  const auto sample = [](const std::string& path) {
    std::ifstream file(std::string(TUNDRA_SAMPLE_SOURCE) + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  // The sample's text is compiled under the name units/u, so messages and the unit's id refer to
  // that and not to the sample's own path.
  UnitResource* r = compile(sample("characters/arm.unit"), sample("characters/arm.dae"));
  ASSERT_NE(r, nullptr);
  // This has to come before the next compile(), which overwrites `bytes`.
  test::write_corpus_entry_if("TUNDRA_WRITE_UNIT_CORPUS", TUNDRA_UNIT_CORPUS "/unit_load", "sample_arm", bytes);
  ASSERT_EQ(r->renderables.size(), 1u);
  const MeshObject& m = *r->renderables[0];
  EXPECT_EQ(m.name, IdString32("arm"));
  EXPECT_EQ(m.visibility, u32(MeshObject::VIEW | MeshObject::SHADOWS));
  ASSERT_EQ(r->skins.size(), 1u);
  EXPECT_EQ(m.skin, r->skins[0]);
  ASSERT_EQ(r->meshes.size(), 1u);
  EXPECT_EQ(m.geometry, r->meshes[0]);
  ASSERT_EQ(m.skin->joint_nodes.size(), 3u);
  const char* joints[] = {"shoulder", "elbow", "wrist"};
  for (u32 i = 0; i < 3; ++i)
    EXPECT_EQ(m.skin->joint_nodes[i], r->scene_graph.find(IdString32(joints[i]))) << joints[i];
  // arm_root, the three joints and the elbow pad (the scene reader leaves the ambient light out).
  EXPECT_EQ(r->nodes.size(), 5u);
  EXPECT_STREQ(r->animation_blender_bones.c_str(), "characters/arm");
  EXPECT_STREQ(r->animation_state_machine.c_str(), "characters/arm");
  unload(r);

  r = compile(sample("core/light_proxies.unit"), sample("core/light_proxies.dae"));
  ASSERT_NE(r, nullptr);
  test::write_corpus_entry_if("TUNDRA_WRITE_UNIT_CORPUS", TUNDRA_UNIT_CORPUS "/unit_load", "sample_light_proxies",
                              bytes);
  EXPECT_EQ(r->meshes.size(), 2u);
  EXPECT_TRUE(r->skins.empty());
  // Meshes are looked up by name here, so their order in the file does not matter.
  for (const char* name : {"omni", "spot"}) {
    const MeshGeometry* mesh = r->mesh(IdString32(name));
    ASSERT_NE(mesh, nullptr) << name;
    EXPECT_GT(mesh->index_stream.count, 0u) << name;
  }
  unload(r);
}

// Two limits of the scene: it must exist, and it may have at most MAX_NODES nodes.
TEST_F(UnitCompilerTest, MissingScenesAndOversizedScenesAreRefused) {
  write("units/u.unit", "");
  {
    // compile() would write a scene file, so the parameters are set up by hand and the unit
    // compiler is called directly, with only the unit file present.
    DataCompiler compiler(sources.path().c_str(), data.path().c_str(), "", "win32", allocator);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("units/u.unit");
    CompileOutput out;
    const std::string message = test::fatal_message([&] { unit_resource::compile(params, out); });
    // The test asks only that the missing file is named, not how the sentence reads.
    EXPECT_NE(message.find("units/u.dae"), std::string::npos) << message;
  }
  // All nodes are roots with identity matrices and draw nothing, so the number of nodes is the
  // only thing that can be refused. Exactly 512 must still compile.
  std::string nodes;
  for (u32 i = 0; i < SceneGraph::MAX_NODES; ++i)
    nodes += node("n" + std::to_string(i), "");
  UnitResource* r = compile("", document({}, nodes));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scene_graph.node_count(), SceneGraph::MAX_NODES);
  unload(r);
  // One node more makes 513, the smallest scene that is too large.
  EXPECT_EQ(error_of("", document({}, nodes + node("last", ""))),
            "The scene units/u.dae has 513 nodes, more than the 512 of a unit's scene graph");
}

}  // namespace
}  // namespace tundra
