/*
 * Viewport templates, world-side viewports and their render twins are exercised along the path
 * their data takes: config text fills a template, a viewport copies it, and a render viewport is
 * built from either. Material overrides then travel as messages, at first packed by hand to test
 * the receiver alone, later written by the viewport itself and applied to a twin through a handle
 * lookup. The material editor's count shows whether overrides are listed and unlisted as they come
 * and go.
 */
#include <vector>

#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/viewport.h"
#include "state_fixture.h"
#include "tests/engine/renderer/renderer_fixture.h"

namespace tundra::test {
namespace {

using ViewportTest = RendererTest;

TEST_F(ViewportTest, TemplatesLoadTheirChoicesAndResources) {
  ViewportTemplate t(allocator);
  t.load(Config(allocator, R"(
    layer_config = "default" output_rt = "back_buffer" output_dst = "screen"
    resources = { shadow = { type = "render_target" width = 16 height = 16 format = "SHADOW_MAP" } }
  )").root());
  EXPECT_EQ(t.layer_config.id(), IdString32("default").id());
  EXPECT_EQ(t.output_rt.id(), IdString32("back_buffer").id());
  EXPECT_EQ(t.output_dst.id(), IdString32("screen").id());
  EXPECT_EQ(t.rectangle.width, 1.f);
  ASSERT_TRUE(t.resources.has(IdString32("shadow")));

  // The render viewport creates and releases the viewport's set with itself.
  device->add_window(0, 64, 64);
  RenderViewport v(allocator, t, &t.resources, -1.f);
  EXPECT_EQ(v.type_id(), u32(render_object_type::VIEWPORT));
  EXPECT_EQ(v.layer_config.id(), t.layer_config.id());
  // Creation and release take the same route: the viewport records into a resource context, the
  // device carries the context out, and only then is the context given back.
  auto run = [&](bool create) {
    RenderResourceContext* context = device->create_resource_context();
    create ? v.create_resources(*context) : v.release_resources(*context);
    device->update_resources(1, &context);
    device->release_resource_context(context);
  };
  run(true);
  RenderTarget* shadow = static_cast<RenderTarget*>(static_cast<Texture*>(t.resources.lookup(IdString32("shadow"))));
  EXPECT_EQ(device->render_target(shadow, 0)->image.format, u32(texture_format::SHADOW_MAP));
  // The release has to come before unload(): the viewport was given the address of the template's
  // resource set, and unload() empties that set.
  run(false);
  t.unload();
  EXPECT_EQ(t.resources.size(), 0u);
  device->remove_window(0);

  ViewportTemplate bad(allocator);
  EXPECT_FATAL(bad.load(Config(allocator, "resources = {} layer_config = 1").root()), "Assertion failed: v.is_string()\nA viewport's \"layer_config\" must be a name");
}

// A viewport material message as the world side writes it.
std::vector<u8> material_message(bool remove, std::vector<std::pair<const char*, u32>> entries) {
  // The layout is a 20-byte head followed by 16-byte entries, so a message with two entries is 20
  // + 2 * 16 = 52 bytes long. The head carries the offset 20, which is where the loop below starts
  // to copy.
  std::vector<u8> bytes(sizeof(RenderViewport::MessageHead) + entries.size() * sizeof(RenderViewport::MessageEntry));
  const RenderViewport::MessageHead head = {{render_object_type::VIEWPORT, 1}, remove, 20, u32(entries.size())};
  memcpy(bytes.data(), &head, sizeof head);
  for (u32 i = 0; i < entries.size(); ++i) {
    RenderViewport::MessageEntry e = {IdString32(entries[i].first).id(), {}, entries[i].second};
    memcpy(bytes.data() + 20 + i * sizeof e, &e, sizeof e);
  }
  return bytes;
}

TEST_F(ViewportTest, MaterialOverridesAreAddedResolvedAndRemoved) {
  ViewportTemplate t(allocator);
  RenderViewport v(allocator, t, nullptr, 2.f);
  RenderObject sky, water, glass;
  TableLookup lookup;
  lookup.objects = {{4, &sky}, {5, &water}, {6, &glass}};

  v.apply_change(0, material_message(false, {{"water", 5}, {"sky", 4}}).data(), lookup);
  v.apply_change(0, material_message(false, {{"water", 6}}).data(), lookup);  // a second entry, not a replacement
  ASSERT_EQ(v.materials.size(), 3u);
  // Neighbouring keys may be equal, since "water" is in the map twice by now; hence LE and not LT.
  for (u32 i = 1; i < v.materials.size(); ++i)
    EXPECT_LE(v.materials.entry(i - 1).key.id(), v.materials.entry(i).key.id());
  EXPECT_EQ(v.materials[IdString32("sky")].material, &sky);
  // Each entry keeps its handle next to the pointer resolved from it. For the two "water" entries
  // this shows that one points to the twin of handle 5 and the other to that of handle 6.
  for (const auto& e : v.materials)
    EXPECT_EQ(e.value.material, lookup.lookup(e.value.handle));

  v.apply_change(1, material_message(true, {{"sky", 4}}).data(), lookup);  // other types are ignored
  EXPECT_EQ(v.materials.size(), 3u);
  // "cloud" was never added, so its removal is a no-op and the count drops by one, from 3 to 2.
  v.apply_change(0, material_message(true, {{"sky", 4}, {"cloud", 7}}).data(), lookup);
  EXPECT_EQ(v.materials.size(), 2u);
  EXPECT_FALSE(v.materials.has(IdString32("sky")));
  // Two removals under the same name take out both "water" entries, one for each entry in the
  // message.
  v.apply_change(0, material_message(true, {{"water", 5}, {"water", 6}}).data(), lookup);
  EXPECT_EQ(v.materials.size(), 0u);
  v.apply_change(0, material_message(true, {{"water", 5}}).data(), lookup);  // from an empty map

  // A material without a render twin has no handle to look up, so adding it is refused.
  EXPECT_FATAL(v.apply_change(0, material_message(false, {{"sky", RenderStateObject::NOT_INITIALIZED}}).data(), lookup),
               "Assertion failed: e.value.handle != RenderStateObject::NOT_INITIALIZED\n");
}

// World-side viewports, with the render globals' material editor.
class WorldViewportTest : public ShaderTest {
protected:
  // A material resource with materials of those names, in its sorted order.
  MaterialResource* resource(std::initializer_list<const char*> names) {
    // The caller owns the resource and must hand it back with make_delete().
    MaterialResource* r = allocator.make_new<MaterialResource>(allocator);
    r->materials.reserve(u32(names.size()));
    for (const char* name : names) {
      MaterialSlot slot(allocator);
      slot.material.set_shader(IdString32(name));
      r->materials.insert(IdString32(name), slot);
    }
    r->materials.sort();
    return r;
  }
  // Tests compare this count with a baseline and do not expect fixed numbers, as materials other
  // than the viewport's may be listed too.
  u32 live_materials() { return render_globals::material_editor()->material_count(); }
};

TEST_F(WorldViewportTest, CopiesItsTemplateAndMakesItsRenderTwin) {
  ViewportTemplate t(allocator);
  t.load(Config(allocator, R"(layer_config = "hud" output_rt = "rt" output_dst = "dst" resources = {})").root());
  t.rectangle.height = 0.5f;
  t.reserved = 3;
  Viewport v(t, allocator, 1.5f);
  // A new viewport has no render handle until something binds its state.
  EXPECT_EQ(v.state.handle, RenderStateObject::NOT_INITIALIZED);
  EXPECT_EQ(v.layer_config.id(), IdString32("hud").id());
  EXPECT_EQ(v.output_rt.id(), IdString32("rt").id());
  EXPECT_EQ(v.output_dst.id(), IdString32("dst").id());
  EXPECT_EQ(v.rectangle.height, 0.5f);
  EXPECT_EQ(v.reserved, 3u);
  EXPECT_EQ(v.resources.size(), 0u);
  EXPECT_EQ(v.materials.size(), 0u);
  EXPECT_STREQ(v.allocator.name(), "Viewport");

  // The twin copies the names and the rectangle but only points to the resource set, so the
  // world-side viewport has to outlive it here.
  RenderViewport r(allocator, v);
  EXPECT_EQ(r.layer_config.id(), v.layer_config.id());
  EXPECT_EQ(r.output_dst.id(), v.output_dst.id());
  EXPECT_EQ(r.rectangle.height, 0.5f);
  EXPECT_EQ(r.reserved, 3u);
  EXPECT_EQ(r.aspect, 1.5f);
  EXPECT_EQ(r.resources, &v.resources);
  EXPECT_EQ(r.materials.size(), 0u);
  t.unload();
}

TEST_F(WorldViewportTest, OverridesAreListedOnceAndSentWithTheirHandles) {
  ViewportTemplate t(allocator);
  StateStreams streams(allocator);
  TableLookup lookup;
  RenderObject twins[3];
  MaterialResource* sea = resource({"water", "sky", "sand"});
  MaterialResource* hud = resource({"glass"});
  // The baseline is taken after both resources are made, so whatever their own materials add to
  // the count is already in it and the differences below come from the viewport alone.
  const u32 before = live_materials();
  {
    // The inner scope ends the viewport's life before the last count, which thereby checks that
    // its destructor unlists the overrides.
    Viewport v(t, allocator);
    v.dispatch_materials(false);  // unbound and without overrides: nothing
    streams.bind(v.state, 8);
    // Being bound is not enough: with no overrides there is still no message.
    v.dispatch_materials(false);
    EXPECT_TRUE(streams.records().empty());

    v.set_materials(*sea);
    ASSERT_EQ(v.materials.size(), 3u);
    EXPECT_EQ(live_materials(), before + 3);  // each override listed once
    for (u32 i = 0; i < 3; ++i) {
      const auto& e = v.materials.entry(i);
      EXPECT_EQ(e.value.shader(), e.key);  // the slot's own material
      if (i > 0) {
        EXPECT_LT(v.materials.entry(i - 1).key.id(), e.key.id());
      }
      // The overrides exist only since set_materials(), so they can be bound no earlier. The
      // handles 30, 31 and 32 must be set before the dispatch, which writes them into the message.
      streams.bind(v.materials.entry(i).value.state, 30 + i);
      lookup.objects[30 + i] = &twins[i];
    }
    v.dispatch_materials(false);
    const std::vector<RecordedMessage> records = streams.records();
    ASSERT_EQ(records.size(), 1u);
    const auto head = records[0].as<RenderViewport::MessageHead>();
    EXPECT_EQ(head.head.receiver_type, u32(render_object_type::VIEWPORT));
    EXPECT_EQ(head.head.handle, 8u);
    EXPECT_EQ(head.remove, 0u);
    EXPECT_EQ(head.entries_offset, 20u);
    ASSERT_EQ(head.count, 3u);
    for (u32 i = 0; i < 3; ++i) {
      const auto e = records[0].as<RenderViewport::MessageEntry>(20 + i * 16);
      EXPECT_EQ(e.name, v.materials.entry(i).key.id());
      EXPECT_EQ(e.handle, 30 + i);
    }

    // The render twin takes the message, and the removal takes it back.
    RenderViewport r(allocator, v);
    r.apply_change(records[0].type, records[0].payload.data(), lookup);
    ASSERT_EQ(r.materials.size(), 3u);
    EXPECT_EQ(r.materials[IdString32("sky")].material, lookup.lookup(v.materials[IdString32("sky")].state.handle));
    // Without the reset the removal would be the second record, and records()[0] below would still
    // be the message that added the overrides.
    streams.set.reset();
    v.dispatch_materials(true);
    // The decoded records are a temporary that lives to the end of this statement, long enough for
    // the payload pointer passed to apply_change().
    r.apply_change(0, streams.records()[0].payload.data(), lookup);
    EXPECT_EQ(r.materials.size(), 0u);
    EXPECT_EQ(streams.records()[0].as<RenderViewport::MessageHead>().remove, 1u);

    // Replacing the overrides unlists the old ones: nothing dangles in the editor.
    v.set_materials(*hud);
    EXPECT_EQ(live_materials(), before + 1);
    v.set_materials(*sea);
    // Setting the same resource twice must replace and not add: the count stays at 3 above the
    // baseline and does not reach 6.
    v.set_materials(*sea);
    EXPECT_EQ(live_materials(), before + 3);
  }
  EXPECT_EQ(live_materials(), before);
  allocator.make_delete(sea);
  allocator.make_delete(hud);
}

}  // namespace
}  // namespace tundra::test
