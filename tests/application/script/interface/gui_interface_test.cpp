// The Gui module, Vector2 and Color against guis whose primitive messages the test decodes.
#include "application/script/interface/if_gui.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "application/gui/gui.h"
#include "application/script/interface/if_math.h"
#include "application/script/interface/if_script.h"
#include "tests/application/gui/test_font.h"
#include "tests/application/script/interface/script_values.h"
#include "tests/engine/render_objects/state_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

// What one primitive message carries: its id, layer, material handle, vertex count, the first
// vertex (lower left) and the sixth (upper right of the first quad).
struct Written {
  u32 id;
  i32 layer;
  u32 material;
  // 6 for each quad, so a text of two glyphs carries 12; 0 in a message that takes the primitive
  // away.
  u32 vertices;
  // Both stay zeroed when the message has fewer than six vertices, as there is then no whole quad
  // to read them from.
  GuiVertex lower_left, upper_right;
};

// Two guis bound to a stream set: "gui" with the materials "icon" (render handle 40) and
// "letters" (41) and the font "fonts/test" (glyphs 'A' and 'B'), "bare" without materials. The
// globals "gui", "bare" and "gone" (a gui destroyed before the test) hold their handles.
class GuiInterfaceTest : public test::ScriptValuesTest {
protected:
  // The member initialisers have already run here, so the stream set exists by the time the guis
  // are bound to it.
  GuiInterfaceTest() {
    load_math_interface(*env);
    load_gui_interface(*env);
    env->set_global_function("tostring", script_tostring);
    // The test font is kept under this type; TearDown unloads it by the same type and name.
    resources->register_type("font", {});
    test::set_test_font(*resources, allocator);
    materials = allocator.make_new<ClonedMaterials>(allocator, 2);
    Material source(allocator, Material::UNLISTED);
    // The two names are added in ascending order of their hashed ids, whichever of them hashes
    // lower. The handle follows the name and not the position, so "icon" gets 40 in either order.
    const bool icon_first = IdString32("icon").id() < IdString32("letters").id();
    for (const char* name : icon_first ? std::vector<const char*>{"icon", "letters"}
                                       : std::vector<const char*>{"letters", "icon"})
      materials->add(IdString32(name), source).material.state.handle = std::string(name) == "icon" ? 40 : 41;
    GuiSettings settings;
    settings.cloned_materials = materials;
    gui = allocator.make_new<Gui>(allocator, settings, resources.get());
    bare = allocator.make_new<Gui>(allocator, GuiSettings(), resources.get());
    // Both guis write into the same set, and a Written does not tell which of them sent it, so a
    // test has to know which gui it just called.
    streams->bind(gui->state, 7);
    streams->bind(bare->state, 8);
    LuaStack s(L, 0);
    s.push_pointer(gui);
    lua_setglobal(L, "gui");
    s.push_pointer(bare);
    lua_setglobal(L, "bare");
    // The handle is pushed while the gui is alive and the gui is destroyed afterwards. The global
    // thus keeps a handle that once was valid, which is what the "Accessing a destroyed Gui."
    // cases need; a nil or a number would fail with another message.
    Gui* gone = allocator.make_new<Gui>(allocator, GuiSettings(), resources.get());
    s.push_pointer(gone);
    lua_setglobal(L, "gone");
    allocator.make_delete(gone);
  }
  // The guis go first, since the settings of one point to the materials and both are bound to the
  // streams. The streams were made with the allocator, so they are reset here, before the base
  // class tears down, and not left to the member destructors, which run only after TearDown.
  void TearDown() override {
    allocator.make_delete(gui);
    allocator.make_delete(bare);
    allocator.make_delete(materials);
    resources->unload("font", "fonts/test", allocator);
    streams.reset();
    ScriptValuesTest::TearDown();
  }

  // The primitive messages written since the last call.
  std::vector<Written> written() {
    // Reading consumes: the set is emptied at the end, so a test that wants to ignore the messages
    // of its own preparation calls this once and drops the result.
    std::vector<Written> out;
    for (const test::RecordedMessage& m : streams->records()) {
      // A message for another kind of receiver fails the test but does not stop the decoding.
      EXPECT_EQ(m.as<StateMessageHead>().receiver_type, render_object_type::GUI);
      const GuiPrimitiveMessage head = m.as<GuiPrimitiveMessage>();
      Written w{head.id, head.layer, head.material, head.vertex_count, {}, {}};
      // A quad is two triangles of three vertices, so its sixth vertex lies five vertex sizes past
      // the offset given in the head. For a text only the first glyph's quad is looked at.
      if (head.vertex_count >= 6) {
        w.lower_left = m.as<GuiVertex>(head.vertex_offset);
        w.upper_right = m.as<GuiVertex>(head.vertex_offset + 5 * sizeof(GuiVertex));
      }
      out.push_back(w);
    }
    // The decoded values are copies, so they stay usable after the records are gone.
    streams->set.reset();
    return out;
  }

  std::unique_ptr<test::StateStreams> streams = std::make_unique<test::StateStreams>(allocator);
  // These three are owned by the fixture as plain pointers and deleted in TearDown; the Lua
  // globals hold only handles to the guis.
  ClonedMaterials* materials = nullptr;
  Gui* gui = nullptr;
  Gui* bare = nullptr;
};

// The rows run in order against one gui and each makes exactly one primitive, so a row's number is
// also the id it must return. A row can be added anywhere without renumbering, as the id is
// counted in the loop.
TEST_F(GuiInterfaceTest, PlacementsDefaultsAndColoursReachTheGui) {
  constexpr u32 NONE = GuiPrimitiveMessage::NO_MATERIAL;
  const struct {
    const char* code;
    // The z of a position is a 32 bit float, whose steps just below 2147483648 are 128 wide. So
    // 2147483000 is stored as the nearest multiple, 2147483008, and that is the layer expected.
    i32 layer;
    // In the text row these are the first glyph's quad and not the whole text: with the pen at 10
    // it spans x 11 to 19 and y 20 to 30.
    f32 x, y, width, height;
    // Packed as alpha, red, green, blue from the high byte down. Color(256, 1, 2.9, -1) gives
    // 0x00, 0x01, 0x02 and 0xFF, so 0x000102FF. A Color is a quaternion with alpha in x, so the
    // identity (0, 0, 0, 1) in the size's place is read as a colour with blue 1: 0x00000001.
    u32 color, material, vertices;
  } cases[] = {
      // A position alone: 100 x 100, opaque white, layer 0.
      {"Gui.rect(gui, Vector2(10, 20))", 0, 10, 20, 100, 100, 0xFFFFFFFFu, NONE, 6},
      // A colour without a size; the position's z is the layer.
      {"Gui.rect(gui, Vector2(1, 2, 3), Color(255, 0, 0))", 3, 1, 2, 100, 100, 0xFFFF0000u, NONE, 6},
      {"Gui.rect(gui, Vector3(-1, 2, -4.5), Vector2(30, 40), Color(128, 255, 255, 255), 'more', 5)", -4, -1, 2, 30,
       40, 0x80FFFFFFu, NONE, 6},
      // Components truncated toward zero, their low 8 bits used.
      {"Gui.rect(gui, Vector2(0, 0), Color(256, 1, 2.9, -1))", 0, 0, 0, 100, 100, 0x000102FFu, NONE, 6},
      {"Gui.rect(gui, Vector2(0, 0), Color(511.5, -0.5, 1e30, -257))", 0, 0, 0, 100, 100, 0xFF0000FFu, NONE, 6},
      // A size that is no Vector3 is no size; what follows is not read.
      {"Gui.rect(gui, Vector2(0, 0), Quaternion.identity(), Vector2(5, 5))", 0, 0, 0, 100, 100, 0x00000001u, NONE, 6},
      {"Gui.rect(gui, Vector2(0, 0), stale, Color(1, 2, 3))", 0, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      {"Gui.bitmap(gui, 'icon', Vector2(5, 6, 2), Vector2(7, 8))", 2, 5, 6, 7, 8, 0xFFFFFFFFu, 40, 6},
      // Any layer, z truncated toward zero; beyond the int range, its ends.
      {"Gui.rect(gui, Vector2(0, 0, 1000.5))", 1000, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      {"Gui.rect(gui, Vector2(0, 0, -1000.5))", -1000, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      {"Gui.rect(gui, Vector2(0, 0, 1001))", 1001, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      {"Gui.bitmap(gui, 'icon', Vector2(0, 0, -1001))", -1001, 0, 0, 100, 100, 0xFFFFFFFFu, 40, 6},
      {"Gui.rect(gui, Vector2(0, 0, 2147483000))", 2147483008, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      {"Gui.rect(gui, Vector2(0, 0, 3e9))", 2147483647, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      {"Gui.rect(gui, Vector2(0, 0, -2147483648))", -2147483647 - 1, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      {"Gui.rect(gui, Vector2(0, 0, -1e30))", -2147483647 - 1, 0, 0, 100, 100, 0xFFFFFFFFu, NONE, 6},
      // Two glyphs at half size from the pen: the first quad from x 11 on the baseline.
      {"Gui.text(gui, 'AB', 'fonts/test', 16, 'letters', Vector2(10, 20), Color(1, 2, 3))", 0, 11, 20, 8, 10,
       0xFF010203u, 41, 12},
      // An empty text needs no font and removes what its id showed.
      {"Gui.text(gui, '', 'fonts/none', 16, 'letters', Vector2(10, 20))", 0, 0, 0, 0, 0, 0, 41, 0},
  };
  u32 id = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(test::all_close(values(c.code), {f64(id)})) << c.code;
    const std::vector<Written> w = written();
    // Stops the test on a wrong count, since the checks below read w[0].
    ASSERT_EQ(w.size(), 1u) << c.code;
    EXPECT_EQ(w[0].id, id) << c.code;
    EXPECT_EQ(w[0].layer, c.layer) << c.code;
    EXPECT_EQ(w[0].material, c.material) << c.code;
    EXPECT_EQ(w[0].vertices, c.vertices) << c.code;
    // The corners of rectangles and bitmaps are small whole numbers or sums of them, which floats
    // hold exactly, so they are compared without tolerance.
    if (w[0].vertices == 6) {
      EXPECT_EQ(w[0].lower_left.x, c.x) << c.code;
      EXPECT_EQ(w[0].lower_left.y, c.y) << c.code;
      EXPECT_EQ(w[0].upper_right.x, c.x + c.width) << c.code;
      EXPECT_EQ(w[0].upper_right.y, c.y + c.height) << c.code;
      EXPECT_EQ(w[0].lower_left.color, c.color) << c.code;
      EXPECT_EQ(w[0].upper_right.color, c.color) << c.code;
    } else if (w[0].vertices) {
      // Glyph quads are scaled by the font size, so their corners may differ by rounding. The row
      // with no vertices skips both branches, having no corners to compare.
      EXPECT_FLOAT_EQ(w[0].lower_left.x, c.x) << c.code;
      EXPECT_FLOAT_EQ(w[0].lower_left.y, c.y) << c.code;
      EXPECT_FLOAT_EQ(w[0].upper_right.x, c.x + c.width) << c.code;
      EXPECT_FLOAT_EQ(w[0].upper_right.y, c.y + c.height) << c.code;
      EXPECT_EQ(w[0].lower_left.color, c.color) << c.code;
    }
    // The empty text counts too: it draws nothing but still takes an id.
    ++id;
  }
  // The counter stands just past the last id handed out. Each gui has its own, so the other one is
  // still at 0.
  EXPECT_EQ(gui->next_id, id);
  EXPECT_EQ(bare->next_id, 0u);
}

// The kind of function need not match the kind of primitive an id was made as. Id 2 starts as a
// text and becomes a rectangle, 0 a bitmap and 1 a text; then destroy_rect removes the text,
// destroy_bitmap the rectangle and destroy_text the bitmap.
TEST_F(GuiInterfaceTest, UpdatesReplaceAndDestroysRemoveTheirIds) {
  EXPECT_TRUE(test::all_close(values("Gui.rect(gui, Vector2(0, 0)), Gui.bitmap(gui, 'icon', Vector2(0, 0)),"
                                     "Gui.text(gui, 'A', 'fonts/test', 32, 'letters', Vector2(0, 0)),"
                                     "Gui.rect(bare, Vector2(0, 0))"),
                              {0, 1, 2, 0}));
  // Drops the four messages of the creations, so that each case below finds only its own.
  written();
  const struct {
    const char* code;
    // A destroy writes a message with the same id, no material and no vertices, whatever the
    // primitive had before.
    u32 id, material, vertices;
    // The lower left x of the first quad. 'BA' at size 32 starts one to the right of its pen, so a
    // pen at 6 gives 7. The destroys have no quad, and their 0 is not compared.
    f32 x;
  } cases[] = {
      {"Gui.update_rect(gui, 2, Vector2(3, 4), Vector2(1, 1))", 2, GuiPrimitiveMessage::NO_MATERIAL, 6, 3},
      {"Gui.update_bitmap(gui, 0, 'letters', Vector2(5, 0))", 0, 41, 6, 5},
      {"Gui.update_text(gui, 1, 'BA', 'fonts/test', 32, 'letters', Vector2(6, 0))", 1, 41, 12, 6 + 1},
      {"Gui.destroy_rect(gui, 1)", 1, GuiPrimitiveMessage::NO_MATERIAL, 0, 0},
      {"Gui.destroy_bitmap(gui, 2)", 2, GuiPrimitiveMessage::NO_MATERIAL, 0, 0},
      {"Gui.destroy_text(gui, 0)", 0, GuiPrimitiveMessage::NO_MATERIAL, 0, 0},
  };
  for (const auto& c : cases) {
    // Updates and destroys return nothing, unlike the calls that create and return an id.
    EXPECT_TRUE(values(c.code).empty()) << c.code;
    const std::vector<Written> w = written();
    ASSERT_EQ(w.size(), 1u) << c.code;
    EXPECT_EQ(w[0].id, c.id) << c.code;
    EXPECT_EQ(w[0].material, c.material) << c.code;
    EXPECT_EQ(w[0].vertices, c.vertices) << c.code;
    if (c.vertices) {
      EXPECT_EQ(w[0].lower_left.x, c.x) << c.code;
    }
  }
  // Updates hand out no ids: the next primitive gets the next one.
  EXPECT_TRUE(test::all_close(values("Gui.rect(gui, Vector2(0, 0))"), {3}));
}

// An immediate gui draws at most Gui::MAX_QUADS in each frame: past them a rectangle is refused
// and nothing written, and the next frame (the set emptied) has the room again. Called from C++,
// the gui logs the refusal and writes nothing either.
TEST_F(GuiInterfaceTest, AnImmediateGuiHasItsRoomAgainInEachFrame) {
  GuiSettings settings;
  settings.immediate = true;
  // No resources are passed: this gui draws only rectangles, which need no font.
  Gui* immediate = allocator.make_new<Gui>(allocator, settings, nullptr);
  streams->bind(immediate->state, 9);
  LuaStack(L, 0).push_pointer(immediate);
  lua_setglobal(L, "immediate");
  // Both the expected message and the loop are built from MAX_QUADS, so the test follows the
  // constant when it changes.
  const std::string full = "bad argument #1 to 'Gui.rect' (a gui draws at most " + std::to_string(Gui::MAX_QUADS) +
                           " characters and rectangles, and this one holds " + std::to_string(Gui::MAX_QUADS) + ")";
  // A loop is a statement and values takes expressions, so the loop is wrapped in a function that
  // is called on the spot. The position is passed in once, so that the loop does not make a new
  // temporary for each rectangle.
  const std::string fill =
      "(function(at) for i = 1, " + std::to_string(Gui::MAX_QUADS) + " do Gui.rect(immediate, at) end end)(Vector2(0, 0))";
  // Each pass fills the gui twice: once to show that emptying the set gives the room back, and
  // once to be full when the refusals are tried. The pass ends with an empty set, ready for the
  // next one.
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_TRUE(values(fill).empty());
    EXPECT_EQ(written().size(), Gui::MAX_QUADS);  // the set emptied: the next frame
    EXPECT_TRUE(values(fill).empty());
    EXPECT_NE(error("Gui.rect(immediate, Vector2(0, 0))").find(full), std::string::npos);
    // The capture starts after the script's error, so the text found in it comes from the direct
    // call.
    test::LogCapture log;
    // The C++ call takes the id from its caller, so the test advances the counter itself, as there
    // is no script function in between to do it.
    immediate->rect(immediate->next_id++, GuiPlacement{});
    EXPECT_NE(log.text().find("error [Gui] Primitive"), std::string::npos) << log.text();
    // Exactly the filling rectangles are there: neither the script's refused call nor the direct
    // one added a message.
    EXPECT_EQ(written().size(), Gui::MAX_QUADS);
  }
  // The fixture's TearDown does not know this gui, so it is deleted here, while the streams it is
  // bound to still exist.
  allocator.make_delete(immediate);
}

TEST_F(GuiInterfaceTest, WrongArgumentsAreErrorsNamingTheFunctionAndNothingIsWritten) {
  // Hands out id 0 of "gui", so that 1 is the first id refused there, while "bare" has handed out
  // none and refuses even 0.
  values("Gui.rect(gui, Vector2(0, 0))");
  written();
  const struct {
    const char* code;
    // Compared in full. The argument number counts the gui as #1, and a type is named by what the
    // value is in Lua: a Vector2 shows as Vector3 and a Color as Quaternion. 1e39 is too large for
    // a 32 bit float and turns infinite, so it is reported as not finite.
    const char* message;
  } cases[] = {
      // The gui.
      {"Gui.rect(nil, Vector2(0, 0))", "bad argument #1 to 'Gui.rect' (Gui expected, got nil)"},
      {"Gui.rect(1, Vector2(0, 0))", "bad argument #1 to 'Gui.rect' (Gui expected, got number)"},
      {"Gui.bitmap('gui', 'icon', Vector2(0, 0))", "bad argument #1 to 'Gui.bitmap' (Gui expected, got string)"},
      {"Gui.text({}, 'A', 'fonts/test', 1, 'letters', Vector2(0, 0))", "bad argument #1 to 'Gui.text' (Gui expected, got table)"},
      {"Gui.update_rect(unit, 0, Vector2(0, 0))", "bad argument #1 to 'Gui.update_rect' (Gui expected, got Unit)"},
      {"Gui.destroy_rect(light, 0)", "bad argument #1 to 'Gui.destroy_rect' (Gui expected, got Light)"},
      {"Gui.destroy_text(stale, 0)", "bad argument #1 to 'Gui.destroy_text' (Gui expected, got stale temporary)"},
      {"Gui.rect(Vector2(0, 0), Vector2(0, 0))", "bad argument #1 to 'Gui.rect' (Gui expected, got Vector3)"},
      {"Gui.rect(gone, Vector2(0, 0))", "bad argument #1 to 'Gui.rect' (Accessing a destroyed Gui.)"},
      {"Gui.destroy_bitmap(gone, 0)", "bad argument #1 to 'Gui.destroy_bitmap' (Accessing a destroyed Gui.)"},
      // The position, size and colour.
      {"Gui.rect(gui)", "bad argument #2 to 'Gui.rect' (Vector3 expected, got no value)"},
      {"Gui.rect(gui, Color(1, 2, 3))", "bad argument #2 to 'Gui.rect' (Vector3 expected, got Quaternion)"},
      {"Gui.rect(gui, stale)", "bad argument #2 to 'Gui.rect' (Vector3 expected, got stale temporary)"},
      {"Gui.rect(gui, {1, 2})", "bad argument #2 to 'Gui.rect' (Vector3 expected, got table)"},
      {"Gui.rect(gui, Vector2(0/0, 0))", "bad argument #2 to 'Gui.rect' (position is not finite)"},
      {"Gui.rect(gui, Vector2(0, 1e39))", "bad argument #2 to 'Gui.rect' (position is not finite)"},
      {"Gui.rect(gui, Vector2(0, 0, -1/0))", "bad argument #2 to 'Gui.rect' (position is not finite)"},
      {"Gui.rect(gui, Vector2(0, 0), Vector2(1/0, 1))", "bad argument #3 to 'Gui.rect' (size is not finite)"},
      {"Gui.rect(gui, Vector2(0, 0), Color(0/0, 1, 1))", "bad argument #3 to 'Gui.rect' (colour is not finite)"},
      {"Gui.update_rect(gui, 0, Vector2(0, 0), Vector2(1, 1), Color(1, 1, 1, 1/0))",
       "bad argument #5 to 'Gui.update_rect' (colour is not finite)"},
      {"Gui.bitmap(gui, 'icon', Vector2(0, 0), Vector2(1, 0/0))", "bad argument #4 to 'Gui.bitmap' (size is not finite)"},
      // Ids.
      {"Gui.update_rect(gui, 1, Vector2(0, 0))", "bad argument #2 to 'Gui.update_rect' (id 1 was not handed out by this gui)"},
      {"Gui.update_rect(gui, -1, Vector2(0, 0))", "bad argument #2 to 'Gui.update_rect' (id -1 was not handed out by this gui)"},
      {"Gui.destroy_rect(gui, 0.5)", "bad argument #2 to 'Gui.destroy_rect' (id 0.5 was not handed out by this gui)"},
      {"Gui.destroy_text(bare, 0)", "bad argument #2 to 'Gui.destroy_text' (id 0 was not handed out by this gui)"},
      {"Gui.destroy_bitmap(gui, 'x')", "bad argument #2 to 'Gui.destroy_bitmap' (number expected, got string)"},
      {"Gui.update_bitmap(gui, nil, 'icon', Vector2(0, 0))", "bad argument #2 to 'Gui.update_bitmap' (number expected, got nil)"},
      // Materials and fonts.
      {"Gui.bitmap(gui, 'nothing', Vector2(0, 0))", "bad argument #2 to 'Gui.bitmap' (the gui has no material 'nothing')"},
      {"Gui.bitmap(bare, 'icon', Vector2(0, 0))", "bad argument #2 to 'Gui.bitmap' (the gui has no material 'icon')"},
      {"Gui.bitmap(gui, 5, Vector2(0, 0))", "bad argument #2 to 'Gui.bitmap' (string expected, got number)"},
      {"Gui.update_bitmap(gui, 0, 'nothing', Vector2(0, 0))", "bad argument #3 to 'Gui.update_bitmap' (the gui has no material 'nothing')"},
      {"Gui.text(gui, nil, 'fonts/test', 16, 'letters', Vector2(0, 0))", "bad argument #2 to 'Gui.text' (string expected, got nil)"},
      {"Gui.text(gui, 'A', 'fonts/none', 16, 'letters', Vector2(0, 0))", "bad argument #3 to 'Gui.text' (font 'fonts/none' is not loaded)"},
      {"Gui.text(gui, 'A', light, 16, 'letters', Vector2(0, 0))", "bad argument #3 to 'Gui.text' (string expected, got userdata)"},
      {"Gui.text(gui, 'A', 'fonts/test', 'big', 'letters', Vector2(0, 0))", "bad argument #4 to 'Gui.text' (number expected, got string)"},
      {"Gui.text(gui, 'A', 'fonts/test', 1/0, 'letters', Vector2(0, 0))", "bad argument #4 to 'Gui.text' (font size is not finite)"},
      {"Gui.text(gui, 'A', 'fonts/test', -16, 'letters', Vector2(0, 0))",
       "bad argument #4 to 'Gui.text' (font size -16 is not above 0)"},
      {"Gui.text(gui, 'A', 'fonts/test', 0, 'letters', Vector2(0, 0))", "bad argument #4 to 'Gui.text' (font size 0 is not above 0)"},
      {"Gui.text(gui, 'A', 'fonts/test', 16, 'icons', Vector2(0, 0))", "bad argument #5 to 'Gui.text' (the gui has no material 'icons')"},
      {"Gui.text(bare, '', 'fonts/test', 16, 'letters', Vector2(0, 0))", "bad argument #5 to 'Gui.text' (the gui has no material 'letters')"},
      {"Gui.text(gui, 'A', 'fonts/test', 16, 'letters')", "bad argument #6 to 'Gui.text' (Vector3 expected, got no value)"},
      {"Gui.update_text(gui, 0, 'A', 'fonts/test', 16, 'letters', unit)", "bad argument #7 to 'Gui.update_text' (Vector3 expected, got Unit)"},
      // The globals.
      {"Vector2(1)", "bad argument #2 to 'Vector2' (number expected, got no value)"},
      {"Vector2(1, 2, {})", "bad argument #3 to 'Vector2' (number expected, got table)"},
      {"Color(1, 2)", "bad argument #3 to 'Color' (number expected, got no value)"},
      {"Color(1, 2, 3, nil)", "bad argument #4 to 'Color' (number expected, got nil)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error(c.code), c.message) << c.code;
  // How a NaN prints depends on the platform's C library, so only the text before it is compared;
  // rfind from position 0 tests for a beginning.
  EXPECT_EQ(error("Gui.destroy_text(gui, 0/0)").rfind("bad argument #2 to 'Gui.destroy_text' (id ", 0), 0u);
  // Checked once for all the cases above. The counters show that a refused call uses up no id
  // either: "gui" is still at the 1 that the preparation left.
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(gui->next_id, 1u);
  EXPECT_EQ(bare->next_id, 0u);

  // Color is run with three and with four arguments, since the meaning of the first one changes
  // with the count.
  expect_standard_argument_errors("Vector2", {"1", "2"}, {"number", "number"});
  expect_standard_argument_errors("Color", {"1", "2", "3"}, {"number", "number", "number"});
  expect_standard_argument_errors("Color", {"1", "2", "3", "4"}, {"number", "number", "number", "number"});
}

TEST_F(GuiInterfaceTest, Vector2AndColorMakeTemporaries) {
  const struct {
    const char* code;
    // A Vector2 gives three numbers, with z 0 unless it is passed. Color takes its first argument
    // as alpha only when there are exactly four; with three or five, alpha is 255 and the first
    // three are the colour. Nothing is clamped here, so 300 and -1 stay as they are until a gui
    // packs them into bytes.
    std::vector<f64> values;
  } cases[] = {
      {"Vector2(1, 2)", {1, 2, 0}},
      {"Vector2(1, 2, 3)", {1, 2, 3}},
      {"Vector2(1, 2, 3, 4)", {1, 2, 3}},
      {"Vector2('1.5', 2)", {1.5, 2, 0}},
      {"Color(1, 2, 3)", {255, 1, 2, 3}},
      {"Color(1, 2, 3, 4)", {1, 2, 3, 4}},
      {"Color(1, 2, 3, 4, 5)", {255, 1, 2, 3}},
      {"Color(300, -1, 0.5)", {255, 300, -1, 0.5}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(test::all_close(values(c.code), c.values)) << c.code;
  EXPECT_EQ(eval("Vector2(1, 2)"), "Vector3(1, 2, 0)");
  // Printing a handle never needs the gui to be alive: the destroyed one is described, where
  // passing it to a Gui function is an error.
  EXPECT_EQ(eval("gui"), "[GUI]");
  EXPECT_EQ(eval("gone"), "[GUI (destroyed)]");
}

}  // namespace
}  // namespace tundra
