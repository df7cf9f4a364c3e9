/*
 * Follows a RenderResourceSet through its life: load() reads entries from a configuration,
 * create_resources() and release_resources() make and free their device objects, and unload()
 * drops what the set owns. Members are found by the id of their name, and a dependent target keeps
 * a pointer to the parent it was loaded after. The calls have to run in that order, since unload()
 * stops while an owned texture still holds a device handle. The last test hands a created set to a
 * RenderContext, which looks up the targets that each layer names and records their bindings.
 */
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "tests/engine/renderer/renderer_fixture.h"

namespace tundra::test {
namespace {

// Between them the entries cover a target with a fixed size, one that follows the back buffer, one
// that follows another member, a cube with mip levels, and a texture that leaves image type and
// mip levels to their defaults.
const char* const RESOURCES = R"(
  hdr = { type = "render_target" width = 64 height = 32 format = "R16F" }
  depth = { type = "render_target" depends_on = "back_buffer" format = "DEPTH_STENCIL" }
  scaled = { type = "render_target" depends_on = "hdr" w_scale = 0.5 h_scale = 0.5 }
  sky = { type = "texture" image_type = "image_cube" width = 16 height = 16 mip_levels = 5 format = "R8G8B8A8" }
  noise = { type = "texture" width = 8 height = 4 format = "R32G32B32A32F" }
)";

// A set over the test's allocator with the back buffer added, as the render interface makes its
// global set, and one window whose instances the bindings name.
class ResourceSetTest : public RendererTest {
protected:
  ResourceSetTest() {
    device->add_window(0, 1280, 720);
    set = allocator.make_new<RenderResourceSet>(allocator);
    // The back buffer belongs to the device: the set refers to it by pointer and unload() leaves
    // it in place.
    set->add(IdString32("back_buffer"), &device->back_buffer()->header());
  }
  // The set goes before the window and the device, because it still points at the device's back
  // buffer.
  void TearDown() override {
    allocator.make_delete(set);
    device->remove_window(0);
    RendererTest::TearDown();
  }
  // The Config is a temporary that is gone once the statement ends, so the set may keep nothing
  // that points into it.
  void load(const char* text) { set->load(Config(allocator, text).root()); }
  void run(bool create) {
    RenderResourceContext* context = device->create_resource_context();
    // The set fills the context first, update_resources() hands it to the device, and only then is
    // it given back.
    create ? set->create_resources(*context) : set->release_resources(*context);
    device->update_resources(1, &context);
    device->release_resource_context(context);
  }
  RenderTarget* target(const char* name) {
    // Neither cast is checked at run time, so the name has to be a render target's. A name that is
    // missing altogether already stops in lookup().
    return static_cast<RenderTarget*>(static_cast<Texture*>(set->lookup(IdString32(name))));
  }

  // Names are kept as ids, so a missing one is told by its id.
  static std::string missing(const char* name) {
    return std::string("Assertion failed: e != _resources.end()\nNo resource ") + IdString32(name).to_string() +
           " in the set";
  }

  RenderResourceSet* set;
};

TEST_F(ResourceSetTest, LoadsCreatesReleasesAndUnloadsWhatItOwns) {
  load(RESOURCES);
  // Five entries from the text and the back buffer.
  ASSERT_EQ(set->size(), 6u);
  // Ids rise strictly, so the members are in key order and no key occurs twice.
  for (u32 i = 1; i < set->size(); ++i)
    EXPECT_LT(set->entries().entry(i - 1).key.id(), set->entries().entry(i).key.id());

  const Texture* sky = static_cast<Texture*>(set->lookup(IdString32("sky")));
  EXPECT_EQ(sky->type, u32(RenderResource::TEXTURE));
  EXPECT_EQ(sky->image.image_type, u32(IMAGE_CUBE));
  // One array slice for each face of the cube.
  EXPECT_EQ(sky->image.array_size, 6u);
  EXPECT_EQ(sky->image.width, 16u);
  // The full chain for a 16 pixel face: 16, 8, 4, 2, 1.
  EXPECT_EQ(sky->image.mip_levels, 5u);
  EXPECT_EQ(sky->image.format, u32(texture_format::R8G8B8A8));
  const Texture* noise = static_cast<Texture*>(set->lookup(IdString32("noise")));
  EXPECT_EQ(noise->image.image_type, u32(IMAGE_2D));
  EXPECT_EQ(noise->image.array_size, 1u);
  EXPECT_EQ(noise->image.width, 8u);
  EXPECT_EQ(noise->image.mip_levels, 1u);
  EXPECT_EQ(noise->image.format, u32(texture_format::R32G32B32A32F));
  // A dependent target finds a member before it (members come in key order) and the added back
  // buffer.
  EXPECT_EQ(static_cast<DependentRenderTarget*>(target("scaled"))->parent, target("hdr"));
  EXPECT_EQ(static_cast<DependentRenderTarget*>(target("depth"))->parent, device->back_buffer());

  run(true);
  // Dependent sizes come from the parent: 64 * 0.5 = 32 here, and the unscaled depth target below
  // takes the window's height of 720.
  EXPECT_EQ(device->render_target(target("scaled"), -1)->image.width, 32u);
  EXPECT_EQ(device->render_target(target("depth"), -1)->image.height, 720u);
  EXPECT_NE(sky->render_resource_handle, RenderResource::NOT_INITIALIZED);
  // Owned textures still hold their handles.
  EXPECT_FATAL(set->unload(), "Assertion failed: r->render_resource_handle == RenderResource::NOT_INITIALIZED\n");

  // Releasing clears the handles, which is what lets the same unload() call go through now.
  run(false);
  set->unload();
  ASSERT_EQ(set->size(), 1u);  // the added back buffer stays
  EXPECT_EQ(set->lookup(IdString32("back_buffer")), &device->back_buffer()->header());
  EXPECT_EQ(set->allocations(), 0u);
  EXPECT_EQ(device->live.size(), 0u);
}

TEST_F(ResourceSetTest, BadEntriesAreFatal) {
  // Pairs of a configuration and the message it must stop with. Numeric limits are tried just past
  // the edge where that is possible: 8193 against 8192, and 5 mip levels where 8 by 4 allows 4 (8,
  // 4, 2, 1). An unknown format is reported before a missing size, as the "RGB" entry has both.
  const std::pair<const char*, const char*> cases[] = {
      {"x = { type = \"buffer\" }", "Resource x has the unknown type buffer"},
      {"x = { type = 3 }", "Assertion failed: type.is_string()\nResource x has no \"type\""},
      {"x = { }", "Assertion failed: type.is_string()\nResource x has no \"type\""},
      {"x = { type = \"texture\" format = \"RGB\" }", "Texture x has an unknown format RGB"},
      // Sizes the device cannot make are refused as the configuration is read: it makes them on
      // the render thread.
      {"x = { type = \"texture\" format = \"R8G8B8A8\" }", "Texture x: \"width\" and \"height\" must be from 1 to 8192"},
      {"x = { type = \"texture\" format = \"R8G8B8A8\" width = 8 height = -1 }",
       "Texture x: \"width\" and \"height\" must be from 1 to 8192"},
      {"x = { type = \"texture\" format = \"R8G8B8A8\" width = 8193 height = 4 }",
       "Texture x: \"width\" and \"height\" must be from 1 to 8192"},
      {"x = { type = \"texture\" format = \"R8G8B8A8\" width = 8 height = 4 mip_levels = 5 }",
       "Texture x: \"mip_levels\" must be from 1 to 4"},
      {"x = { type = \"texture\" format = \"R8G8B8A8\" image_type = \"image_cube\" width = 8 height = 4 }",
       "Texture x: a cube's \"width\" and \"height\" must be equal"},
      {"x = { type = \"texture\" width = 8 height = 4 }", "Texture x needs a \"format\""},
      {"x = { type = \"render_target\" width = 8193 height = 4 }",
       "Render target x: \"width\" and \"height\" must be at most 8192"},
      {"x = { type = \"render_target\" width = 8 height = 8 width_align = 10000 }",
       "Render target x: \"width_align\" and \"height_align\" must be at most 8192"},
      {"x = { type = \"render_target\" image_type = \"image_cube\" width = 8 height = 4 }",
       "Render target x: a cube's \"width\" and \"height\" must be equal"},
      {"x = { type = \"render_target\" depends_on = \"back_buffer\" w_scale = 5 }",
       "Render target x: \"w_scale\" and \"h_scale\" must be at most 4"},
      // The device makes no target of an unknown format.
      {"x = { type = \"render_target\" width = 8 height = 8 }", "Render target x needs a \"format\""},
      {"x = { type = \"render_target\" format = \"UNKNOWN\" width = 8 height = 8 }", "Render target x needs a \"format\""},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(load(c.first), c.second) << c.first;
  // An array where the set expects an object of named entries.
  EXPECT_FATAL(set->load(Config(allocator, "x = [1]")["x"]), "Assertion failed: resources.is_object()\n");
  EXPECT_FATAL(set->lookup(IdString32("missing")), missing("missing"));
  // None of the refused entries has stayed behind; only the back buffer is left.
  EXPECT_EQ(set->size(), 1u);
}

// A target that follows a cube (or a target that follows one) is a cube: its scales and its
// alignments must keep the faces square, which the device makes no cube without.
TEST_F(ResourceSetTest, ATargetFollowingACubeIsACubeWithSquareFaces) {
  // Loads add up, so a later one can depend on a member from an earlier one, as "half" does on
  // "shadow".
  load("shadow = { type = \"render_target\" format = \"SHADOW_MAP\" image_type = \"image_cube\" width = 8 height = 8 }");
  load("half = { type = \"render_target\" depends_on = \"shadow\" w_scale = 0.5 h_scale = 0.5 width_align = 2 "
       "height_align = 2 }");
  load("flat = { type = \"render_target\" depends_on = \"back_buffer\" format = \"R8G8B8A8\" image_type = \"image_cube\" }");
  EXPECT_EQ(target("half")->image.image_type, u32(IMAGE_CUBE));
  EXPECT_EQ(target("half")->image.array_size, 6u);
  // The back buffer is no cube: nor is what follows it.
  EXPECT_EQ(target("flat")->image.image_type, u32(IMAGE_2D));
  const char* const square = "\"w_scale\" and \"h_scale\", and its \"width_align\" and \"height_align\", must be "
                             "equal, for a cube's faces are square";
  // Each entry changes one of a pair and leaves the other at its default, which makes the two
  // unequal. The last one depends on "half", which is a cube only because its own parent is.
  const std::pair<const char*, const char*> cases[] = {
      {"x = { type = \"render_target\" depends_on = \"shadow\" h_scale = 0.5 }", "shadow"},
      {"x = { type = \"render_target\" depends_on = \"shadow\" format = \"R8G8B8A8\" width_align = 300 }", "shadow"},
      {"x = { type = \"render_target\" depends_on = \"half\" w_scale = 2 }", "half"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(load(c.first), std::string("Render target x depends on the cube map ") + c.second + ": its " + square)
        << c.first;
  // The back buffer, "shadow", "half" and "flat"; the refused entries added nothing.
  EXPECT_EQ(set->size(), 4u);
  // Nothing was created on the device in this test, so the set can be unloaded without a release
  // first.
  set->unload();
}

TEST_F(ResourceSetTest, ApplyingBindsEachLayersTargetsInAStateScope) {
  load(RESOURCES);
  // The targets have to exist on the device before a layer can bind them.
  run(true);
  LayerConfiguration layers(allocator);
  Layer opaque;
  opaque.key = u64(1) << 55;
  opaque.render_targets[0] = IdString32("hdr");
  opaque.render_targets[1] = IdString32("scaled");
  opaque.depth_stencil_target = IdString32("depth");
  layers.layers.push_back(opaque);
  // The second layer fills all eight slots, so it needs no unbinding, and it keeps the first one's
  // depth target.
  Layer all = opaque;
  all.key = u64(2) << 55;
  for (u32 i = 0; i < MAX_RENDER_TARGETS; ++i)
    all.render_targets[i] = IdString32("back_buffer");
  layers.layers.push_back(all);

  RenderContext* context = device->alloc_context();
  context->apply_resource_set(*device, *set, layers);
  ASSERT_EQ(context->sort_entries().size(), 2u);
  EXPECT_TRUE(context->sort_entries()[0].scope);
  EXPECT_EQ(context->sort_entries()[1].key, i64(all.key));

  // One sort entry stands for one layer, and its offset and size mark out that layer's commands in
  // the context.
  const SortEntry& first = context->sort_entries()[0];
  const auto m = decode_messages(*context, first.offset, first.offset + first.size);
  ASSERT_EQ(m.size(), 9u);  // slots 0 and 1 bound, 2 to 7 unbound, then the depth-stencil target
  for (u32 slot = 0; slot < MAX_RENDER_TARGETS; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(m[slot].type, u32(render_command::SET_RENDER_TARGET));
    const auto p = m[slot].as<SetRenderTargetPayload>();
    EXPECT_EQ(p.slot, slot);
    // Slots that the layer leaves unnamed are set to null explicitly; otherwise a target bound
    // there earlier would stay bound.
    EXPECT_EQ(p.target, slot == 0   ? device->render_target(target("hdr"), 0)
                        : slot == 1 ? device->render_target(target("scaled"), 0)
                                    : nullptr);
    EXPECT_EQ(p.view, 0u);
  }
  EXPECT_EQ(m[8].type, u32(render_command::SET_DEPTH_STENCIL_TARGET));
  EXPECT_EQ(m[8].as<SetDepthStencilTargetPayload>().target, device->render_target(target("depth"), 0));

  const SortEntry& second = context->sort_entries()[1];
  const auto n = decode_messages(*context, second.offset, second.offset + second.size);
  // The count is nine again because each slot gets one command whether it is bound or cleared,
  // plus one for depth.
  ASSERT_EQ(n.size(), 9u);  // eight bound slots and no unbinding
  EXPECT_EQ(n[7].as<SetRenderTargetPayload>().target, device->render_target(device->back_buffer(), 0));

  // A layer naming a target the set lacks stops.
  layers.layers[0].depth_stencil_target = IdString32("shadow");
  context->reset();
  EXPECT_FATAL(context->apply_resource_set(*device, *set, layers),
               missing("shadow"));
  // The context goes back first, then the device objects are released, and unload() comes last
  // because it needs the handles cleared.
  device->release_context(context);
  run(false);
  set->unload();
}

}  // namespace
}  // namespace tundra::test
