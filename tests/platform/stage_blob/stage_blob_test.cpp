/*
 * Checks the writer and reader of shader stage blobs against each other. The fixture builds one
 * filled StageBlob; the tests serialise it, then read the bytes back intact, cut short, with one
 * field overwritten or with a byte too many. Damaged input has to end in a fatal error whose text
 * names the stage passed to the reader, so those tests match on the message. The last test replays
 * a stored corpus through the fuzz target's function.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fuzz/platform/stage_blob/stage_blob_fuzz_target.h"
#include "platform/gpu/stage_blob.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/traced_test.h"

namespace tundra::gpu {
namespace {

class StageBlobTest : public test::TracedTest {
protected:
  // A pixel stage that fills every table, so each one is written and read.
  void fill(StageBlob& b) {
    b.stage = ShaderStageKind::PIXEL;
    b.glsl = String(allocator, "#version 450\nvoid main() {}\n");
    b.uniform_blocks.push_back({2, 62, 64});
    // Between them the samplers cover a real sampler slot, the no-sampler marker, which has to
    // pass the reader's slot range check, and a set comparison flag.
    b.samplers.push_back({128, 0, 1, 0});
    b.samplers.push_back({129, 3, STAGE_BLOB_NO_SAMPLER, 0});
    b.samplers.push_back({130, 4, 2, 1});
    b.storage_blocks.push_back({StorageSource::RESOURCE, 5, 64});
    b.storage_blocks.push_back({StorageSource::UNORDERED_ACCESS, 1, 65});
    b.images.push_back({0, 0, 0, ImageAccess::WRITE_ONLY});
    b.images.push_back({2, 1, 0x8814, ImageAccess::READ_WRITE});
    // push_back returns a reference to the stored element, which is then filled in place. Finish
    // with it before pushing to the same vector again, since growth may move the elements.
    VertexInput& v = b.vertex_inputs.push_back(VertexInput(allocator));
    v.semantic = String(allocator, "TEXCOORD");
    v.semantic_index = 1;
    v.location = 3;
    v.base_type = VertexBaseType::UINT;
    v.components = 2;
    b.group_size[0] = 8;
    b.group_size[1] = 4;
    b.group_size[2] = 1;
    BoundResource& r = b.bound_resources.push_back(BoundResource(allocator));
    r.name = String(allocator, "diffuse_map");
    r.type = BoundResourceType::TEXTURE;
    r.bind_point = 3;
    r.bind_count = 1;
    ReflectedBuffer& buffer = b.buffers.push_back(ReflectedBuffer(allocator));
    buffer.name = String(allocator, "$Globals");
    buffer.size = 80;
    BufferVariable& m = buffer.variables.push_back(BufferVariable(allocator));
    m.name = String(allocator, "world");
    // Offset 16 plus size 64 ends exactly at the buffer's 80 bytes, the furthest a variable of
    // this size may reach. VariableOutsideItsBufferIsFatal moves it past that.
    m.offset = 16;
    m.size = 64;
    m.variable_class = VariableClass::MATRIX_COLUMNS;
    m.rows = m.columns = 4;
    m.used = 1;
    gpu::Varying& varying = b.varyings.push_back(Varying(allocator));
    varying.semantic = String(allocator, "COLOR");
    varying.direction = VaryingDirection::OUTPUT;
    varying.location = 2;
    varying.location_count = 1;
    varying.per_patch = 1;
    varying.name = String(allocator, "out_COLOR0");
    b.tessellation = String(allocator, "triangles, cw");
  }
};

TEST_F(StageBlobTest, RoundTripKeepsEveryTableAndWritesTheSameBytes) {
  StageBlob blob(allocator);
  fill(blob);
  Vector<u8> bytes(allocator);
  write_stage_blob(blob, bytes);

  StageBlob back(allocator);
  // An assert, like the size checks below, because the lines after it index into tables that a
  // failed read could leave empty.
  ASSERT_TRUE(read_stage_blob(bytes.data(), bytes.size(), "pixel", back));
  EXPECT_EQ(back.stage, ShaderStageKind::PIXEL);
  EXPECT_STREQ(back.glsl.c_str(), blob.glsl.c_str());
  ASSERT_EQ(back.uniform_blocks.size(), 1u);
  EXPECT_EQ(back.uniform_blocks[0].binding, 62u);
  ASSERT_EQ(back.samplers.size(), 3u);
  EXPECT_EQ(back.samplers[1].sampler_slot, STAGE_BLOB_NO_SAMPLER);
  EXPECT_EQ(back.samplers[2].comparison, 1u);
  ASSERT_EQ(back.storage_blocks.size(), 2u);
  EXPECT_EQ(back.storage_blocks[1].source, StorageSource::UNORDERED_ACCESS);
  ASSERT_EQ(back.images.size(), 2u);
  EXPECT_EQ(back.images[1].format, 0x8814u);
  ASSERT_EQ(back.vertex_inputs.size(), 1u);
  EXPECT_STREQ(back.vertex_inputs[0].semantic.c_str(), "TEXCOORD");
  EXPECT_EQ(back.vertex_inputs[0].base_type, VertexBaseType::UINT);
  EXPECT_EQ(back.group_size[0], 8u);
  ASSERT_EQ(back.bound_resources.size(), 1u);
  EXPECT_STREQ(back.bound_resources[0].name.c_str(), "diffuse_map");
  ASSERT_EQ(back.buffers.size(), 1u);
  ASSERT_EQ(back.buffers[0].variables.size(), 1u);
  EXPECT_EQ(back.buffers[0].variables[0].variable_class, VariableClass::MATRIX_COLUMNS);
  EXPECT_EQ(back.buffers[0].variables[0].offset, 16u);
  ASSERT_EQ(back.varyings.size(), 1u);
  EXPECT_STREQ(back.varyings[0].name.c_str(), "out_COLOR0");
  EXPECT_EQ(back.varyings[0].per_patch, 1u);
  EXPECT_STREQ(back.tessellation.c_str(), "triangles, cw");

  // Writing the copy again covers fields not compared above, such as the vertex location. It
  // cannot replace those comparisons: a field the writer left out would be missing from both byte
  // strings, which would still be equal.
  Vector<u8> again(allocator);
  write_stage_blob(back, again);
  ASSERT_EQ(again.size(), bytes.size());
  EXPECT_EQ(memcmp(again.data(), bytes.data(), bytes.size()), 0);
}

// Every cut of a valid blob is refused; none reads past its end (ASan watches the copy).
TEST_F(StageBlobTest, EveryTruncationIsFatal) {
  StageBlob blob(allocator);
  fill(blob);
  Vector<u8> bytes(allocator);
  write_stage_blob(blob, bytes);
  // Starts with an empty input and stops one byte short of the full size, which would be the valid
  // blob.
  for (u32 n = 0; n < bytes.size(); ++n) {
    Vector<u8> cut(allocator);
    cut.resize(n);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0)
      memcpy(cut.data(), bytes.data(), n);
    StageBlob back(allocator);
    // The blob holds a pixel stage but is read as "vertex": the name in the message follows the
    // argument, not the data. rfind at position 0 tests for a prefix, as the reason after it
    // depends on where the cut falls.
    const std::string message = test::fatal_message([&] { read_stage_blob(cut.data(), n, "vertex", back); });
    EXPECT_EQ(message.rfind("Bad shader stage blob (vertex stage): ", 0), 0u) << n << ": " << message;
  }
}

TEST_F(StageBlobTest, DamagedFieldsAreFatalNamingTheStage) {
  StageBlob blob(allocator);
  fill(blob);
  Vector<u8> good(allocator);
  write_stage_blob(blob, good);
  // The text follows a 16-byte header, so its 28 characters put glsl_end at 44. There the uniform
  // block count takes 4 bytes and the single block 12, the sampler count is at glsl_end + 16, and
  // the 16-byte samplers start at glsl_end + 20. The third sampler's comparison flag is thus at 44
  // + 20 + 32 + 12 = 108. Changing the tables that fill() writes first, or their layout, moves
  // these offsets.
  const u32 glsl_end = 16 + blob.glsl.size();
  // Byte offsets of fields in the filled blob and what replaces them.
  const struct {
    u32 offset;
    u32 value;
    const char* message;
  } cases[] = {
      {0, 0x12345678, "not a stage blob"},
      {4, 2, "unknown version"},
      {8, 6, "unknown stage"},
      {12, 0xffffffff, "a text runs past the end"},
      {glsl_end, 0x10000000, "a table count exceeds the blob"},
      {glsl_end + 4, 5000, "a constant buffer slot is out of range"},
      {glsl_end + 20 + 8, 5000, "a sampler slot is out of range"},
      // The first slot past the stage's: the device binds none of them.
      {glsl_end + 4, 14, "a constant buffer slot is out of range"},
      {glsl_end + 20 + 4, 32, "a resource slot is out of range"},
      {glsl_end + 20 + 8, 16, "a sampler slot is out of range"},
      {glsl_end + 20 + 16 * 2 + 12, 2, "a comparison flag is neither 0 nor 1"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so one field alone is wrong and the expected message can
    // only come from it.
    Vector<u8> bad(good);
    memcpy(bad.data() + c.offset, &c.value, 4);
    StageBlob back(allocator);
    EXPECT_FATAL(read_stage_blob(bad.data(), bad.size(), "pixel", back),
                 std::string("Bad shader stage blob (pixel stage): ") + c.message);
  }
  // The reader has to use up the input exactly: one extra byte after an otherwise valid blob is an
  // error too.
  Vector<u8> longer(good);
  longer.push_back(0);
  StageBlob back(allocator);
  EXPECT_FATAL(read_stage_blob(longer.data(), longer.size(), "pixel", back),
               "Bad shader stage blob (pixel stage): bytes follow the last table");
}

TEST_F(StageBlobTest, VariableOutsideItsBufferIsFatal) {
  StageBlob blob(allocator);
  fill(blob);
  // The bad value goes in through the struct, which spares working out its byte offset behind the
  // variable-length names. The writer stores it as it is; the check is the reader's.
  blob.buffers[0].variables[0].offset = 32;  // 32 + 64 > 80
  Vector<u8> bytes(allocator);
  write_stage_blob(blob, bytes);
  StageBlob back(allocator);
  EXPECT_FATAL(read_stage_blob(bytes.data(), bytes.size(), "compute", back),
               "Bad shader stage blob (compute stage): a variable lies outside its buffer");
}

// Runs the corpus through the same function as the fuzz target, so an ordinary test run covers
// those inputs too.
TEST(StageBlobFuzzCorpus, Replays) {
  test::replay_corpus(TUNDRA_STAGE_BLOB_CORPUS, fuzz_stage_blob_reader);
}

}  // namespace
}  // namespace tundra::gpu
