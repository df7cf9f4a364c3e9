#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "application/gui/font_resource.h"
#include "application/gui/gui_world.h"
#include "application/gui/render_gui.h"
#include "engine/renderer/render_context.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "tests/application/gui/test_font.h"
#include "tests/application/world/world_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra {
namespace {

// A primitive message as the gui wrote it.
struct Primitive {
  u32 id;
  i32 layer;
  u32 material;
  std::vector<GuiVertex> vertices;
};

// The render world of the world fixture (whose shaders include "gui" and "gui:DEPTH_TEST_ENABLED"),
// a gui world over its state reflection, a material resource of two materials "icon" and
// "letters" drawn with "mesh" (a texture by channel), and the font "fonts/test" online: size 32,
// base 26, atlas 256 x 128, glyphs 'A' and 'B'.
class GuiTest : public test::WorldTest {
protected:
  GuiTest() : materials(*allocator.make_new<MaterialResource>(allocator)) {
    materials.materials.reserve(2);
    for (const char* name : {"letters", "icon"}) {
      MaterialSlot slot(allocator);
      slot.material.set_shader(IdString32("mesh"));
      materials.materials.insert(IdString32(name), slot);
    }
    materials.materials.sort();
    loader = allocator.make_new<ResourceLoader>(registry, nullptr, allocator);
    resources = allocator.make_new<ResourceManager>(*loader, allocator);
    resources->register_type("font", {});
    test::set_test_font(*resources, allocator);
    guis = allocator.make_new<GuiWorld>(allocator, reflection, resources, *manager);
  }
  void TearDown() override {
    // Every gui goes with the world, and its twins with the records it leaves.
    allocator.make_delete(guis);
    apply();
    resources->unload("font", "fonts/test", allocator);
    allocator.make_delete(resources);
    allocator.make_delete(loader);
    allocator.make_delete(&materials);
    WorldTest::TearDown();
  }

  Gui& screen_gui(bool with_materials = true, bool immediate = false) {
    GuiSettings s;
    s.screen_width = 800.f;
    s.screen_height = 600.f;
    s.immediate = immediate;
    Vector<const MaterialResource*> list(allocator);
    if (with_materials)
      list.push_back(&materials);
    return *guis->create_gui(s, list);
  }
  RenderGui& render_gui(const Gui& gui) { return *static_cast<RenderGui*>(world.find(gui.state.handle)); }

  // The primitive messages written since the last apply.
  std::vector<Primitive> written() {
    std::vector<Primitive> out;
    const CommandStream& s = reflection.current_set()->stream(0);
    for (const test::RecordedMessage& m : test::decode_messages(s, s.start(), s.write_position())) {
      if (m.as<StateMessageHead>().receiver_type != render_object_type::GUI)
        continue;
      const GuiPrimitiveMessage head = m.as<GuiPrimitiveMessage>();
      EXPECT_EQ(head.vertex_offset, 32u);
      Primitive p{head.id, head.layer, head.material, std::vector<GuiVertex>(head.vertex_count)};
      if (head.vertex_count)
        memcpy(static_cast<void*>(p.vertices.data()), m.payload.data() + head.vertex_offset, head.vertex_count * 24);
      out.push_back(p);
    }
    return out;
  }

  // The byte offsets of the primitives, by id.
  std::vector<u32> offsets(const RenderGui& g, std::initializer_list<u32> ids) {
    std::vector<u32> out;
    for (u32 id : ids)
      out.push_back(g.primitive(id) ? g.primitive(id)->offset : ~0u);
    return out;
  }

  MaterialResource& materials;
  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  GuiWorld* guis = nullptr;
};

TEST_F(GuiTest, RectsBitmapsAndTextsAsTheirMessagesCarryThem) {
  Gui& gui = screen_gui();
  EXPECT_EQ(gui.tag, Gui::TAG);
  EXPECT_EQ(gui.next_id, 0u);
  const GuiPlacement at = {10, 20, 100, 50, 2, 0xFF102030u};
  gui.rect(0, at);
  gui.bitmap(1, at, IdString32("icon"));
  gui.text(2, at, "AB", IdString64("fonts/test"), 16.f, IdString32("letters"));
  gui.text(3, at, "", IdString64("fonts/test"), 16.f, IdString32("letters"));
  const std::vector<Primitive> p = written();
  ASSERT_EQ(p.size(), 4u);

  // The rect: corners in x and the third coordinate, 0 between them, no material, uv 0.
  const f32 corners[6][2] = {{10, 20}, {10, 70}, {110, 20}, {110, 20}, {10, 70}, {110, 70}};
  EXPECT_EQ(p[0].id, 0u);
  EXPECT_EQ(p[0].layer, 2);
  EXPECT_EQ(p[0].material, GuiPrimitiveMessage::NO_MATERIAL);
  ASSERT_EQ(p[0].vertices.size(), 6u);
  for (u32 i = 0; i < 6; ++i) {
    const GuiVertex& v = p[0].vertices[i];
    EXPECT_EQ(v.x, corners[i][0]) << i;
    EXPECT_EQ(v.zero, 0.f);
    EXPECT_EQ(v.y, corners[i][1]) << i;
    EXPECT_EQ(v.color, 0xFF102030u);
    EXPECT_EQ(v.u + v.v, 0.f);
  }
  // The bitmap: the same corners with the whole texture, upright, and the material's twin.
  const f32 uv[6][2] = {{0, 1}, {0, 0}, {1, 1}, {1, 1}, {0, 0}, {1, 0}};
  ASSERT_EQ(p[1].vertices.size(), 6u);
  EXPECT_EQ(p[1].material, gui._init.cloned_materials->find(IdString32("icon"))->state.handle);
  EXPECT_NE(p[1].material, GuiPrimitiveMessage::NO_MATERIAL);
  for (u32 i = 0; i < 6; ++i) {
    EXPECT_EQ(p[1].vertices[i].x, corners[i][0]);
    EXPECT_EQ(p[1].vertices[i].u, uv[i][0]);
    EXPECT_EQ(p[1].vertices[i].v, uv[i][1]);
  }
  // Two characters: 12 vertices, the second glyph after the first's advance, at half size.
  ASSERT_EQ(p[2].vertices.size(), 12u);
  EXPECT_EQ(p[2].material, gui._init.cloned_materials->find(IdString32("letters"))->state.handle);
  EXPECT_FLOAT_EQ(p[2].vertices[0].x, 10 + 2 * 0.5f);
  EXPECT_FLOAT_EQ(p[2].vertices[0].y, 20.f);  // on the baseline
  EXPECT_FLOAT_EQ(p[2].vertices[5].x, 10 + 2 * 0.5f + 8);
  EXPECT_FLOAT_EQ(p[2].vertices[5].y, 30.f);
  EXPECT_FLOAT_EQ(p[2].vertices[6].x, 10 + 18 * 0.5f + 1 * 0.5f);
  EXPECT_FLOAT_EQ(p[2].vertices[0].u, 10.f / 256);
  EXPECT_FLOAT_EQ(p[2].vertices[0].v, 40.f / 128);  // the glyph's bottom row
  EXPECT_FLOAT_EQ(p[2].vertices[5].v, 20.f / 128);
  // An empty text removes its id's primitive.
  EXPECT_TRUE(p[3].vertices.empty());
  EXPECT_EQ(p[3].id, 3u);
}

TEST_F(GuiTest, MalformedUtf8ShowsOneReplacementPerBadSequence) {
  struct Case {
    const char* text;
    std::vector<u32> code_points;
  } cases[] = {
      {"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0x41, 0xE9, 0x20AC, 0x1F600}},
      {"\x80" "A", {0xFFFD, 0x41}},                 // a continuation byte alone
      {"\xC3" "A", {0xFFFD, 0x41}},                 // a lead without its continuation
      {"\xE2\x82" "A", {0xFFFD, 0x41}},             // a sequence cut short: one replacement
      {"A\xE2\x82", {0x41, 0xFFFD}},                // cut by the end of the text
      {"\xF0\x9F\x98", {0xFFFD}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},               // overlong: no sequence starts with C0
      {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},   // overlong three-byte form
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},   // a surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
      {"\xFF\n", {0xFFFD, 0x0A}},                   // a line feed is a glyph like any other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Copied into a block of its own size: a read past the NUL is ASan's to find.
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    Vector<u32> out(allocator);
    gui_text::decode(text.data(), out);
    EXPECT_EQ(std::vector<u32>(out.begin(), out.end()), c.code_points);
  }
  // One quad per code point, the replacements included.
  Gui& gui = screen_gui();
  gui.text(0, {}, "\xC3" "A\n", IdString64("fonts/test"), 32.f, IdString32("letters"));
  EXPECT_EQ(written()[0].vertices.size(), 18u);
}

TEST_F(GuiTest, BitmapsAndTextsWithoutTheirMaterialWriteNothing) {
  Gui& bare = screen_gui(false);
  Gui& gui = screen_gui();
  EXPECT_EQ(bare._init.cloned_materials, nullptr);
  EXPECT_FATAL(bare.bitmap(0, {}, IdString32("icon")),
               "Assertion failed: _init.cloned_materials\nCannot create gui bitmap without material manager.");
  EXPECT_FATAL(bare.text(0, {}, "A", IdString64("fonts/test"), 16.f, IdString32("letters")),
               "Assertion failed: _init.cloned_materials\nCannot create gui text without material manager.");
  const IdString32 missing("no_such_material");
  const std::string not_found = std::string("Assertion failed: m\nMaterial ") +
                                (missing.text() ? missing.text() : missing.to_string()) + " not found in material manager";
  EXPECT_FATAL(gui.bitmap(0, {}, missing), not_found);
  {
    test::ReturningErrors returning;
    bare.bitmap(0, {}, IdString32("icon"));
    bare.text(0, {}, "A", IdString64("fonts/test"), 16.f, IdString32("letters"));
    gui.bitmap(0, {}, missing);
    gui.text(0, {}, "A", IdString64("fonts/test"), 16.f, missing);
    // A font that is not loaded fails in the resource manager, and nothing is written either.
    gui.text(0, {}, "A", IdString64("fonts/absent"), 16.f, IdString32("letters"));
  }
  EXPECT_TRUE(written().empty());
}

TEST_F(GuiTest, PrimitivesShareABatchPerLayerAndMaterialAndMoveAsTheyChange) {
  Gui& gui = screen_gui();
  gui.rect(0, {0, 0, 10, 10, 0, 0xFF0000FFu});
  gui.rect(1, {20, 0, 10, 10, 0, 0xFF00FF00u});
  gui.bitmap(2, {40, 0, 10, 10, 0, 0xFFFFFFFFu}, IdString32("icon"));
  gui.rect(3, {60, 0, 10, 10, 0, 0xFFFF0000u});
  apply();
  RenderGui& r = render_gui(gui);
  ASSERT_EQ(r.batches().size(), 2u);
  const GuiBatch& rects = *r.batches()[0];
  EXPECT_EQ(rects.batch.vertex_count, 18u);
  EXPECT_EQ(rects.batch.primitive_count, 6u);
  EXPECT_EQ(rects.stream.count, 18u);
  EXPECT_EQ(rects.material, nullptr);
  EXPECT_NE(r.batches()[1]->material, nullptr);
  EXPECT_EQ(r.batches()[1]->batch.vertex_count, 6u);
  EXPECT_EQ(offsets(r, {0, 1, 3}), (std::vector<u32>{0, 144, 288}));
  const auto colour = [&](u32 id) {
    GuiVertex v;
    memcpy(&v, rects.vertices.data() + r.primitive(id)->offset, sizeof v);
    return v.color;
  };

  // A new colour of the same size rewrites the vertices in place.
  gui.rect(1, {20, 0, 10, 10, 0, 0xFF123456u});
  apply();
  EXPECT_EQ(offsets(r, {0, 1, 3}), (std::vector<u32>{0, 144, 288}));
  EXPECT_EQ(colour(1), 0xFF123456u);

  // A 12-vertex text in the rect's place moves to the end of the material's batch; the rect
  // after the old one moves down.
  gui.rect(1, {20, 0, 10, 10, 0, 0xFF123456u});
  gui.text(0, {}, "AB", IdString64("fonts/test"), 32.f, IdString32("icon"));
  apply();
  EXPECT_EQ(rects.batch.vertex_count, 12u);
  EXPECT_EQ(offsets(r, {1, 3}), (std::vector<u32>{0, 144}));
  EXPECT_EQ(colour(1), 0xFF123456u);
  EXPECT_EQ(colour(3), 0xFFFF0000u);
  EXPECT_EQ(r.primitive(0)->batch, r.batches()[1]);
  EXPECT_EQ(r.primitive(0)->offset, 144u);
  EXPECT_EQ(r.batches()[1]->batch.vertex_count, 18u);

  // Destroying the first of three lowers the other two by its size.
  gui.rect(4, {80, 0, 10, 10, 0, 0xFF00FFFFu});
  gui.destroy_primitive(1);
  apply();
  EXPECT_EQ(offsets(r, {1, 3, 4}), (std::vector<u32>{~0u, 0, 144}));
  EXPECT_EQ(colour(4), 0xFF00FFFFu);
  EXPECT_EQ(rects.ids.size(), 2u);
  // A destroy for an id without a primitive does nothing; a layer of its own makes a batch.
  gui.destroy_primitive(77);
  gui.rect(5, {0, 0, 1, 1, -3, 0});
  apply();
  EXPECT_EQ(r.primitive_count(), 5u);
  ASSERT_EQ(r.batches().size(), 3u);
  EXPECT_EQ(r.batches()[2]->layer, -3);

  // A bitmap of the same size in a rect's place is drawn with its material: it moves to the
  // material's batch instead of being rewritten in place.
  const u32 icons_before = r.batches()[1]->batch.vertex_count;
  gui.bitmap(4, {80, 0, 10, 10, 0, 0xFFFFFFFFu}, IdString32("icon"));
  apply();
  EXPECT_EQ(r.primitive(4)->batch, r.batches()[1]);
  EXPECT_EQ(r.batches()[1]->batch.vertex_count, icons_before + 6);
  EXPECT_EQ(rects.batch.vertex_count, 6u);
  EXPECT_EQ(rects.ids.size(), 1u);
}

TEST_F(GuiTest, ScreenProjectionPlacesPixelsAndDockingFollowsTheScreen) {
  // A point of the gui, through world, view and projection, to pixels from the lower left.
  auto pixel = [](const Matrix4x4& w, const Matrix4x4& v, const Matrix4x4& p, f32 px, f32 py, f32 width, f32 height) {
    const Matrix4x4 m = binder_math::multiply(binder_math::multiply(w, v), p);
    f32 clip[4];
    for (u32 k = 0; k < 4; ++k)
      clip[k] = px * m.v[k] + py * m.v[8 + k] + m.v[12 + k];
    EXPECT_FLOAT_EQ(clip[2], 0.f);
    return std::pair<f32, f32>{(clip[0] / clip[3] * 0.5f + 0.5f) * width, (clip[1] / clip[3] * 0.5f + 0.5f) * height};
  };
  GuiSettings s;
  s.screen_width = 800.f;
  s.screen_height = 600.f;
  Vector<const MaterialResource*> none(allocator);
  Gui& plain = *guis->create_gui(s, none);
  s.position_x = 30.f;
  s.position_y = 40.f;
  s.scale_x = 2.f;
  s.scale_y = 0.5f;
  s.dock_right = true;
  Gui& right = *guis->create_gui(s, none);
  s.dock_right = false;
  s.dock_top = true;
  Gui& top = *guis->create_gui(s, none);
  apply();
  Matrix4x4 w, v, p;
  render_gui(plain).screen_matrices(800, 600, w, v, p);
  const auto corner = pixel(w, v, p, 800, 600, 800, 600);
  EXPECT_FLOAT_EQ(corner.first, 800.f);
  EXPECT_FLOAT_EQ(corner.second, 600.f);
  const auto origin = pixel(w, v, p, 0, 0, 800, 600);
  EXPECT_NEAR(origin.first, 0.f, 1e-4f);
  EXPECT_NEAR(origin.second, 0.f, 1e-4f);

  struct Case {
    Gui* gui;
    f32 x, y;  // where the gui point (10, 10) lands on a 900 x 600 screen
  } cases[] = {{&plain, 10, 10}, {&right, 30 + 100 + 20, 40 + 5}, {&top, 30 + 20, 40 + 5}};
  for (const Case& c : cases) {
    render_gui(*c.gui).screen_matrices(900, 600, w, v, p);
    const auto at = pixel(w, v, p, 10, 10, 900, 600);
    EXPECT_NEAR(at.first, c.x, 1e-3f);
    EXPECT_NEAR(at.second, c.y, 1e-3f);
  }
  // The docked gui has taken the new width: the same screen again leaves it where it is.
  render_gui(right).screen_matrices(900, 600, w, v, p);
  EXPECT_NEAR(pixel(w, v, p, 10, 10, 900, 600).first, 150.f, 1e-3f);
  EXPECT_EQ(render_gui(right).settings().screen_width, 900.f);
  // Docked at the top, a screen 50 higher lifts it by 50.
  render_gui(top).screen_matrices(900, 650, w, v, p);
  EXPECT_NEAR(pixel(w, v, p, 10, 10, 900, 650).second, 95.f, 1e-3f);
}

TEST_F(GuiTest, FramesDrawEveryBatchWithVerticesInLayerOrder) {
  Gui& gui = screen_gui();
  gui.rect(0, {0, 0, 10, 10, 1, 0xFF0000FFu});  // made first, drawn after layer 0
  gui.rect(1, {0, 0, 10, 10, 0, 0xFF00FF00u});
  gui.bitmap(2, {0, 0, 10, 10, 0, 0xFFFFFFFFu}, IdString32("icon"));
  gui.rect(3, {0, 0, 10, 10, 7, 0});
  gui.destroy_primitive(3);  // leaves an empty batch
  apply();
  const std::vector<test::RecordedCommand> commands = render();
  std::vector<std::pair<f32, u32>> batches;  // sort depth, vertices
  for (const test::RecordedCommand& c : commands)
    for (const test::RecordedMessage& m : c.messages)
      if (m.type == render_command::BATCH && m.as<BatchPayload>().primitive_type == TRIANGLE_LIST) {
        const BatchPayload b = m.as<BatchPayload>();  // not the render world's debug lines
        batches.push_back({b.sort_depth, b.vertex_count});
      }
  // Layer 1 sorts after layer 0; the empty batch of layer 7 is not drawn.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].second + batches[1].second, 12u);
  EXPECT_EQ(batches[0].first, batches[1].first);
  EXPECT_LT(batches[1].first, batches[2].first);
  EXPECT_EQ(batches[2].second, 6u);
  // A retained gui keeps its primitives from frame to frame.
  EXPECT_EQ(render_gui(gui).primitive_count(), 3u);
}

// Every layer from -1000 to 1000 sorts after the one below it; layers beyond (which the script
// bindings refuse) sort as the nearest of them, the ends of the int range included.
TEST_F(GuiTest, LayersKeepTheirOrderAndLayersBeyondSortAsTheNearestEnd) {
  Gui& gui = screen_gui();
  const i32 layers[] = {INT32_MIN, -1001, -1000, -999, -1, 0, 1, 999, 1000, 1001, INT32_MAX};
  u32 id = 0;
  for (const i32 layer : layers)
    gui.rect(id++, {0, 0, 10, 10, layer, 0xFFFFFFFFu});
  apply();
  std::vector<f32> depths;
  for (const test::RecordedCommand& c : render())
    for (const test::RecordedMessage& m : c.messages)
      if (m.type == render_command::BATCH && m.as<BatchPayload>().primitive_type == TRIANGLE_LIST)
        depths.push_back(m.as<BatchPayload>().sort_depth);
  ASSERT_EQ(depths.size(), std::size(layers));
  std::sort(depths.begin(), depths.end());
  // Three layers at each end share the end's depth; the seven between have one each, in order.
  EXPECT_EQ(depths[0], 0.f);
  EXPECT_EQ(depths[1], depths[0]);
  EXPECT_EQ(depths[2], depths[0]);
  for (u32 i = 3; i <= 8; ++i)
    EXPECT_LT(depths[i - 1], depths[i]) << i;
  EXPECT_EQ(depths[8], 1.f);
  EXPECT_EQ(depths[9], depths[8]);
  EXPECT_EQ(depths[10], depths[8]);
  // One layer apart, the depths still tell the batches apart once they are cut to the sort key.
  EXPECT_LT(RenderContext::depth_key(depths[2]), RenderContext::depth_key(depths[3]));
  EXPECT_LT(RenderContext::depth_key(depths[7]), RenderContext::depth_key(depths[8]));
}

TEST_F(GuiTest, AnImmediateGuiDropsItsPrimitivesAtTheEndOfAFrame) {
  Gui& gui = screen_gui(true, true);
  gui.rect(0, {0, 0, 10, 10, 0, 0xFF0000FFu});
  gui.bitmap(1, {0, 0, 10, 10, 0, 0xFFFFFFFFu}, IdString32("icon"));
  apply();
  render();
  RenderGui& r = render_gui(gui);
  EXPECT_EQ(r.primitive_count(), 0u);
  ASSERT_EQ(r.batches().size(), 2u);  // batches and their streams stay
  for (const GuiBatch* b : r.batches()) {
    EXPECT_EQ(b->batch.vertex_count + b->batch.primitive_count + b->stream.count, 0u);
    EXPECT_TRUE(b->vertices.empty() && b->ids.empty());
  }
  gui.rect(0, {0, 0, 10, 10, 0, 0xFF0000FFu});
  apply();
  EXPECT_EQ(r.batches()[0]->batch.vertex_count, 6u);
}

// The quads a gui holds, counted as its primitives are written: ids in any order, a primitive
// written again in place of its old quads, removed ones giving theirs back; an id written before
// the consecutive ones that reach it, and ids past a run of more consecutive ones than a gui draws,
// counted alike; an immediate gui's next frame starting empty.
TEST_F(GuiTest, TheQuadsAGuiHoldsAreCountedWhateverOrderItsIdsComeIn) {
  Gui& gui = screen_gui();
  const GuiPlacement at{0, 0, 10, 10, 0, 0xFFFFFFFFu};
  const IdString64 font("fonts/test");
  const IdString32 letters("letters");
  for (u32 id : {0u, 1u, 2u, 7u, 5u, 1000000u, 3u})
    gui.rect(id, at);
  EXPECT_EQ(gui.quads_besides(~0u), 7u);
  gui.text(2, at, "abcd", font, 16.f, letters);  // 4 quads in place of 1
  gui.text(5, at, "ab", font, 16.f, letters);
  EXPECT_EQ(gui.quads_besides(~0u), 11u);
  EXPECT_EQ(gui.quads_besides(2), 7u);
  EXPECT_EQ(gui.quads_besides(1000000), 10u);
  gui.destroy_primitive(2);
  gui.destroy_primitive(1000000);
  gui.destroy_primitive(4);  // never written
  EXPECT_EQ(gui.quads_besides(~0u), 6u);
  EXPECT_EQ(gui.quads_besides(5), 4u);
  // An id counted apart from the consecutive ones before them, until they reach it: then it is
  // counted with them, once.
  gui.rect(100, at);
  for (u32 id = 8; id <= 99; ++id)
    gui.rect(id, at);
  EXPECT_EQ(gui.quads_besides(~0u), 99u);
  gui.text(100, at, "abc", font, 16.f, letters);
  EXPECT_EQ(gui.quads_besides(~0u), 101u);
  EXPECT_EQ(gui.quads_besides(100), 98u);
  gui.destroy_primitive(100);
  EXPECT_EQ(gui.quads_besides(~0u), 98u);
  apply();

  // A run longer than a gui draws: the first ones go before the last can come, and the ids of the
  // earlier run are still known when written again.
  Gui& many = screen_gui();
  for (u32 id = 0; id < Gui::MAX_QUADS; ++id)
    many.rect(id, at);
  EXPECT_EQ(many.quads_besides(~0u), Gui::MAX_QUADS);
  many.rect(Gui::MAX_QUADS, at);  // refused: the gui is full
  EXPECT_EQ(many.quads_besides(~0u), Gui::MAX_QUADS);
  many.destroy_primitive(10);
  many.destroy_primitive(11);
  many.rect(Gui::MAX_QUADS, at);
  many.text(Gui::MAX_QUADS + 1, at, "a", font, 16.f, letters);
  EXPECT_EQ(many.quads_besides(~0u), Gui::MAX_QUADS);
  many.text(12, at, "ab", font, 16.f, letters);  // refused: one quad more than there is room for
  EXPECT_EQ(many.quads_besides(12), Gui::MAX_QUADS - 1);
  many.destroy_primitive(Gui::MAX_QUADS);
  many.text(12, at, "ab", font, 16.f, letters);
  EXPECT_EQ(many.quads_besides(~0u), Gui::MAX_QUADS);
  EXPECT_EQ(many.quads_besides(12), Gui::MAX_QUADS - 2);
  apply();

  Gui& immediate = screen_gui(true, true);
  for (u32 id : {4u, 5u, 9u})
    immediate.rect(id, at);
  immediate.rect(5, at);
  EXPECT_EQ(immediate.quads_besides(~0u), 3u);
  apply();
  EXPECT_EQ(immediate.quads_besides(~0u), 0u);
  immediate.rect(9, at);
  EXPECT_EQ(immediate.quads_besides(~0u), 1u);
}

TEST_F(GuiTest, DestroyingAGuiTakesItsTwinAndItsMaterialTwinsWithIt) {
  const u32 before = world.object_count();
  Gui& gui = screen_gui();
  gui.rect(0, {0, 0, 10, 10, 0, 0});
  gui.bitmap(1, {0, 0, 10, 10, 0, 0}, IdString32("icon"));
  apply();
  render();
  EXPECT_EQ(world.object_count(), before + 3);  // the gui and its two materials
  EXPECT_EQ(world.guis().size(), 1u);
  EXPECT_TRUE(guis->owns(&gui));
  // Written in the frame it goes, after its last primitive.
  gui.rect(2, {0, 0, 10, 10, 0, 0});
  guis->destroy_gui(&gui);
  EXPECT_FALSE(guis->owns(&gui));
  apply();
  EXPECT_EQ(world.object_count(), before);
  EXPECT_TRUE(world.guis().empty());
  char refused[64];
  snprintf(refused, sizeof refused, "Gui %p is not a gui of this world", static_cast<const void*>(&gui));
  EXPECT_FATAL(guis->destroy_gui(&gui), refused);
}

TEST_F(GuiTest, MaterialsOfOneNameAreCopiedInTheOrderGiven) {
  MaterialResource second(allocator);
  second.materials.reserve(1);
  MaterialSlot slot(allocator);
  slot.material.set_shader(IdString32("gui"));
  second.materials.insert(IdString32("icon"), slot);
  second.materials.sort();
  Vector<const MaterialResource*> list(allocator);
  list.push_back(&materials);
  list.push_back(&second);
  Gui& gui = *guis->create_gui(GuiSettings(), list);
  ClonedMaterials& cloned = *gui._init.cloned_materials;
  ASSERT_EQ(cloned.size(), 3u);
  for (u32 i = 1; i < 3; ++i)
    EXPECT_LE(cloned.entry(i - 1).name.id(), cloned.entry(i).name.id());
  // The first resource's "icon" is found.
  EXPECT_EQ(cloned.find(IdString32("icon"))->shader(), IdString32("mesh"));
  apply();
  guis->destroy_gui(&gui);
  apply();
}

}  // namespace
}  // namespace tundra

namespace tundra {
namespace {

// Enough guis for several render jobs (a job takes at least 20 records, guis first): each job
// records its guis into its own context, and together they draw every gui's batches once.
TEST_F(GuiTest, ManyGuisAreDrawnBySeveralRenderJobsAtOnce) {
  constexpr u32 GUIS = 60;
  for (u32 i = 0; i < GUIS; ++i) {
    Gui& gui = screen_gui(true, i % 2 == 1);
    gui.rect(0, {f32(i), 0, 10, 10, 0, 0xFF000000u | i});
    gui.text(1, {0, f32(i), 0, 0, 1, 0xFFFFFFFFu}, "AB", IdString64("fonts/test"), 16.f, IdString32("letters"));
  }
  apply();
  const std::vector<test::RecordedCommand> commands = render();
  std::set<const RenderContext*> contexts;
  u32 gui_batches = 0;
  for (const test::RecordedCommand& c : commands)
    for (const test::RecordedMessage& m : c.messages)
      if (m.type == render_command::BATCH && m.as<BatchPayload>().primitive_type == TRIANGLE_LIST) {
        contexts.insert(c.entry.context);
        ++gui_batches;
      }
  EXPECT_EQ(gui_batches, 2 * GUIS);
  EXPECT_GT(contexts.size(), 1u) << "the guis were recorded by more than one job";
  // The immediate half dropped its primitives at the frame's end; the retained half kept them.
  u32 kept = 0;
  for (const Gui* g : guis->guis())
    kept += render_gui(*g).primitive_count();
  EXPECT_EQ(kept, GUIS);
}

}  // namespace
}  // namespace tundra
