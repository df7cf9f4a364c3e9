#include <vector>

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
  auto run = [&](bool create) {
    RenderResourceContext* context = device->create_resource_context();
    create ? v.create_resources(*context) : v.release_resources(*context);
    device->update_resources(1, &context);
    device->release_resource_context(context);
  };
  run(true);
  RenderTarget* shadow = static_cast<RenderTarget*>(static_cast<Texture*>(t.resources.lookup(IdString32("shadow"))));
  EXPECT_EQ(device->render_target(shadow, 0)->image.format, u32(texture_format::SHADOW_MAP));
  run(false);
  t.unload();
  EXPECT_EQ(t.resources.size(), 0u);
  device->remove_window(0);

  ViewportTemplate bad(allocator);
  EXPECT_FATAL(bad.load(Config(allocator, "resources = {} layer_config = 1").root()), "Assertion failed: is_string()\n");
}

// A viewport material message as the world side writes it.
std::vector<u8> material_message(bool remove, std::vector<std::pair<const char*, u32>> entries) {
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
  for (u32 i = 1; i < v.materials.size(); ++i)
    EXPECT_LE(v.materials.entry(i - 1).key.id(), v.materials.entry(i).key.id());
  EXPECT_EQ(v.materials[IdString32("sky")].material, &sky);
  for (const auto& e : v.materials)
    EXPECT_EQ(e.value.material, lookup.lookup(e.value.handle));

  v.apply_change(1, material_message(true, {{"sky", 4}}).data(), lookup);  // other types are ignored
  EXPECT_EQ(v.materials.size(), 3u);
  v.apply_change(0, material_message(true, {{"sky", 4}, {"cloud", 7}}).data(), lookup);
  EXPECT_EQ(v.materials.size(), 2u);
  EXPECT_FALSE(v.materials.has(IdString32("sky")));
  v.apply_change(0, material_message(true, {{"water", 5}, {"water", 6}}).data(), lookup);
  EXPECT_EQ(v.materials.size(), 0u);
  v.apply_change(0, material_message(true, {{"water", 5}}).data(), lookup);  // from an empty map

  EXPECT_FATAL(v.apply_change(0, material_message(false, {{"sky", RenderStateObject::NOT_INITIALIZED}}).data(), lookup),
               "Assertion failed: e.value.handle != RenderStateObject::NOT_INITIALIZED\n");
}

}  // namespace
}  // namespace tundra::test
