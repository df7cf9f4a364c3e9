/*
 * Checks the path of a render resource from allocation to release: a resource context assigns a
 * handle and writes a message, the device executes the context, and a later release writes the
 * matching message and gives the index back. Handles pack a type and an index into 32 bits, and
 * the tests cover their reuse, exhaustion and use from several threads. A context must be executed
 * before it is released if its messages are to reach the device, and data it filled must be read
 * before that release. The last tests cover waiting on a busy context and the bookkeeping of
 * resource memory blocks.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "renderer_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

class RenderResourceTest : public RendererTest {
protected:
  // Executes and releases a context.
  void execute(RenderResourceContext* context) {
    device->update_resources(1, &context);
    device->release_resource_context(context);
  }
};

// The 12 bytes per vertex must match the stride that the tests set on their streams, or the fill
// would write more or less than the stream holds.
void fill_vertices(void* data, u32 count) { memset(data, 0xAB, count * 12); }
// The second argument is the stream's stride used as a flag: zero means 2 bytes per index,
// anything else 4.
void fill_indices(void* data, u32 is_32_bit, u32 count) { memset(data, 0xCD, count * (is_32_bit ? 4 : 2)); }

TEST_F(RenderResourceTest, EveryResourceTypeHasItsCreateAndReleaseMessage) {
  Vector<u8> holder(allocator);
  holder.resize(8);
  VertexStream filled;
  filled.count = 3;
  // Three vertices of 12 bytes make 36, so the check below reads byte 35, the last one, to see
  // that the whole buffer was filled.
  filled.stride = 12;
  filled.data.fill_vertices = fill_vertices;
  VertexStream dynamic;
  dynamic.stream_type = geometry::DATA;
  // The stream refers to the holder's own memory. The message is expected to carry that same
  // pointer rather than a copy, so the holder has to stay alive and unresized until the message
  // has been used.
  dynamic.data.holder = &holder;
  IndexStream short_indices;
  short_indices.count = 5;
  short_indices.data.fill_indices = fill_indices;
  IndexStream long_indices;
  long_indices.count = 5;
  // For index streams this selects 32-bit indices and is not a byte count. Five of them take 20
  // bytes, so the last is byte 19; the 16-bit stream takes 10 and ends at byte 9.
  long_indices.stride = 1;
  long_indices.data.fill_indices = fill_indices;
  VertexDeclaration declaration;
  declaration.element_count = 1;
  Shader shader{nullptr, allocator};
  TextureImage texture(allocator);
  // The last two numbers are one depth or layer and two mip levels, which is why two data pointers
  // follow. An 8 by 8 DXT1 level takes four blocks of 8 bytes, the 32 bytes of a row in the array.
  texture.image = {texture_format::DXT1, IMAGE_2D, 8, 8, 1, 2};
  const u8 mips[2][32] = {};
  texture._data.push_back(mips[0]);
  texture._data.push_back(mips[1]);
  device->add_window(0, 16, 16);
  RenderTarget* instance = allocator.make_new<RenderTarget>();
  instance->swap_chain = 0;  // not a template: created as itself

  struct Case {
    const char* name;
    RenderResource* resource;
    u32 create, release;
    // Looks at the payload of the create message only. The loop below compares message types,
    // handles and the release payload in the same way for every case.
    std::function<void(const RecordedMessage&)> check;
  };
  const Case cases[] = {
      {"filled vertex stream", &filled.header, resource_message::CREATE_VERTEX_STREAM,
       resource_message::RELEASE_VERTEX_STREAM,
       [&](const RecordedMessage& m) {
         const StreamPayload p = m.as<StreamPayload>();
         EXPECT_EQ(p.descriptor.header.render_resource_handle, filled.header.render_resource_handle);
         ASSERT_NE(p.data, nullptr);
         EXPECT_EQ(static_cast<const u8*>(p.data)[35], 0xAB);  // count * stride bytes, filled
       }},
      {"vertex stream with a holder", &dynamic.header, resource_message::CREATE_VERTEX_STREAM,
       resource_message::RELEASE_VERTEX_STREAM,
       [&](const RecordedMessage& m) { EXPECT_EQ(m.as<StreamPayload>().data, holder.data()); }},
      {"16-bit indices", &short_indices.header, resource_message::CREATE_INDEX_STREAM,
       resource_message::RELEASE_INDEX_STREAM,
       [&](const RecordedMessage& m) { EXPECT_EQ(static_cast<const u8*>(m.as<StreamPayload>().data)[9], 0xCD); }},
      {"32-bit indices", &long_indices.header, resource_message::CREATE_INDEX_STREAM,
       resource_message::RELEASE_INDEX_STREAM,
       [&](const RecordedMessage& m) { EXPECT_EQ(static_cast<const u8*>(m.as<StreamPayload>().data)[19], 0xCD); }},
      {"vertex declaration", &declaration.header, resource_message::CREATE_VERTEX_DECLARATION,
       resource_message::RELEASE_VERTEX_DECLARATION,
       [&](const RecordedMessage& m) {
         EXPECT_EQ(m.payload.size(), 332u);
         // The declaration is read straight from the payload, so it travels by value and not as a
         // pointer to the caller's object.
         EXPECT_EQ(m.as<VertexDeclaration>().element_count, 1u);
       }},
      {"shader", &shader, resource_message::CREATE_SHADER, resource_message::RELEASE_SHADER,
       [&](const RecordedMessage& m) { EXPECT_EQ(m.as<ObjectPayload>().object, &shader); }},
      {"render target", &instance->header(), resource_message::CREATE_RENDER_TARGET,
       resource_message::RELEASE_RENDER_TARGET,
       [&](const RecordedMessage& m) { EXPECT_EQ(m.as<ObjectPayload>().object, instance); }},
      {"texture", &texture.header(), resource_message::CREATE_TEXTURE, resource_message::RELEASE_TEXTURE,
       [&](const RecordedMessage& m) {
         const TexturePayload p = m.as<TexturePayload>();
         EXPECT_EQ(p.image.format, u32(texture_format::DXT1));
         EXPECT_EQ(p.image.mip_levels, 2u);
         EXPECT_EQ(p.count, 2u);
         // The payload stores an offset to an array of pointers that follows in the same message.
         // With 8-byte pointers, adding 8 reaches the second entry, the smaller mip level.
         EXPECT_EQ(m.as<const void*>(p.pointers_offset + 8), mips[1]);
       }},
  };
  // Each round counts messages from zero, so anything recorded during the setup has to go first.
  device->resource_messages.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 type = c.resource->type;
    RenderResourceContext* context = device->create_resource_context();
    context->alloc(*c.resource);
    // Kept in a local because the release resets the resource's own field, while the release
    // message must still name the old handle.
    const u32 handle = c.resource->render_resource_handle;
    EXPECT_EQ(RenderResource::handle_type(handle), type);
    device->update_resources(1, &context);
    ASSERT_EQ(device->resource_messages.size(), 1u);
    EXPECT_EQ(device->resource_messages[0].type, c.create);
    c.check(device->resource_messages[0]);  // filled data lives as long as its context
    device->release_resource_context(context);

    // The release goes through a second context, since the first has already been executed and
    // given back.
    context = device->create_resource_context();
    context->release(*c.resource);
    EXPECT_EQ(c.resource->render_resource_handle, RenderResource::NOT_INITIALIZED);
    // Released twice: nothing is written and the index is not freed again.
    context->release(*c.resource);
    execute(context);
    ASSERT_EQ(device->resource_messages.size(), 2u);
    EXPECT_EQ(device->resource_messages[1].type, c.release);
    EXPECT_EQ(device->resource_messages[1].as<ReleasePayload>().type, type);
    EXPECT_EQ(device->resource_messages[1].as<ReleasePayload>().handle, handle);
    device->resource_messages.clear();
  }

  // A back buffer and the unused types write nothing; release still forgets the handle.
  BackBufferWrapper back_buffer;
  // The handle is set by hand to type 4 and index 2, a value that was never allocated. It must
  // survive alloc unchanged, and release must clear it without trying to free index 2.
  RenderResource unknown{4, 0x04000002};
  RenderResourceContext* context = device->create_resource_context();
  context->alloc(back_buffer.header());
  context->alloc(unknown);
  EXPECT_EQ(back_buffer.render_resource_handle, RenderResource::NOT_INITIALIZED);
  EXPECT_EQ(unknown.render_resource_handle, 0x04000002u);
  context->release(unknown);
  EXPECT_EQ(unknown.render_resource_handle, RenderResource::NOT_INITIALIZED);
  // The write position has not moved from the start, so none of the calls above left even an empty
  // message behind.
  EXPECT_EQ(context->stream().write_position(), context->stream().start());
  execute(context);
  device->remove_window(0);
  // Deleted only now, because the render target messages carry a pointer to this object.
  allocator.make_delete(instance);
}

// A static stream without its fill function is reported; where the reporter returns, the stream
// is made of zeros rather than called through null.
TEST_F(RenderResourceTest, AStaticStreamWithoutAFillFunctionIsFatal) {
  VertexStream vertices;
  vertices.count = 3;
  vertices.stride = 12;
  IndexStream indices;
  indices.count = 5;
  // The byte counts follow from the streams: 3 * 12 = 36 for the vertices and 5 * 2 = 10 for the
  // 16-bit indices.
  const struct {
    RenderResource* resource;
    const char* message;
    u32 bytes;
  } cases[] = {
      {&vertices.header, "A static vertex stream of 3 elements has no fill function", 36},
      {&indices.header, "A static index stream of 5 elements has no fill function", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RenderResourceContext* context = device->create_resource_context();
    EXPECT_FATAL(context->alloc(*c.resource), c.message);
    {
      // Errors return only inside this block, so the same alloc that was fatal above now carries
      // on and writes its message.
      ReturningErrors returning;
      context->alloc(*c.resource);
    }
    device->update_resources(1, &context);
    ASSERT_EQ(device->resource_messages.size(), 1u);
    const u8* data = static_cast<const u8*>(device->resource_messages[0].as<StreamPayload>().data);
    ASSERT_NE(data, nullptr);
    // Every byte is counted, so a buffer that was only partly zeroed would fail as well.
    EXPECT_EQ(u32(std::count(data, data + c.bytes, 0)), c.bytes);
    device->release_resource_context(context);
    // The stream did get a handle from the alloc that returned, so it is released like any other
    // before the next case starts counting messages.
    context = device->create_resource_context();
    context->release(*c.resource);
    execute(context);
    device->resource_messages.clear();
  }
}

TEST_F(RenderResourceTest, HandlesReuseReleasedIndicesLastInFirstOut) {
  RenderResourceHandles& handles = device->handles();
  const u32 a = handles.allocate(RenderResource::SHADER);
  const u32 b = handles.allocate(RenderResource::TEXTURE);
  const u32 c = handles.allocate(RenderResource::VERTEX_STREAM);
  // The type sits in the top 8 bits and the index in the lower 24. SHADER is 9 and gets index 0,
  // TEXTURE is 0 and gets index 1, VERTEX_STREAM is 5 and gets index 2.
  EXPECT_EQ(a, 0x09000000u);
  EXPECT_EQ(b, 0x00000001u);
  EXPECT_EQ(c, 0x05000002u);
  handles.free(b);
  handles.free(a);
  // Index 0 was freed last and comes back first, then 1. Index 2 is still held by c, so the third
  // handle takes the fresh index 3. A reused index carries the new type, not the one it had
  // before.
  EXPECT_EQ(handles.allocate(RenderResource::INDEX_STREAM), 0x06000000u);
  EXPECT_EQ(handles.allocate(RenderResource::INDEX_STREAM), 0x06000001u);
  EXPECT_EQ(handles.allocate(RenderResource::INDEX_STREAM), 0x06000003u);
  // The three index streams and c.
  EXPECT_EQ(handles.live_count(), 4u);
  handles.free(c);
  EXPECT_FATAL(handles.free(c), "Freeing render resource handle 05000002, whose index is not in use");
  // Index 256 was never handed out. Freeing it is reported just like the second free of c, so
  // neither can put an index on the free list wrongly.
  EXPECT_FATAL(handles.free(0x00000100), "Freeing render resource handle 00000100, whose index is not in use");
  for (u32 index : {0, 1, 3})
    handles.free(0x06000000 | index);
  EXPECT_EQ(handles.live_count(), 0u);
}

// Contexts reach the device in any order: a released index is handed out again only once the
// context holding its release has been executed, so no other context can create a resource under
// it while the device still holds the old one.
TEST_F(RenderResourceTest, AReleasedIndexIsReusedOnlyAfterItsContextIsExecuted) {
  // Declarations travel by value, so the device sees each handle as it was written.
  RenderResourceContext* first = device->create_resource_context();
  VertexDeclaration declaration_data;
  RenderResource& declaration = declaration_data.header;
  first->alloc(declaration);
  const u32 index = RenderResource::handle_index(declaration.render_resource_handle);
  execute(first);
  // This context records the release but is not executed until later, which keeps the index
  // reserved in the meantime.
  first = device->create_resource_context();
  first->release(declaration);
  EXPECT_EQ(declaration.render_resource_handle, RenderResource::NOT_INITIALIZED);

  RenderResourceContext* second = device->create_resource_context();
  VertexDeclaration other_data;
  RenderResource& other = other_data.header;
  second->alloc(other);
  // With a fresh device the declaration had index 0. That index is still waiting in the first
  // context, so the second has to take 1.
  EXPECT_NE(RenderResource::handle_index(other.render_resource_handle), index);
  execute(second);

  // Within the context that released it the index is reused at once: its release comes first.
  first->alloc(declaration);
  EXPECT_EQ(RenderResource::handle_index(declaration.render_resource_handle), index);
  first->release(declaration);
  // Once this has run, the device has seen the final release, and the index is open to other
  // contexts. The third one gets it next.
  execute(first);
  RenderResourceContext* third = device->create_resource_context();
  VertexDeclaration again_data;
  RenderResource& again = again_data.header;
  third->alloc(again);
  EXPECT_EQ(RenderResource::handle_index(again.render_resource_handle), index);
  third->release(again);
  third->release(other);
  execute(third);
  EXPECT_EQ(device->handles().live_count(), 0u);
}

TEST_F(RenderResourceTest, HandlesEndAtTheLastIndex) {
  RenderResourceHandles& handles = device->handles();
  // Moves the counter to just below the limit, so that exhaustion can be tested without allocating
  // 16777216 handles. One index is left, 0xFFFFFF.
  handles.set_next_index_for_test(RenderResourceHandles::MAX_INDICES - 1);
  const u32 last = handles.allocate(RenderResource::SHADER);
  EXPECT_EQ(last, 0x09FFFFFFu);
  // One more would spill into the type bits.
  EXPECT_FATAL(handles.allocate(RenderResource::SHADER),
               "Out of render resource handles: all 16777216 indices are in use");
  handles.free(last);
  // Freed indices are still usable when the counter has reached its end, so allocation works again
  // after a single free.
  EXPECT_EQ(handles.allocate(RenderResource::TEXTURE), 0x00FFFFFFu);
  handles.free(0x00FFFFFF);
  handles.set_next_index_for_test(0);
}

TEST_F(RenderResourceTest, HandlesAreUniqueAcrossThreads) {
  // Each thread frees the 667 handles whose i is divisible by 3 and keeps 1333, so 8 * 1333 =
  // 10664 remain in use.
  constexpr u32 THREADS = 8, PER_THREAD = 2000;
  RenderResourceHandles& handles = device->handles();
  // Sized before the threads start. Each thread appends only to its own inner vector, so these
  // need no lock.
  std::vector<std::vector<u32>> taken(THREADS);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (u32 i = 0; i < PER_THREAD; ++i) {
        // The thread number doubles as the resource type, so the check after the join can tell
        // that a handle was not mixed up with another thread's.
        const u32 h = handles.allocate(t);
        // Give some back at once, so the free list is shared as well.
        if (i % 3 == 0)
          handles.free(h);
        else
          taken[t].push_back(h);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  std::set<u32> indices;
  for (u32 t = 0; t < THREADS; ++t)
    for (u32 h : taken[t]) {
      EXPECT_EQ(RenderResource::handle_type(h), t);
      // insert reports false for an index already in the set. The type bits are stripped first,
      // because two handles of different types with the same index would otherwise look distinct.
      EXPECT_TRUE(indices.insert(RenderResource::handle_index(h)).second) << "index given twice: " << h;
    }
  EXPECT_EQ(handles.live_count(), indices.size());
  // The threads have been joined, which has to come first: destroying a std::thread that is still
  // joinable terminates the program.
  threads.clear();
  for (u32 t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (u32 h : taken[t])
        handles.free(h);
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(handles.live_count(), 0u);
}

TEST_F(RenderResourceTest, BusyContextHoldsWritersAndItsDestruction) {
  RenderResourceContext* context = device->create_resource_context();
  Shader shader{nullptr, allocator};
  // While the flag is set, alloc on another thread must block. Clearing it lets the writer
  // through, and the join then guarantees that its writes are visible to the check that follows.
  context->set_busy(true);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    context->alloc(shader);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load());  // still waiting, however slow the machine
  context->set_busy(false);
  writer.join();
  EXPECT_NE(context->stream().write_position(), context->stream().start());

  context->set_busy(true);
  std::atomic<bool> released{false};
  // Releasing waits on the same flag, so a context is not taken away while it is busy. The
  // releaser gives the context up, and after its join the test no longer touches it.
  std::thread releaser([&] {
    device->release_resource_context(context);
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released.load());
  context->set_busy(false);
  releaser.join();
  EXPECT_TRUE(released.load());
  // The context was released without being executed and no release was recorded for the shader, so
  // its handle is given back directly.
  device->handles().free(shader.render_resource_handle);
}

TEST_F(RenderResourceTest, ResourceAllocatorKnowsItsBlocks) {
  RenderResourceAllocator blocks(allocator);
  void* a = blocks.allocate(16, 4);
  void* b = blocks.allocate(32, 16);
  blocks.allocate(8, 4);  // left for the destructor
  EXPECT_EQ(blocks.live_blocks(), 3u);
  blocks.deallocate(a);
  // The address was forgotten by the first deallocate, so a second one is reported. The final
  // count of one shows that the failed call took nothing else off the books.
  EXPECT_FATAL(blocks.deallocate(a), "Assertion failed: it != _resource_allocations.end()\n");
  blocks.deallocate(b);
  EXPECT_EQ(blocks.live_blocks(), 1u);
}

}  // namespace
}  // namespace tundra::test
