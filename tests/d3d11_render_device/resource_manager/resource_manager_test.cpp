/*
 * Checks the bookkeeping behind render resource handles: how a handle leads to a slot in the pool
 * of its type, how slots are reused, and what happens when a handle is not live. A handle carries
 * its type in the high bits and an index in the low ones, and a remap table takes the index to the
 * slot. Other tests create and release through a command stream, compare cached state objects, and
 * ask for shader stages that a feature level lacks. The vertex streams used keep their data on the
 * CPU.
 */
#include <cstring>

#include "engine/renderer/command_stream.h"
#include "tests/d3d11_render_device/resource_manager/manager_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

// A vertex stream whose data stays on the CPU: the pool bookkeeping without device objects.
VertexStream cpu_stream(u32 handle) {
  VertexStream s;
  s.header.render_resource_handle = handle;
  s.stream_type = geometry::DATA;
  s.buffer_kind = STREAM_CPU_DATA;
  s.count = 3;
  s.stride = 12;
  return s;
}

// Releases by bare type and handle, so a test can also release a handle twice or one that was
// never created. The type must match the one in the handle's high bits.
void release(D3DResourceManager& m, u32 type, u32 handle) { m.release(RenderResource{type, handle}); }

using ResourceManagerTest = ManagerTest;

// The table needs index + 1 places, so index 1000 makes it 1001 long. Slots are given out in order
// of creation whatever the index, so a sparse handle costs table space but no pool entries.
TEST_F(ResourceManagerTest, RemapGrowsToTheHighestIndexAndNeverShrinks) {
  VertexStream far = cpu_stream(handle(5, 1000)), near = cpu_stream(handle(5, 3));
  manager->create(far.header, nullptr);
  EXPECT_EQ(manager->remap_size(), 1001u);
  manager->create(near.header, nullptr);
  EXPECT_EQ(manager->remap_size(), 1001u);
  EXPECT_EQ(manager->slot(far.header.render_resource_handle), 0u);
  EXPECT_EQ(manager->slot(near.header.render_resource_handle), 1u);
  release(*manager, 5, far.header.render_resource_handle);
  release(*manager, 5, near.header.render_resource_handle);
}

// Slots 0 and 1 are freed in that order, so the next create takes 1 and the one after takes 0. The
// pool stays at two entries because both creates reuse a slot.
TEST_F(ResourceManagerTest, ReleasedSlotsComeBackLastInFirstOut) {
  VertexStream a = cpu_stream(handle(5, 1)), b = cpu_stream(handle(5, 2)), c = cpu_stream(handle(5, 3)),
               d = cpu_stream(handle(5, 4));
  manager->create(a.header, nullptr);
  manager->create(b.header, nullptr);
  release(*manager, 5, a.header.render_resource_handle);  // slot 0
  release(*manager, 5, b.header.render_resource_handle);  // slot 1
  manager->create(c.header, nullptr);
  manager->create(d.header, nullptr);
  EXPECT_EQ(manager->slot(c.header.render_resource_handle), 1u);
  EXPECT_EQ(manager->slot(d.header.render_resource_handle), 0u);
  EXPECT_EQ(manager->pool_size(RenderResource::VERTEX_STREAM), 2u);
  release(*manager, 5, c.header.render_resource_handle);
  release(*manager, 5, d.header.render_resource_handle);
}

// A second release of a handle must not put its slot on the free list twice: two later resources
// would then share one entry.
TEST_F(ResourceManagerTest, ReleasingAHandleThatIsNotLiveIsIgnoredWithAWarning) {
  VertexStream a = cpu_stream(handle(5, 1)), b = cpu_stream(handle(5, 2)), c = cpu_stream(handle(5, 3));
  manager->create(a.header, nullptr);
  release(*manager, 5, a.header.render_resource_handle);
  release(*manager, 5, a.header.render_resource_handle);
  release(*manager, 5, handle(5, 77));  // never created, past the remap table
  EXPECT_NE(log.text().find("warning [D3DResourceManager] Release of render resource handle 0x05000001, which "
                            "is not live, ignored"),
            std::string::npos)
      << log.text();
  // If the repeated release had freed slot 0 twice, both of these would be given it, and writing
  // one stream would change the other.
  manager->create(b.header, nullptr);
  manager->create(c.header, nullptr);
  EXPECT_NE(manager->slot(b.header.render_resource_handle), manager->slot(c.header.render_resource_handle));
  EXPECT_NE(manager->vertex_buffer(b.header.render_resource_handle),
            manager->vertex_buffer(c.header.render_resource_handle));
  release(*manager, 5, b.header.render_resource_handle);
  release(*manager, 5, c.header.render_resource_handle);
}

TEST_F(ResourceManagerTest, LookupsOfHandlesThatAreNotLiveAreFatal) {
  VertexStream a = cpu_stream(handle(5, 2));
  manager->create(a.header, nullptr);
  // Index 9 lies past the remap table, which ends at index 2, so the lookup has to check the range
  // before reading it.
  EXPECT_FATAL(manager->vertex_buffer(handle(5, 9)), "Render resource handle 0x05000009 is not a live vertex stream");
  // The slot the handle's index maps to is live, but in another pool.
  EXPECT_FATAL(manager->index_buffer(handle(6, 2)), "Render resource handle 0x06000002 is not a live index stream");
  EXPECT_FATAL(manager->texture(RenderResource::NOT_INITIALIZED), "Render resource handle 0xffffffff is not a live texture");
  release(*manager, 5, a.header.render_resource_handle);
  // The index is still inside the table here, but the release has unmapped it.
  EXPECT_FATAL(manager->vertex_buffer(a.header.render_resource_handle),
               "Render resource handle 0x05000002 is not a live vertex stream");
  {
    // With errors returning, a failed lookup answers null rather than some other resource's entry,
    // both for a released handle and for one past the table.
    ReturningErrors returning;
    EXPECT_EQ(manager->vertex_buffer(a.header.render_resource_handle), nullptr);
    EXPECT_EQ(manager->render_target(handle(1, 5000)), nullptr);
  }
}

TEST_F(ResourceManagerTest, DispatchWalksEveryMessageAndSkipsUnknownTypes) {
  CommandStream stream(allocator, 256);
  StreamPayload vertices{cpu_stream(handle(5, 1)), "vertex data"};
  stream.write_message(resource_message::CREATE_VERTEX_STREAM, &vertices, sizeof vertices);
  // No resource message has this type. The dispatch has to step over its 7 bytes to find the index
  // stream behind it.
  stream.write_message(12, "ignored", 7);
  IndexStream indices;
  indices.header.render_resource_handle = handle(6, 2);
  indices.stream_type = geometry::DATA;
  indices.buffer_kind = STREAM_CPU_DATA;
  indices.count = 6;
  indices.stride = 1;
  StreamPayload index_payload{indices, "index data"};
  stream.write_message(resource_message::CREATE_INDEX_STREAM, &index_payload, sizeof index_payload);
  TextureImage image(allocator);
  image.render_resource_handle = handle(0, 3);
  image.image = {texture_format::R8G8B8A8, IMAGE_2D, 4, 4, 1, 1};
  // write_message reserves the payload and returns where it lies, and the image is then written in
  // place. The size asked for must come from the same image.
  write_texture_payload(stream.write_message(resource_message::CREATE_TEXTURE, texture_payload_size(image)), image);
  // Messages take effect in the order written: the vertex stream is created and released within
  // one dispatch.
  const ReleasePayload release_vertices{RenderResource::VERTEX_STREAM, handle(5, 1)};
  stream.write_message(resource_message::RELEASE_VERTEX_STREAM, &release_vertices, sizeof release_vertices);

  manager->dispatch(stream);
  // Asked with is_live because looking up a handle that is not live is fatal.
  EXPECT_FALSE(manager->is_live(RenderResource::VERTEX_STREAM, handle(5, 1)));
  D3DBufferEntry* index = manager->index_buffer(handle(6, 2));
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->_cpu_only);
  EXPECT_EQ(index->_count, 6u);
  // The stride of 1 set above is the wide flag, which the entry turns into the 32-bit format.
  EXPECT_EQ(index->_stride_or_format, u32(gpu::FORMAT_R32_UINT));
  EXPECT_STREQ(static_cast<const char*>(index->_data), "index data");
  // A texture message without data pointers makes the texture empty, with its views.
  D3DTextureEntry* texture = manager->texture(handle(0, 3));
  ASSERT_NE(texture, nullptr);
  ASSERT_NE(texture->_texture, nullptr);
  EXPECT_EQ(texture->_texture->texture()->desc().width, 4u);
  EXPECT_TRUE(texture->_view);
  EXPECT_NE(texture->_srgb_view.get(), texture->_view.get());

  release(*manager, 6, handle(6, 2));
  release(*manager, 0, handle(0, 3));
}

// Types come from the handles' high bits: 0 against 1 fails the match, while 1 against 1 matches
// but is a type copy does not handle. Neither handle was ever created, so the last call, where the
// error returns, must leave without looking them up.
TEST_F(ResourceManagerTest, CopyChecksHandleTypesBeforeCopying) {
  EXPECT_FATAL(manager->copy(*context, handle(0, 1), handle(1, 2), {}), "Assertion failed: dest_type == src_type\n");
  EXPECT_FATAL(manager->copy(*context, handle(1, 1), handle(1, 2), {}), "not implemented");
  ReturningErrors returning;
  manager->copy(*context, handle(0, 1), handle(1, 2), {});
}

TEST_F(ResourceManagerTest, EqualStateDescriptionsShareOneObject) {
  gpu::RasterizerDesc r{};
  r.cull_mode = gpu::CULL_NONE;
  gpu::RasterizerState* first = manager->rasterizer_state(r);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(manager->rasterizer_state(r), first);
  r.depth_bias_clamp = 0.5f;
  EXPECT_NE(manager->rasterizer_state(r), first);

  // Only the last of the eight render targets differs, so the comparison has to cover the whole
  // array.
  gpu::BlendDesc b{};
  b.render_target[7].render_target_write_mask = gpu::COLOR_WRITE_ALL;
  gpu::BlendState* blend = manager->blend_state(b);
  b.render_target[7].render_target_write_mask = gpu::COLOR_WRITE_RED;
  EXPECT_NE(manager->blend_state(b), blend);
  // Going back to the first description finds the first object again: a newer state does not push
  // out an older one.
  b.render_target[7].render_target_write_mask = gpu::COLOR_WRITE_ALL;
  EXPECT_EQ(manager->blend_state(b), blend);

  gpu::SamplerDesc s{};
  s.address_u = s.address_v = s.address_w = gpu::TEXTURE_ADDRESS_CLAMP;
  // The three rasterizer lookups above used two different descriptions.
  s.comparison_func = gpu::COMPARISON_NEVER;
  s.max_anisotropy = 1;
  s.max_lod = 1000.f;
  EXPECT_EQ(manager->sampler_state(s), manager->sampler_state(s));
  gpu::DepthStencilDesc d{};
  // The difference sits in a nested face description, which has to count as well.
  d.back_face.stencil_pass_op = gpu::STENCIL_OP_INCR;
  gpu::DepthStencilState* depth = manager->depth_stencil_state(d);
  d.back_face.stencil_pass_op = gpu::STENCIL_OP_DECR;
  EXPECT_NE(manager->depth_stencil_state(d), depth);
  // Cached states live until the manager goes: teardown checks none is left on the device.
  EXPECT_EQ(device->live_objects(gpu::ObjectKind::RASTERIZER_STATE), 2u);
}

struct StageLevelCase {
  gpu::FeatureLevel level;
  bool hull_domain, geometry_compute;
};

// Stages the level cannot run return null before the cache is searched: the bytecode (empty here)
// is never looked at.
TEST_F(ResourceManagerTest, StagesAFeatureLevelLacksReturnNull) {
  const StageLevelCase cases[] = {{gpu::FEATURE_LEVEL_10_0, false, true}, {gpu::FEATURE_LEVEL_9_3, false, false}};
  Vector<u8> bytecode(allocator);
  for (const StageLevelCase& c : cases) {
    // Replaces the fixture's device and manager, so each level starts with empty caches.
    make(c.level);
    EXPECT_EQ(manager->hull_shader(bytecode), nullptr);
    EXPECT_EQ(manager->domain_shader(bytecode), nullptr);
    // A refused stage must not leave a null entry in its cache either.
    EXPECT_EQ(manager->shader_cache_size(1) + manager->shader_cache_size(2), 0u);
    // Level 10_0 is left out here because it has these stages, and the lookup would go on to the
    // empty bytecode.
    if (!c.geometry_compute) {
      EXPECT_EQ(manager->geometry_shader(bytecode), nullptr);
      EXPECT_EQ(manager->compute_shader(bytecode), nullptr);
      EXPECT_EQ(manager->shader_cache_size(3) + manager->shader_cache_size(5), 0u);
    }
  }
}

// Command execution keeps pointers to render-target entries across frames, so entries must not
// move when the pool grows.
TEST_F(ResourceManagerTest, RenderTargetEntriesKeepTheirAddressesAsThePoolGrows) {
  RenderTarget first;
  first.render_resource_handle = handle(1, 0);
  first.image = {texture_format::R8G8B8A8, IMAGE_2D, 4, 4, 1, 1};
  manager->create(first.header(), nullptr);
  // Taken before the pool grows. The 40 creates below would leave it dangling if entries were
  // stored in one block that is moved when it fills up.
  D3DRenderTargetEntry* entry = manager->render_target(first.render_resource_handle);
  RenderTarget more[40];
  for (u32 i = 0; i < 40; ++i) {
    more[i].render_resource_handle = handle(1, i + 1);
    more[i].image = {texture_format::R32F, IMAGE_2D, 1, 1, 1, 1};
    manager->create(more[i].header(), nullptr);
  }
  EXPECT_EQ(manager->render_target(first.render_resource_handle), entry);
  // Reads through the old pointer, so the entry's contents must have stayed in place as well as
  // its address.
  EXPECT_EQ(entry->_handle, first.render_resource_handle);
  EXPECT_EQ(entry->_texture->resource(), entry->_render_target_views[0]->resource());
  for (u32 i = 0; i < 40; ++i)
    manager->release(more[i].header());
  // The manager releases the targets still created when it goes.
}

}  // namespace
}  // namespace tundra::test
