/*
 * Commands are written into a render context or a bare stream, and the bytes are decoded again to
 * check headers, offsets, growth and sort entries. A command outside a scope gets a sort entry for
 * its own message, state commands inside a scope share one entry, and a batch writes one message
 * with an entry for each pass the current layer configuration draws. Entries and offsets hold only
 * until reset() rewinds the stream, so results are read back before that.
 */
#include <cmath>
#include <functional>
#include <limits>

#include "engine/renderer/layer_manager.h"
#include "engine/renderer/state_reflection.h"
#include "renderer_fixture.h"

namespace tundra::test {
namespace {

// Holds one context and one layer configuration for a test. A test that draws batches must first
// give the configuration an index and set it on the context.
class RenderContextTest : public TracedTest {
protected:
  // Both objects come from the traced allocator and are held by reference; TearDown() turns the
  // references back into pointers to free them, ahead of the base fixture's own teardown.
  RenderContextTest()
      : context(*allocator.make_new<RenderContext>(allocator)),
        configuration(*allocator.make_new<LayerConfiguration>(allocator)) {}
  void TearDown() override {
    allocator.make_delete(&context);
    allocator.make_delete(&configuration);
    TracedTest::TearDown();
  }

  // Decodes everything written since the last reset, whether or not a sort entry refers to it.
  std::vector<RecordedMessage> messages() const {
    return decode_messages(context, context.start(), context.write_position());
  }

  RenderContext& context;
  LayerConfiguration& configuration;
};

TEST_F(RenderContextTest, StreamGrowsToTwiceOrToWhatTheMessageNeeds) {
  // A message is a 12-byte header and its payload, and growth takes the larger of twice the
  // capacity and the end of the message. The first message needs 12 + 5 = 17 bytes and is padded
  // to 20. The second ends at 20 + 12 + 60 = 92, which is more than 64. The third ends at 104, so
  // the 92 bytes are doubled to 184.
  CommandStream stream(allocator, 16);
  const u8 five[5] = {1, 2, 3, 4, 5};
  stream.write_message(7, five, 5);  // 17 bytes do not fit 16: twice is 32
  EXPECT_EQ(stream.capacity(), 32u);
  EXPECT_EQ(stream.write_position(), 20u);  // the next message starts at a multiple of 4
  u8 big[60] = {};
  big[59] = 9;
  stream.write_message(8, big, 60);  // ends at 92: more than twice 32
  EXPECT_EQ(stream.capacity(), 92u);
  stream.write_message(9, nullptr, 0);  // a header alone still needs room: twice 92
  EXPECT_EQ(stream.capacity(), 184u);

  const std::vector<RecordedMessage> m = decode_messages(stream, 0, stream.write_position());
  ASSERT_EQ(m.size(), 3u);
  // The recorded size leaves out the padding that follows the payload: 17, although the next
  // message starts at 20.
  EXPECT_EQ(m[0].size, 17u);
  EXPECT_EQ(m[0].data_offset, 12u);
  // The stream grew while this message was written and again afterwards, so equal bytes also show
  // that growth carries the old contents over.
  EXPECT_EQ(m[0].payload, std::vector<u8>(five, five + 5));
  EXPECT_EQ(m[1].position, 20u);
  EXPECT_EQ(m[1].payload[59], 9);
  EXPECT_EQ(m[2].position, 92u);
  EXPECT_TRUE(m[2].payload.empty());
  EXPECT_EQ(CommandStream::payload_padding(2), 2u);  // a payload always starts 4-aligned

  // Rewinding moves only the write position; the memory stays for the next round.
  stream.rewind();
  EXPECT_EQ(stream.write_position(), stream.start());
  EXPECT_EQ(stream.capacity(), 184u);
}

// A frame's state streams keep their buffers for the next frames, but for what frames far larger
// than the ones after them made them grow: once a whole window of resets wrote little, the set
// gives that back. Sets go round frames of every size, so large and small frames in turns keep
// the room: given back after each small frame, it was grown again, copied and cleared, in the
// next large one.
TEST_F(RenderContextTest, StateStreamsGiveBackWhatLargeFramesMadeThemGrowAfterAWindowOfSmallOnes) {
  StateStreamSet set(allocator, nullptr);
  CommandStream& stream = set.stream(0);
  // The sizes follow the trimming constants, so the phases stay on the right side of the floor if
  // those are tuned.
  const u32 large = 8 * StateStreamSet::TRIM_FLOOR, window = StateStreamSet::TRIM_WINDOW;
  // The phases run on the same stream, one after the other, and depend on that order. Each lasts a
  // whole number of windows, so the next begins at the start of a window. The added 12 is the
  // message header.
  const struct {
    const char* what;
    u32 frames;
    u32 written[2];  // payload bytes written in the even frames and in the odd ones
    u32 capacity;    // after each frame but the last
    u32 last;        // after the last
  } phases[] = {
      {"large and small frames in turns keep the room", 2 * window, {large, 1000}, large + 12, large + 12},
      {"a window of small frames gives it back at its end", window, {1000, 1000}, large + 12,
       StateStreamSet::INITIAL_CAPACITY},
      {"grown, but under the floor", window, {StateStreamSet::TRIM_FLOOR / 4, 0}, StateStreamSet::TRIM_FLOOR / 4 + 12,
       StateStreamSet::TRIM_FLOOR / 4 + 12},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.what);
    for (u32 i = 0; i < phase.frames; ++i) {
      // Frames alternate between the two sizes by the parity of i. In the first phase each window
      // therefore holds large frames as well as small ones, and nothing is given back.
      stream.write_message(1, phase.written[i % 2]);
      set.reset();
      // Checked after each reset and not only at the end, as the room must be given back at the
      // window's last frame and no sooner.
      ASSERT_EQ(stream.capacity(), i + 1 < phase.frames ? phase.capacity : phase.last) << "frame " << i;
      EXPECT_EQ(stream.write_position(), stream.start());
    }
  }
}

TEST_F(RenderContextTest, WritersCopyTheirPayloadsWithOneEntryEach) {
  Vector<u8> vertices(allocator);
  vertices.resize(24);
  VertexStream vs;
  vs.header.render_resource_handle = 0x05000003;
  vs.count = 2;
  vs.stride = 12;
  vs.stream_type = geometry::DATA;
  // The stream refers to the vector through its holder; the update is expected to pass on the
  // address of the vector's bytes, not to copy the vertices.
  vs.data.holder = &vertices;
  IndexStream is;
  is.header.render_resource_handle = 0x06000004;
  is.stream_type = geometry::DATA;  // no holder: the device gets a null pointer
  VertexDeclaration declaration;
  declaration.header.render_resource_handle = 0x08000001;
  declaration.element_count = 2;
  declaration.elements[1].semantic = 4;
  declaration.elements[1].per_instance = 1;
  TextureImage texture(allocator);
  texture.render_resource_handle = 0x00000007;
  texture.image = {texture_format::DXT5, IMAGE_CUBE, 64, 32, 6, 3};
  const int pixels[2] = {};
  // Only the addresses of these two values are compared; they stand for the data of two images and
  // are not read as pixels.
  texture._data.push_back(&pixels[0]);
  texture._data.push_back(&pixels[1]);
  RenderResource other{RenderResource::RENDER_TARGET, 0x01000009};
  const CopyRegion region{1, 2, 3, 4, 5, 6};

  struct Case {
    const char* name;
    std::function<void()> write;
    u32 type, payload_size;
    std::function<void(const RecordedMessage&)> check;
  };
  // Each writer is given another key, from 11 to 16, so that an entry can be matched to its call.
  // Variable parts follow the fixed ones: the texture has 44 fixed bytes, then two 8-byte pointers
  // at 44 and 52, which makes 60. Copying without a region writes the same 32 bytes with a region
  // of zeros.
  const Case cases[] = {
      {"vertex stream", [&] { context.update(vs.header, 11); }, render_command::UPDATE_VERTEX_STREAM,
       sizeof(StreamPayload),
       [&](const RecordedMessage& m) {
         const StreamPayload p = m.as<StreamPayload>();
         EXPECT_EQ(p.descriptor.header.render_resource_handle, 0x05000003u);
         EXPECT_EQ(p.descriptor.stride, 12u);
         EXPECT_EQ(p.data, vertices.data());
       }},
      {"index stream", [&] { context.update(is.header, 12); }, render_command::UPDATE_INDEX_STREAM,
       sizeof(StreamPayload),
       [&](const RecordedMessage& m) {
         EXPECT_EQ(m.as<StreamPayload>().descriptor.header.type, u32(RenderResource::INDEX_STREAM));
         EXPECT_EQ(m.as<StreamPayload>().data, nullptr);
       }},
      {"vertex declaration", [&] { context.update(declaration.header, 13); },
       render_command::UPDATE_VERTEX_DECLARATION, 332,
       [&](const RecordedMessage& m) {
         const VertexDeclaration d = m.as<VertexDeclaration>();
         EXPECT_EQ(d.header.render_resource_handle, 0x08000001u);
         EXPECT_EQ(d.element_count, 2u);
         EXPECT_EQ(d.elements[1].semantic, 4u);
         EXPECT_EQ(d.elements[1].per_instance, 1);
       }},
      {"texture", [&] { context.update(texture.header(), 14); }, render_command::UPDATE_TEXTURE, 44 + 2 * 8,
       [&](const RecordedMessage& m) {
         const TexturePayload p = m.as<TexturePayload>();
         EXPECT_EQ(p.type, u32(RenderResource::TEXTURE));
         EXPECT_EQ(p.handle, 7u);
         EXPECT_EQ(p.image.format, u32(texture_format::DXT5));
         EXPECT_EQ(p.image.array_size, 6u);
         EXPECT_EQ(p.image.mip_levels, 3u);
         EXPECT_EQ(p.count, 2u);
         EXPECT_EQ(p.pointers_offset, 44u);
         EXPECT_EQ(m.as<const void*>(44), &pixels[0]);
         EXPECT_EQ(m.as<const void*>(52), &pixels[1]);
       }},
      {"copy with a region", [&] { context.copy_resource(texture.header(), other, 15, &region); },
       render_command::COPY, 32,
       [&](const RecordedMessage& m) {
         const CopyPayload p = m.as<CopyPayload>();
         EXPECT_EQ(p.destination, 7u);
         EXPECT_EQ(p.source, 0x01000009u);
         EXPECT_EQ(p.region.back, 6u);
       }},
      {"copy of everything", [&] { context.copy_resource(other, texture.header(), 16, nullptr); },
       render_command::COPY, 32,
       [&](const RecordedMessage& m) {
         EXPECT_EQ(m.as<CopyPayload>().region.left, 0u);
         EXPECT_EQ(m.as<CopyPayload>().region.back, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Position and entry count are noted before the write, because the context is not reset
    // between cases and the messages follow one another.
    const u32 pos = context.write_position();
    const u32 entries = context.sort_entries().size();
    c.write();
    ASSERT_EQ(context.sort_entries().size(), entries + 1);
    const SortEntry& e = context.sort_entries().back();
    EXPECT_EQ(e.offset, pos);
    // The entry covers the 12-byte header and the payload, but no padding.
    EXPECT_EQ(e.size, 12 + c.payload_size);
    EXPECT_EQ(e.context, &context);
    EXPECT_FALSE(e.scope);
    // Decoding exactly the entry's stretch must yield one whole message; this is how a reader that
    // has only the entry finds the command.
    const std::vector<RecordedMessage> m = decode_messages(context, e.offset, e.offset + e.size);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, c.type);
    EXPECT_EQ(m[0].payload.size(), c.payload_size);
    c.check(m[0]);
  }
  // The fourth case, the texture, passed 14, which arrives unchanged as the entry's key.
  EXPECT_EQ(context.sort_entries()[3].key, 14);

  // Other resource types have no update; a stream that is not DATA cannot be updated.
  const u32 pos = context.write_position();
  // A render target has no contents to send from the CPU side here, and the call is ignored
  // without an error.
  context.update(other, 1);
  EXPECT_EQ(context.write_position(), pos);
  vs.stream_type = geometry::STATIC;
  EXPECT_FATAL(context.update(vs.header, 1), "Assertion failed: vs->stream_type == geometry::DATA\n");
  is.stream_type = geometry::STATIC;
  EXPECT_FATAL(context.update(is.header, 1), "Assertion failed: is->stream_type == geometry::DATA\n");
}

TEST_F(RenderContextTest, StateScopeCoversItsStateCommandsWithOneEntry) {
  RenderTarget target;
  // The command stores the address of this array and not its contents, as the check on the payload
  // shows, so the array must live as long as the commands may be read.
  const ViewportRect viewports[1] = {{0.f, 0.f, 1.f, 0.5f, 0.f, 1.f}};
  // A command before the scope takes the first entry, so the scope's offset is not simply the
  // start of the stream.
  context.copy_resource(target.header(), target.header(), 1, nullptr);
  context.begin_state_scope(42);
  // Taken after begin_state_scope(), since the entry must start at the first state command and
  // cover everything up to the end of the scope.
  const u32 scope_start = context.write_position();
  context.set_render_target(3, &target);
  context.set_depth_stencil_target(nullptr);
  context.set_viewports(1, viewports);
  context.set_scissor_rects(0, nullptr);
  context.clear(CLEAR_COLOR | CLEAR_DEPTH);
  context.end_state_scope();
  context.begin_state_scope(43);
  context.end_state_scope();

  ASSERT_EQ(context.sort_entries().size(), 3u);
  const SortEntry& scope = context.sort_entries()[1];
  EXPECT_EQ(scope.key, 42);
  EXPECT_TRUE(scope.scope);
  EXPECT_EQ(scope.offset, scope_start);
  EXPECT_EQ(scope.offset + scope.size, context.write_position());
  // The scope's single entry spans all five messages, in the order they were written. They have no
  // entries of their own, so sorting moves them together.
  const std::vector<RecordedMessage> m = decode_messages(context, scope.offset, scope.offset + scope.size);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].type, u32(render_command::SET_RENDER_TARGET));
  EXPECT_EQ(m[0].as<SetRenderTargetPayload>().slot, 3u);
  EXPECT_EQ(m[0].as<SetRenderTargetPayload>().target, &target);
  // A null target is a valid command and is recorded as such.
  EXPECT_EQ(m[1].as<SetDepthStencilTargetPayload>().target, nullptr);
  EXPECT_EQ(m[2].as<SetViewportsPayload>().viewports, viewports);
  EXPECT_EQ(m[3].type, u32(render_command::SET_SCISSOR_RECTS));
  EXPECT_EQ(m[4].as<ClearPayload>().flags, 3u);
  // A scope without commands still adds its entry, with size 0, so a reader has to accept empty
  // stretches.
  const SortEntry& empty = context.sort_entries()[2];
  EXPECT_TRUE(empty.scope);
  EXPECT_EQ(empty.size, 0u);
}

TEST_F(RenderContextTest, ScopeMisuseIsFatal) {
  RenderTarget target;
  EXPECT_FATAL(context.clear(CLEAR_COLOR), "Assertion failed: _state_command_scope\n");
  EXPECT_FATAL(context.set_render_target(0, &target), "Assertion failed: _state_command_scope\n");
  EXPECT_FATAL(context.end_state_scope(), "Assertion failed: _state_command_scope\n");
  context.begin_state_scope(1);
  EXPECT_FATAL(context.begin_state_scope(2), "Assertion failed: !_state_command_scope\n");
  // A command with an entry of its own would split the scope's stretch of the stream.
  EXPECT_FATAL(context.copy_resource(target.header(), target.header(), 0, nullptr),
               "Assertion failed: !_state_command_scope\n");
  context.end_state_scope();
  // Only the scope that was opened properly has left an entry, and its size of 0 shows that none
  // of the refused commands got into the stream.
  EXPECT_EQ(context.sort_entries().size(), 1u);
  EXPECT_EQ(context.sort_entries()[0].size, 0u);
}

// A shader whose three passes are drawn by some of the four layer configurations.
struct ThreePassShader {
  explicit ThreePassShader(Allocator& a) : program(a), shader(nullptr, a) {
    // A pass has one key per layer configuration, picked by the configuration's index, and a key
    // of 0 means the pass is not drawn there. Index 2 draws all three passes, with the pass number
    // from bit 52 and layer 2 from bit 55. Index 1 draws only the middle pass, and index 0 draws
    // none.
    program._passes.resize(3);
    for (u32 i = 0; i < 3; ++i)
      program._passes[i].pass_keys[2] = (u64(i + 1) << 52) | (u64(2) << 55);
    program._passes[1].pass_keys[1] = u64(1) << 55 | 2;
    // The size of the constant block in bytes, which decides how much a batch with copied
    // constants adds to its payload.
    program.instance_size = 8;
    shader._program = &program;
    shader.render_resource_handle = 0x09000005;
    data.shader = &program;
    data.data = block;
  }
  CompiledShader program;
  Shader shader;
  u8 block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ShaderData data;
  // The entry points into this object, so the shader has to outlive the batches rendered with it.
  ShaderInstanceEntry entry() { return {&shader, &data}; }
};

// Renders the same batch under different configurations. However many passes are drawn, the batch
// is stored once, and the passes differ only in the key of their entries.
TEST_F(RenderContextTest, BatchWritesOneEntryPerEligiblePassAndOneMessage) {
  ThreePassShader s(allocator);
  Batch batch(allocator);
  batch.resources.push_back({RenderResource::VERTEX_STREAM, 0x05000001});
  batch.resources.push_back({RenderResource::VERTEX_DECLARATION, 0x08000002});
  batch.primitive_type = LINE_LIST;
  batch.sort_depth = 0.5f;
  batch.primitive_count = 4;
  batch.first_vertex = 6;
  batch.copy_constants = true;
  // A depth of 0.5 scales to 32768 out of 65536 and is placed from bit 3 up.
  const u64 depth = u64(32768) << 3;

  struct Case {
    u32 configuration_index;
    std::vector<u64> keys;
  };
  // A key joins three parts that do not overlap: the pass key, the depth term, and the sort bits
  // passed to render(), here bit 44.
  const Case cases[] = {
      {0, {}},
      {1, {(u64(1) << 55 | 2) | depth | 0x100000000000ull}},
      {2,
       {(u64(1) << 52 | u64(2) << 55) | depth | 0x100000000000ull,
        (u64(2) << 52 | u64(2) << 55) | depth | 0x100000000000ull,
        (u64(3) << 52 | u64(2) << 55) | depth | 0x100000000000ull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configuration_index);
    context.reset();
    configuration.index = c.configuration_index;
    context.set_layer_configuration(&configuration, nullptr);
    context.render(batch, s.entry(), 0x100000000000ull);
    ASSERT_EQ(context.sort_entries().size(), c.keys.size());
    if (c.keys.empty()) {
      EXPECT_EQ(context.write_position(), context.start());  // no bytes for a batch nobody draws
      continue;
    }
    const std::vector<RecordedMessage> m = messages();
    ASSERT_EQ(m.size(), 1u);
    for (u32 i = 0; i < c.keys.size(); ++i) {
      const SortEntry& e = context.sort_entries()[i];
      EXPECT_EQ(u64(e.key), c.keys[i]);
      // All the entries point to the same bytes, so the device meets this message once per pass.
      EXPECT_EQ(e.offset, m[0].position);
      EXPECT_EQ(e.size, m[0].size);
    }
    EXPECT_EQ(m[0].type, u32(render_command::BATCH));
    const BatchPayload p = m[0].as<BatchPayload>();
    EXPECT_EQ(p.program_handle, 0x09000005u);
    EXPECT_EQ(p.resource_count, 2u);
    // The payload has 64 fixed bytes, then two resources of 8 bytes at 64 and 72, then the 8
    // constant bytes from 80 to 87, 88 in all.
    EXPECT_EQ(p.resources_offset, 64u);
    EXPECT_EQ(p.constants_offset, 64u + 16);
    EXPECT_EQ(p.primitive_type, u32(LINE_LIST));
    EXPECT_EQ(p.sort_depth, 0.5f);
    EXPECT_EQ(p.first_vertex, 6u);
    EXPECT_EQ(p.primitive_count, 4u);
    EXPECT_EQ(p.instance_count, 1u);
    EXPECT_EQ(p.shader_data, &s.data);
    EXPECT_EQ(m[0].as<BatchResource>(64).handle, 0x05000001u);
    EXPECT_EQ(m[0].as<BatchResource>(72).type, u32(RenderResource::VERTEX_DECLARATION));
    EXPECT_EQ(m[0].payload.size(), 64u + 16 + 8);
    EXPECT_EQ(m[0].payload[80], 1);
    EXPECT_EQ(m[0].payload[87], 8);
  }

  // Without the copy the device reads the live block.
  batch.copy_constants = false;
  context.reset();
  // The configuration was not set again after the reset and the batch is still drawn: reset()
  // keeps it, and here it is the one with index 2.
  context.render(batch, s.entry(), 0);
  // An offset of 0 means that no constants were copied. It cannot be a real offset, as the fixed
  // part of the payload lies there.
  EXPECT_EQ(messages()[0].as<BatchPayload>().constants_offset, 0u);
  EXPECT_EQ(messages()[0].payload.size(), 64u + 16);
}

TEST_F(RenderContextTest, BatchWithoutShaderOrConfigurationWritesNothing) {
  ThreePassShader s(allocator);
  Batch batch(allocator);
  // The missing configuration is an error even though the shader is complete; a missing shader or
  // program, below, is quietly skipped.
  EXPECT_FATAL(context.render(batch, s.entry(), 0), "Assertion failed: _layer_configuration\n");
  // Index 2 is the one where all three passes would be drawn, so an empty stream can only come
  // from the missing shader or program.
  configuration.index = 2;
  context.set_layer_configuration(&configuration, nullptr);
  context.render(batch, ShaderInstanceEntry{}, 0);
  s.shader._program = nullptr;  // a shader whose library lost its program
  context.render(batch, s.entry(), 0);
  EXPECT_EQ(context.write_position(), context.start());
  EXPECT_TRUE(context.sort_entries().empty());
}

// The depth is limited to the range 0 to 1 before scaling. Otherwise 2.0 would become 131072 and
// reach a higher key bit than a valid depth can, and a negative or NaN value would have no defined
// conversion to an unsigned integer.
TEST_F(RenderContextTest, DepthIsClampedBeforeItBecomesKeyBits) {
  struct Case {
    f32 depth;
    u64 term;
  };
  const Case cases[] = {{0.f, 0},
                        {0.5f, u64(32768) << 3},
                        {1.f, u64(65536) << 3},
                        {-1.f, 0},
                        {2.f, u64(65536) << 3},
                        {std::numeric_limits<f32>::quiet_NaN(), 0},
                        {std::numeric_limits<f32>::infinity(), u64(65536) << 3}};
  ThreePassShader s(allocator);
  // Index 1 gives a single pass and thus a single entry. Its key has a 2 in the low bits, below
  // bit 3, which shows that the depth leaves those bits alone.
  configuration.index = 1;
  context.set_layer_configuration(&configuration, nullptr);
  Batch batch(allocator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    // The term is checked by itself first and then as part of a whole key, so a failure tells the
    // conversion from the way the key is put together.
    EXPECT_EQ(RenderContext::depth_key(c.depth), c.term);
    context.reset();
    batch.sort_depth = c.depth;
    context.render(batch, s.entry(), 0);
    ASSERT_EQ(context.sort_entries().size(), 1u);
    EXPECT_EQ(u64(context.sort_entries()[0].key), (u64(1) << 55 | 2) | c.term);
  }
}

TEST_F(RenderContextTest, ResetEmptiesTheContextButKeepsItsBuffer) {
  RenderTarget target;
  // Each copy takes 12 + 32 = 44 bytes, about 44,000 in all, to push the buffer past its initial
  // capacity.
  for (int i = 0; i < 1000; ++i)
    context.copy_resource(target.header(), target.header(), 0, nullptr);
  const u32 capacity = context.capacity();
  EXPECT_GT(capacity, RenderContext::INITIAL_CAPACITY);
  context.set_shader_context(1);
  context.reset();
  EXPECT_EQ(context.write_position(), context.start());
  EXPECT_TRUE(context.sort_entries().empty());
  // The shader context goes back to 0 on reset, unlike the layer configuration, so it has to be
  // set again for each use of the context.
  EXPECT_EQ(context.shader_context(), 0u);
  EXPECT_EQ(context.capacity(), capacity);
}

}  // namespace
}  // namespace tundra::test
