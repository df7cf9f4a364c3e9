/*
 * Loads small DDS files, built in memory, through texture_resource::load and checks the handover
 * of a texture to the render device. The device fixture records the messages it is given, so a
 * test can follow one texture from load, through update_resources, to unload. A context is
 * created, filled by load or unload, handed to update_resources and only then released. The
 * refusal test checks that a failed load leaves the context as it was.
 */
#include "engine/image/texture_resource.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/renderer/render_messages.h"
#include "foundation/io/memory_buffers.h"
#include "tests/engine/image/dds_file.h"
#include "tests/engine/renderer/renderer_fixture.h"

namespace tundra {
namespace {

class TextureResourceTest : public test::RendererTest {
protected:
  // The context may be null here, since one test relies on load refusing it. The fixed name is the
  // one the fatal messages must quote.
  void* load(const std::string& file, RenderResourceContext* context) {
    InputArchive archive(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(file.data(), u32(file.size())), allocator),
        allocator);
    const IdString64 name("textures/rock");
    return texture_resource::load(nullptr, &name, archive, allocator, context);
  }
};

// The pixels travel in the create message and live in the context until the device has run it;
// the image keeps its description and handle only, and unloading releases the handle.
TEST_F(TextureResourceTest, LoadAndUnloadThroughAResourceContext) {
  // DXT1 stores a 4 x 4 block in 8 bytes: the 8 x 8 level has four blocks, 32 bytes, and the 4, 2
  // and 1 pixel levels take one whole block each, 56 bytes in all.
  const std::string data = test::pattern_bytes(32 + 8 + 8 + 8);
  const std::string file = test::dds_file(test::four_cc_header(test::four_cc("DXT1"), 8, 8, 4), data);

  RenderResourceContext* context = device->create_resource_context();
  TextureImage* image = static_cast<TextureImage*>(load(file, context));
  EXPECT_EQ(image->type, u32(RenderResource::TEXTURE));
  EXPECT_EQ(RenderResource::handle_type(image->render_resource_handle), u32(RenderResource::TEXTURE));
  EXPECT_EQ(image->image.format, texture_format::DXT1);
  EXPECT_EQ(image->image.mip_levels, 4u);
  EXPECT_EQ(image->_data.size(), 0u);  // the pixels go with the context
  EXPECT_EQ(context->allocator().live_blocks(), 4u);

  device->update_resources(1, &context);
  ASSERT_EQ(device->resource_messages.size(), 1u);
  const test::RecordedMessage& create = device->resource_messages[0];
  EXPECT_EQ(create.type, u32(resource_message::CREATE_TEXTURE));
  const TexturePayload payload = create.as<TexturePayload>();
  EXPECT_EQ(payload.handle, image->render_resource_handle);
  EXPECT_EQ(payload.image.width, 8u);
  EXPECT_EQ(payload.image.mip_levels, 4u);
  ASSERT_EQ(payload.count, 4u);
  // The surfaces lie back to back in the file, so the expected pixels start at 0, 32, 40 and 48.
  // The pointers in the payload are 8 bytes apart, and they are followed before the context that
  // holds the pixels is released.
  size_t offset = 0;
  for (u32 i = 0; i < 4; ++i) {
    const size_t bytes = i == 0 ? 32 : 8;
    const void* surface = create.as<const void*>(payload.pointers_offset + i * 8);
    EXPECT_EQ(std::string(static_cast<const char*>(surface), bytes), data.substr(offset, bytes)) << i;
    offset += bytes;
  }
  device->release_resource_context(context);

  // Copied out first, so the check below need not read the image after unload.
  const u32 handle = image->render_resource_handle;
  context = device->create_resource_context();
  texture_resource::unload(nullptr, image, allocator, context);
  device->update_resources(1, &context);
  device->release_resource_context(context);
  ASSERT_EQ(device->resource_messages.size(), 2u);
  EXPECT_EQ(device->resource_messages[1].type, u32(resource_message::RELEASE_TEXTURE));
  EXPECT_EQ(device->resource_messages[1].as<ReleasePayload>().handle, handle);
  EXPECT_TRUE(device->live.empty());
}

// A refused file and a missing context are fatal, name the texture and leave nothing behind.
TEST_F(TextureResourceTest, RefusalsNameTheTextureAndLeaveNothing) {
  RenderResourceContext* context = device->create_resource_context();
  // The four levels need 56 bytes: the first two fit in 40, the third does not.
  EXPECT_FATAL(load(test::dds_file(test::four_cc_header(test::four_cc("DXT1"), 8, 8, 4), 40), context),
               "DDS image truncated: textures/rock needs more than the 40 bytes after its header");
  EXPECT_EQ(context->allocator().live_blocks(), 0u);
  // The stream is still at its start, so no part of a create message was written before the
  // refusal.
  EXPECT_EQ(context->stream().write_position(), context->stream().start());
  device->release_resource_context(context);
  // Four BGRA pixels are 16 bytes, so the file is complete and only the null context can cause the
  // failure.
  EXPECT_FATAL(load(test::dds_file(test::bgra_header(2, 2), 16), nullptr),
               "Assertion failed: context != nullptr\n"
               "Texture textures/rock is loaded without a render resource context");
}

}  // namespace
}  // namespace tundra
