/*
 * Config text is parsed into render targets, layer configurations, texture channels and the global
 * render settings and caps, and the results or the fatal messages are compared with tables of
 * cases. The target tests resolve parents through a map that the fixture hands to the loader. The
 * other tests work on the render globals, which their fixture brings up before a test and shuts
 * down after it. The last test lets errors return, to show that a failed load leaves the earlier
 * state in place.
 */
#include <cmath>
#include <map>

#include "engine/material/material_editor.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "renderer_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

// Stands in for the resource set that a target entry is loaded into: a test puts the parents it
// wants found into the map, then loads a single entry named "t".
class RenderConfigTest : public TracedTest {
protected:
  // The earlier entries of a resource set, by name.
  static RenderResource* find(const void* user, IdString32 name) {
    // The untyped pointer is the address of the fixture's map, as load() passes it; the two have
    // to agree on the type.
    const auto& known = *static_cast<const std::map<u32, RenderResource*>*>(user);
    auto it = known.find(name.id());
    // Null tells the loader that the name is not known yet, which is how the "later" case below
    // becomes a fatal error.
    return it == known.end() ? nullptr : it->second;
  }
  // The caller owns the returned target and frees it through the allocator. The config is gone
  // when this returns, so the target is always inspected without the text it came from.
  RenderTarget* load(const char* text) {
    Config config(allocator, text);
    return load_render_target(IdString32("t"), config.root(), RenderResourceLookup{find, &earlier}, allocator);
  }

  // Keyed by the hashed name, the only part of a name that the lookup compares.
  std::map<u32, RenderResource*> earlier;
};

TEST_F(RenderConfigTest, TargetEntries) {
  RenderTarget hdr;
  earlier[IdString32("hdr").id()] = &hdr.header();
  struct Case {
    const char* text;
    u32 type, format, image_type, array_size, width, height;
    bool needs_clearing;
  };
  // Sizes are rounded up to a multiple of the alignment: 100 aligned to 48 becomes 3 * 48 = 144,
  // and 50 aligned to 16 becomes 64. An alignment that is not a number counts as 1, so 100 stays
  // 100. A cube has six array slices, and an image type that is not recognised falls back to a 2D
  // image. Dependent targets, type 2, keep a size of 0 at this stage.
  const Case cases[] = {
      {"width = 100 height = 50 format = \"R16F\"", 1, texture_format::R16F, IMAGE_2D, 1, 100, 50, false},
      {"width = 100 height = 50 width_align = 48 height_align = 16 format = \"R32F\"", 1, texture_format::R32F,
       IMAGE_2D, 1, 144, 64, false},
      {"width = 100 height = 50 width_align = \"x\" format = \"R32F\"", 1, texture_format::R32F, IMAGE_2D, 1, 100,
       50, false},
      {"width = 8 height = 8 image_type = \"image_cube\" format = \"SHADOW_MAP\" hint_needs_clearing = true", 1,
       texture_format::SHADOW_MAP, IMAGE_CUBE, 6, 8, 8, true},
      {"width = 8 height = 8 image_type = \"volume\" format = \"R32F\"", 1, texture_format::R32F, IMAGE_2D, 1, 8, 8,
       false},
      // A dependent target without a format takes its parent's.
      {"depends_on = \"hdr\"", 2, texture_format::UNKNOWN, IMAGE_2D, 1, 0, 0, false},
      {"depends_on = \"hdr\" format = \"DEPTH_STENCIL\"", 2, texture_format::DEPTH_STENCIL, IMAGE_2D, 1, 0, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RenderTarget* t = load(c.text);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, c.type);
    EXPECT_EQ(t->image.format, c.format);
    EXPECT_EQ(t->image.image_type, c.image_type);
    EXPECT_EQ(t->image.array_size, c.array_size);
    EXPECT_EQ(t->image.width, c.width);
    EXPECT_EQ(t->image.height, c.height);
    EXPECT_EQ(t->hint_needs_clearing, c.needs_clearing);
    EXPECT_EQ(t->swap_chain, -1);
    // Loading only describes the target; no device resource has been made for it yet.
    EXPECT_EQ(t->render_resource_handle, RenderResource::NOT_INITIALIZED);
    allocator.make_delete(t);
  }

  // For a dependent target the scales and alignments are stored and not applied, because its own
  // size is still 0. The alignment that is left out defaults to 1.
  RenderTarget* t = load("depends_on = \"hdr\" w_scale = 0.5 h_scale = 2 width_align = 4");
  ASSERT_EQ(t->type, u32(RenderResource::DEPENDENT_RENDER_TARGET));
  const DependentRenderTarget* d = static_cast<DependentRenderTarget*>(t);
  EXPECT_EQ(d->parent, &hdr);
  EXPECT_EQ(d->w_scale, 0.5f);
  EXPECT_EQ(d->h_scale, 2.f);
  EXPECT_EQ(d->width_align, 4u);
  EXPECT_EQ(d->height_align, 1u);
  allocator.make_delete(t);
}

TEST_F(RenderConfigTest, BadTargetEntriesAreFatalAndNameTheTarget) {
  RenderTarget hdr;
  earlier[IdString32("hdr").id()] = &hdr.header();
  // Some entries have more than one fault, and the message shows which check comes first: the
  // entry with only a height also lacks a format, yet the size is reported, and a zero alignment
  // is reported ahead of the missing format. Writing "UNKNOWN" as the format counts as giving
  // none, whereas a name that is not in the list gets a message of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"depends_on = \"later\"", "Failed looking up dependent render target: later"},
      {"depends_on = 3", "Assertion failed: is_string()\n"},
      {"depends_on = \"hdr\" width_align = 0", "Render target t has an alignment below 1"},
      {"depends_on = \"hdr\" height_align = -2", "Render target t has an alignment below 1"},
      {"width = 64 height = 64 width_align = 0", "Render target t has an alignment below 1"},
      {"depends_on = \"hdr\" w_scale = -0.5", "Render target t has a negative scale"},
      {"width = 64 height = 64 format = \"RGB\"", "Render target t has an unknown format RGB"},
      {"height = 64", "Render target t needs a positive width and height"},
      {"width = 64 height = 0", "Render target t needs a positive width and height"},
      {"width = 64 height = 64", "Render target t needs a \"format\""},
      {"width = 64 height = 64 format = \"UNKNOWN\"", "Render target t needs a \"format\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_FATAL(load(c.first), c.second);
  }
}

// Gives a test its own render globals, so settings, caps, flags and channels set by one test are
// not seen by the next.
class RenderGlobalsTest : public TracedTest {
protected:
  RenderGlobalsTest() { render_globals::init(allocator); }
  void TearDown() override {
    // The globals were set up on the base fixture's allocator, so they are shut down before the
    // base is torn down.
    render_globals::shutdown();
    TracedTest::TearDown();
  }
};

TEST_F(RenderGlobalsTest, SettingsAreReplacedWhole) {
  Config first(allocator, "a = true b = 3 c = 1.5 d = \"text\"");
  Config second(allocator, "e = 2");
  // Until settings are given the value is nil, not an empty object.
  EXPECT_TRUE(render_globals::render_settings().is_nil());
  render_globals::set_render_settings(first.root());
  DynamicConfigValue& settings = render_globals::render_settings();
  EXPECT_TRUE(settings["a"].to_bool());
  EXPECT_EQ(settings["b"].to_integer(), 3);
  EXPECT_EQ(settings["c"].to_float(), 1.5f);
  EXPECT_STREQ(settings["d"].to_string().c_str(), "text");
  // The second object has one member and shares none with the first. A size of 1 afterwards proves
  // that the old four members are gone; merging would give 5.
  render_globals::set_render_settings(second.root());
  EXPECT_EQ(render_globals::render_settings().to_object().size(), 1u);
  // Caps are stored apart from the settings: they take all four members of the first config while
  // the settings keep the one of the second.
  render_globals::set_render_caps(first.root());
  EXPECT_EQ(render_globals::render_caps().to_object().size(), 4u);

  Config array(allocator, "list = [1 2]");
  // Members may be booleans, integers, floats or strings as above; an array inside the object is
  // refused.
  EXPECT_FATAL(render_globals::set_render_caps(array.root()), "Unknown type");
  Config not_object(allocator, "x = 1");
  EXPECT_FATAL(render_globals::set_render_caps(not_object["x"]), "Assertion failed: object.is_object()\n");

  // Debug flags are off after init().
  EXPECT_FALSE(render_globals::debug_flag(render_globals::DEBUG_DRAW_CULLING));
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_CULLING, true);
  EXPECT_TRUE(render_globals::debug_flag(render_globals::DEBUG_DRAW_CULLING));
  ASSERT_NE(render_globals::material_editor(), nullptr);
  EXPECT_STREQ(render_globals::material_editor()->name(), "MaterialEditor");
}

TEST_F(RenderGlobalsTest, ConditionsMatchMemberByMember) {
  Config caps(allocator, "deferred = true level = 11 scale = 0.5 name = \"gl\" list = [1]");
  // This config is a temporary that dies at the end of the statement, while the caps are still
  // read in the loop below; they must therefore own copies of the values, the string included.
  render_globals::set_render_caps(Config(allocator, "deferred = true level = 11 scale = 0.5 name = \"gl\"").root());
  const DynamicConfigValue& values = render_globals::render_caps();
  struct Case {
    const char* conditions;
    bool match;
  };
  // Conditions are a subset test: each member must be present in the caps with an equal value, and
  // caps that are not mentioned do not matter. No conditions at all therefore match.
  const Case cases[] = {
      {"", true},
      {"deferred = true level = 11 scale = 0.5 name = \"gl\"", true},
      {"deferred = false", false},
      {"level = 10", false},
      {"scale = 0.25", false},
      {"name = \"d3d\"", false},
      {"missing = true", false},
      {"nested = { }", false},  // absent: other types are only skipped when present
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conditions);
    Config conditions(allocator, c.conditions);
    EXPECT_EQ(render_globals::matches(values, conditions.root()), c.match);
  }
  // A nil value, as an entry without conditions would give, matches just like an empty object.
  EXPECT_TRUE(render_globals::matches(values, ConstConfigValue()));
  // The type of the condition decides what the cap must be. The text "11" asks for a string where
  // the cap is the integer 11, which is an error and not a mere mismatch.
  Config wrong_type(allocator, "level = \"11\"");
  EXPECT_FATAL(render_globals::matches(values, wrong_type.root()), "Assertion failed: value->is_string()\n");
}

class LayerManagerTest : public RenderGlobalsTest {};

TEST_F(LayerManagerTest, ConfigurationsAreIndexedByNameOrder) {
  // "b" is written before "a" on purpose, so that an index taken from the order in the text could
  // be told from one taken from the sorted names.
  Config config(allocator, R"(
    layer_configs = {
      b = [
        { name = "opaque" render_targets = "albedo normal" depth_stencil_target = "depth" sort = "FRONT_BACK" }
        { name = "transparent" render_targets = "hdr" depth_stencil_target = "depth" sort = "BACK_FRONT"
          resource_generator = "lighting" }
        { name = "gui" render_targets = "a b c d e f g" depth_stencil_target = "" }
      ]
      a = [ ]
    }
    texture_channels = ["diffuse_map" "normal_map"]
  )");
  LayerManager manager(allocator);
  manager.load(config["layer_configs"]);
  ASSERT_EQ(manager.size(), 2u);
  const LayerConfiguration& b = manager.layer_configuration(IdString32("b"));
  const LayerConfiguration& a = manager.layer_configuration(IdString32("a"));
  EXPECT_EQ(a.index + b.index, 1u);
  // The order is that of the hashed ids and not of the alphabet, so the expected index is worked
  // out from the ids here.
  EXPECT_EQ(b.index, IdString32("b").id() < IdString32("a").id() ? 0u : 1u);
  ASSERT_EQ(b.layers.size(), 3u);
  // A layer's key is its position plus one, from bit 55 up: the three layers get 1, 2 and 3
  // shifted by 55. No layer has key 0.
  for (u32 i = 0; i < 3; ++i)
    EXPECT_EQ(b.layers[i].key, u64(i + 1) << 55);
  EXPECT_EQ(b.layers[0].sort_mode, u32(Layer::FRONT_BACK));
  EXPECT_EQ(b.layers[1].sort_mode, u32(Layer::BACK_FRONT));
  // The sort mode is optional, and a layer without one gets NOTHING.
  EXPECT_EQ(b.layers[2].sort_mode, u32(Layer::NOTHING));
  EXPECT_EQ(b.layers[0].render_targets[1], IdString32("normal"));
  // The target list is split at spaces, and the slots after the last name keep the id 0. Code that
  // walks the slots can stop there.
  EXPECT_EQ(b.layers[0].render_targets[2].id(), 0u);
  EXPECT_EQ(b.layers[0].depth_stencil_target, IdString32("depth"));
  EXPECT_EQ(b.layers[1].resource_generator, IdString32("lighting"));
  EXPECT_EQ(b.layers[0].resource_generator.id(), 0u);
  // Seven names are the most a layer can take; the eighth is fatal, as the next test shows.
  EXPECT_EQ(b.layers[2].render_targets[6], IdString32("g"));
  EXPECT_FATAL(manager.layer_configuration(IdString32("c")),
               "Assertion failed: _layer_configurations.has(name)\n");

  texture_channels::load(config["texture_channels"]);
  ASSERT_EQ(render_globals::texture_channels().size(), 2u);
  EXPECT_EQ(render_globals::texture_channels()[1], IdString32("normal_map"));
  // The names keep their text as well as their hash, so a channel can be shown by name.
  EXPECT_STREQ(render_globals::texture_channels()[1].text(), "normal_map");
  // An empty list is valid and replaces the two channels in use; it is not taken as "no change".
  Config empty(allocator, "channels = []");
  texture_channels::load(empty["channels"]);
  EXPECT_EQ(render_globals::texture_channels().size(), 0u);
}

TEST_F(LayerManagerTest, BadConfigurationsAreFatal) {
  // Each text is itself the object of configurations, hence config.root() below. The first one has
  // eight targets, one above the limit, and the last has five configurations where four is the
  // limit.
  const std::pair<const char*, const char*> cases[] = {
      {"c = [{ name = \"l\" render_targets = \"a b c d e f g h\" depth_stencil_target = \"\" }]",
       "Assertion failed: n_rts < MAX_RENDER_TARGETS - 1\n"},
      {"c = [{ name = \"l\" render_targets = \"a\" depth_stencil_target = \"\" sort = \"DEPTH\" }]",
       "Layer l has an unknown sort mode DEPTH"},
      {"c = [{ render_targets = \"a\" depth_stencil_target = \"\" }]", "Assertion failed: name.is_string()\n"},
      {"c = { }", "Assertion failed: layers.is_array()\n"},
      {"a = [] b = [] c = [] d = [] e = []", "5 layer configurations, but at most 4 can be used"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Config config(allocator, text);
    // A new manager for each case keeps one failed load from influencing the next.
    LayerManager manager(allocator);
    EXPECT_FATAL(manager.load(config.root()), message);
  }
  Config channels(allocator, "c = [1 2]");
  EXPECT_FATAL(texture_channels::load(channels["c"]), "Assertion failed: c.is_string()\n");
}

// Where the reporter returns (the runtime under a debugger), a malformed configuration is read no
// further than its fault, and the configurations and channels in use stay.
TEST_F(LayerManagerTest, BadConfigurationsLeaveTheOnesInUseWhereTheReporterReturns) {
  Config good(allocator, R"(
    layer_configs = { main = [{ name = "l" render_targets = "a" depth_stencil_target = "d" }] }
    texture_channels = ["diffuse_map"]
  )");
  LayerManager manager(allocator);
  manager.load(good["layer_configs"]);
  texture_channels::load(good["texture_channels"]);
  // This comes after the good configurations are loaded, so that a fault in those would still stop
  // the test.
  ReturningErrors returning;
  // The faults sit at growing depth: the whole value, one configuration, one layer, then a layer's
  // members. In the last case "b" is valid and read before the fault in "c", yet it must not
  // appear either, so nothing may be taken over until everything has been read.
  const char* const cases[] = {
      "layer_configs = 5",
      "x = 1",  // no "layer_configs" at all
      "layer_configs = { c = 5 }",
      "layer_configs = { c = [5] }",
      "layer_configs = { c = [{ name = 1 render_targets = \"a\" depth_stencil_target = \"\" }] }",
      "layer_configs = { c = [{ name = \"l\" render_targets = [\"a\"] depth_stencil_target = \"\" }] }",
      "layer_configs = { c = [{ name = \"l\" render_targets = \"a\" depth_stencil_target = {} }] }",
      "layer_configs = { c = [{ name = \"l\" render_targets = \"a b c d e f g h i\" depth_stencil_target = \"\" }] }",
      "layer_configs = { b = [] c = [{ name = \"l\" render_targets = \"a\" depth_stencil_target = \"\" sort = \"UP\" }] }",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Config config(allocator, text);
    manager.load(config["layer_configs"]);
    // The size must be checked before the lookup: had the load cleared the table, asking for
    // "main" would itself be an error, and here errors return.
    ASSERT_EQ(manager.size(), 1u);
    EXPECT_EQ(manager.layer_configuration(IdString32("main")).layers[0].depth_stencil_target, IdString32("d"));
  }
  // The middle list fails at an element, the other two because the value is not a list or is
  // absent. The channel loaded above must survive all three.
  for (const char* text : {"c = 5", "c = [1 2]", "x = 1"}) {
    SCOPED_TRACE(text);
    Config config(allocator, text);
    texture_channels::load(config["c"]);
    ASSERT_EQ(render_globals::texture_channels().size(), 1u);
    EXPECT_EQ(render_globals::texture_channels()[0], IdString32("diffuse_map"));
  }
}

}  // namespace
}  // namespace tundra::test
