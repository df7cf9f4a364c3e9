/*
 * Fixes the stored byte form of a shader library and checks that its reader refuses damaged input.
 * The central input is the small library that fill() builds: it is written and compared with words
 * laid out by hand, read back and written again, damaged in one place, or cut short. Errors are
 * caught as fatal messages, and the damage cases are also read with a reporter that returns, where
 * the library must come back empty. The last test replays a fuzz corpus through the reader's fuzz
 * function.
 */
#include "engine/renderer/shader_library_io.h"

#include <string>
#include <vector>

#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "fuzz/engine/renderer/shader_library_fuzz_target.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/returning_errors.h"
#include "tests/support/shader_library_builder.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class ShaderLibraryIoTest : public test::TracedTest {
protected:
  std::string write(const ShaderLibrary& library) { return test::stored_bytes(library, allocator); }
  bool read(const std::string& bytes, ShaderLibrary& library) { return test::read_stored(bytes, library, allocator); }
  // Reads into a library that is dropped on return, so the message is the whole result. Input that
  // raises nothing gives the text "no fatal error", which the truncation test compares against.
  std::string read_error(const std::string& bytes) {
    ShaderLibrary library(allocator);
    return test::fatal_message([&] { read(bytes, library); });
  }

  // One compiled shader of one pass with every record filled, and one template naming it.
  void fill(ShaderLibrary& library) {
    // The references taken here and below stay usable because each list that one points into gets
    // a single element and does not grow again while the reference is in use.
    CompiledShader& s = library._shaders.push_back(CompiledShader(allocator));
    s.name = IdString32(0x11u);
    s.instance_size = 0x100;  // the slot at 0x44, the buffer's values at 0x88 (0x77 bytes)
    // A constant buffer's slot takes 12 bytes, so this one ends at 0x50. The case that moves it to
    // 0xF8 would end at 260, past the 256-byte block, although an 8-byte texture slot would just
    // fit there.
    s._resources.push_back({IdString32(0x33u), SHADER_RESOURCE_CONSTANT_BUFFER, 0x44});
    ConstantBufferLayout& b = s._constant_buffers.push_back(ConstantBufferLayout(allocator));
    b._variables.push_back({SHADER_VARIABLE_VECTOR3_ARRAY, 5, IdString32(0x55u), 0x66});
    b.size = 0x77;
    // The values end at 0x88 + 0x77 = 0xFF, one byte short of the block's end. Size 0x79 ends at
    // 257 and is refused. Offset 0xFFFFFFF0 is refused too, though a 32-bit sum of offset and size
    // would wrap to 103 and seem to fit.
    b.data_offset = 0x88;
    // The four keys are run-time values: they are not stored, and the round-trip test expects the
    // first to read back as zero.
    s._passes.push_back({IdString32(0x99u), {1, 2, 3, 4}});
    s.sort_flag = 1;
    Vector<ShaderProgram>& programs = library._programs.push_back(Vector<ShaderProgram>(allocator));
    ShaderProgram& p = programs.push_back(ShaderProgram(allocator));
    RenderState state;
    state.key = 0xA1;
    state.value.kind = RenderStateValue::REFERENCE;
    state.value.value = 0xA2;
    state.value.reference = IdString32(0xA3u);
    p._render_states.push_back(state);
    SamplerState& sampler = p._sampler_states.push_back(SamplerState(allocator));
    sampler.name = IdString32(0xB1u);
    // The state is reused, so value.value is still 0xA2 from the render state. The expected bytes
    // of the sampler state contain that number as well.
    state.key = 0xB2;
    state.value.kind = RenderStateValue::LITERAL;
    state.value.reference = IdString32(0u);
    sampler._states.push_back(state);
    ShaderStage& hull = p.stages[STAGE_SLOT_HULL];
    hull.bytecode.push_back(0xC1);
    hull.bytecode.push_back(0xC2);
    // Index 0 and 0x77 bytes must agree with the resource and the layout above, because the reader
    // checks a binding against both.
    hull.constant_buffers.push_back({0, 0x77, 3, 1});
    hull.resources.push_back({IdString32(0xC3u), 0, 4, 1});
    hull.unordered_access_views.push_back({IdString32(0u), 0, 5, 1});
    hull.samplers.push_back({IdString32(0xB1u), 6, 1});
    ShaderTemplate& t = library._templates.push_back(ShaderTemplate(allocator));
    t.name = IdString32(0xD1u);
    ShaderContext& c = t._contexts.push_back(ShaderContext(allocator));
    c.name = IdString32(0xD2u);
    ShaderVariant& v = c._variants.push_back(ShaderVariant(allocator));
    v.compiled_shader = IdString32(0x11u);
    v.render_caps.push_back(0xE1);
  }
};

// The bytes of little-endian words, written out by hand.
struct Bytes {
  std::string s;
  // Appends the low byte first, whatever the byte order of the machine: 0x100 becomes 00 01 00 00.
  // Returning the object lets calls be chained in file order.
  Bytes& w(u32 v) {
    for (int i = 0; i < 4; ++i)
      s.push_back(char(v >> (8 * i)));
    return *this;
  }
  Bytes& b(u8 v) {
    s.push_back(char(v));
    return *this;
  }
  // A stage without content is still stored, as five zero counts: bytecode, constant buffers,
  // resources, unordered access views and samplers.
  Bytes& empty_stage() { return w(0).w(0).w(0).w(0).w(0); }
};

TEST_F(ShaderLibraryIoTest, EmptyLibraryIsVersionAndThreeZeroCounts) {
  ShaderLibrary library(allocator);
  EXPECT_EQ(write(library), Bytes().w(12).w(0).w(0).w(0).s);
}

// The expected bytes are spelled out rather than taken from the writer, because a round trip would
// still pass if writer and reader changed their format in the same way. A change to any stored
// field has to show up here.
TEST_F(ShaderLibraryIoTest, OnePassLibraryHasTheseBytes) {
  ShaderLibrary library(allocator);
  fill(library);
  Bytes expected;
  expected.w(12);
  // _shaders: name, instance size, resources, constant buffers, passes (layer id only), sort flag.
  expected.w(1).w(0x11).w(0x100).w(1).w(0x33).w(0).w(0x44);
  // One layout with one variable: type, element count, name and offset of the variable, then the
  // size and data offset of the layout.
  expected.w(1).w(1).w(SHADER_VARIABLE_VECTOR3_ARRAY).w(5).w(0x55).w(0x66).w(0x77).w(0x88);
  expected.w(1).w(0x99).w(1);
  // _programs: one list of one program: the render state is 13 bytes, its kind one byte.
  expected.w(1).w(1);
  // A count, then key, kind, value and reference: 4 + 1 + 4 + 4 = 13 bytes for the state. Kind 1
  // is REFERENCE, and the sampler state on the next line has kind 0, LITERAL.
  expected.w(1).w(0xA1).b(1).w(0xA2).w(0xA3);
  expected.w(1).w(0xB1).w(1).w(0xB2).b(0).w(0xA2).w(0);
  expected.empty_stage().empty_stage();  // vertex, domain
  // Two bytecode bytes without padding, so the words after them are no longer aligned to four
  // bytes. Then come the constant-buffer binding and the resource binding, each behind its count.
  expected.w(2).b(0xC1).b(0xC2).w(1).w(0).w(0x77).w(3).w(1).w(1).w(0xC3).w(0).w(4).w(1);
  expected.w(1).w(0).w(0).w(5).w(1).w(1).w(0xB1).w(6).w(1);  // hull: views, samplers
  expected.empty_stage().empty_stage().empty_stage();      // geometry, pixel, compute
  // _templates: name, contexts: name, variants: compiled shader, render caps.
  expected.w(1).w(0xD1).w(1).w(0xD2).w(1).w(0x11).w(1).b(0xE1);
  EXPECT_EQ(write(library), expected.s);
}

// Comparing the second writing with the first covers the stored fields at once. The checks after
// it cover what the bytes cannot show, such as fields that are left out of the file.
TEST_F(ShaderLibraryIoTest, ReadingAndWritingAgainGivesTheSameBytes) {
  ShaderLibrary library(allocator);
  fill(library);
  const std::string bytes = write(library);
  ShaderLibrary back(allocator);
  ASSERT_TRUE(read(bytes, back));
  EXPECT_EQ(write(back), bytes);
  // Ids only: names carry no text, run-time fields start empty.
  EXPECT_EQ(back._shaders[0].name.text(), nullptr);
  EXPECT_EQ(back._shaders[0]._passes[0].pass_keys[0], 0u);
  EXPECT_EQ(back._shaders[0].programs, nullptr);
  EXPECT_EQ(back._programs[0][0]._render_states[0].value.kind, RenderStateValue::REFERENCE);
}

TEST_F(ShaderLibraryIoTest, DamagedLibrariesAreFatalNamingThem) {
  // Builds a fresh library for each case, so damage does not add up. The writer stores the damaged
  // values as they are, which leaves it to the reader to find them.
  const auto damaged = [&](auto&& change) {
    ShaderLibrary library(allocator);
    fill(library);
    change(library);
    return write(library);
  };
  // Each case breaks one rule and names the message that rule gives. The count 0xFFFFFFF is
  // refused against the bytes left in the input. Several values sit right at a limit: index 1 of 1
  // resource, 8 passes where 7 are allowed, 120 bound bytes for a 119-byte layout.
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {Bytes().w(11).w(0).w(0).w(0).s, "Assertion failed: _wanted_version == _actual_version\nversion error"},
      {Bytes().w(12).w(0xFFFFFFF).s,
       "Shader library lib is damaged: a count of 268435455 needs more than the 0 bytes left"},
      {damaged([](ShaderLibrary& l) { l._programs.clear(); }),
       "Shader library lib is damaged: 0 program lists for 1 shaders"},
      {damaged([](ShaderLibrary& l) { l._programs[0].clear(); }),
       "Shader library lib is damaged: shader #ID[11] has 0 programs for 1 passes"},
      {damaged([&](ShaderLibrary& l) {
         // Passes and programs grow together. With passes alone, the two counts would differ and
         // that mismatch could be reported instead of the limit of 7.
         l._shaders[0]._passes.resize(8);
         l._programs[0].resize(8);
       }),
       "Shader library lib is damaged: shader #ID[11] has 8 passes, more than 7"},
      {damaged([](ShaderLibrary& l) { l._shaders[0]._resources[0].kind = SHADER_RESOURCE_OTHER; }),
       "Shader library lib is damaged: resource #ID[33] of shader #ID[11] has kind 5"},
      {damaged([](ShaderLibrary& l) { l._programs[0][0].stages[STAGE_SLOT_HULL].constant_buffers[0].resource_index = 1; }),
       "Shader library lib is damaged: a binding of shader #ID[11] names resource 1 of 1"},
      {damaged([](ShaderLibrary& l) { l._programs[0][0].stages[STAGE_SLOT_HULL].resources[0].resource_index = 7; }),
       "Shader library lib is damaged: a binding of shader #ID[11] names resource 7 of 1"},
      {damaged([](ShaderLibrary& l) {
         l._programs[0][0].stages[STAGE_SLOT_HULL].unordered_access_views[0].resource_index = 2;
       }),
       "Shader library lib is damaged: a binding of shader #ID[11] names resource 2 of 1"},
      // What the binders write into the data block and the device copies out of it stays inside.
      {damaged([](ShaderLibrary& l) { l._shaders[0]._constant_buffers[0].size = 0x79; }),
       "Shader library lib is damaged: the values of #ID[33] of shader #ID[11] (121 bytes at 136) lie outside its "
       "256-byte data block"},
      {damaged([](ShaderLibrary& l) { l._shaders[0]._constant_buffers[0].data_offset = 0xFFFFFFF0; }),
       "Shader library lib is damaged: the values of #ID[33] of shader #ID[11] (119 bytes at 4294967280) lie "
       "outside its 256-byte data block"},
      {damaged([](ShaderLibrary& l) { l._shaders[0]._resources[0].offset = 0xF8; }),
       "Shader library lib is damaged: the slot of resource #ID[33] of shader #ID[11] lies outside its 256-byte "
       "data block"},
      // Sizes that would be allocated as read are bounded.
      {damaged([](ShaderLibrary& l) {
         // A global buffer's values lie outside the data block, so the block's size puts no bound
         // on them. Changing the kind first lets the separate limit of 65536 bytes be reached.
         l._shaders[0]._resources[0].kind = SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER;
         l._shaders[0]._constant_buffers[0].size = 0xFC000000;
       }),
       "Shader library lib is damaged: shader #ID[11] has a constant buffer of 4227858432 bytes, more than 65536"},
      {damaged([](ShaderLibrary& l) { l._shaders[0].instance_size = 65536 + 13; }),
       "Shader library lib is damaged: shader #ID[11] has a 65549-byte data block, more than its resources can use"},
      {damaged([](ShaderLibrary& l) { l._shaders[0]._constant_buffers.clear(); }),
       "Shader library lib is damaged: shader #ID[11] has 0 constant-buffer layouts for 1 constant buffers"},
      {damaged([](ShaderLibrary& l) { l._shaders[0]._resources[0].kind = SHADER_RESOURCE_TEXTURE; }),
       "Shader library lib is damaged: shader #ID[11] has 1 constant-buffer layouts for 0 constant buffers"},
      {damaged([](ShaderLibrary& l) { l._programs[0][0].stages[STAGE_SLOT_HULL].constant_buffers[0].size = 0x78; }),
       "Shader library lib is damaged: shader #ID[11] binds 120 bytes of constant buffer #ID[33], whose layout has "
       "119"},
  };
  // Each input is read twice: once for the exact message, once to see that the reader also stops
  // and cleans up when reporting an error returns to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(read_error(c.bytes), c.message);
    // Where the reporter returns, nothing of the damaged library is kept.
    test::ReturningErrors returning;
    ShaderLibrary library(allocator);
    EXPECT_FALSE(read(c.bytes, library));
    EXPECT_TRUE(library._shaders.empty() && library._programs.empty() && library._templates.empty());
  }
}

// Tries each length from zero to one byte short of the whole. A cut may fall inside a word, a
// count or a list, so the wording differs and the test asks just that some fatal error is raised.
TEST_F(ShaderLibraryIoTest, EveryTruncationIsFatal) {
  ShaderLibrary library(allocator);
  fill(library);
  const std::string bytes = write(library);
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE(read_error(bytes.substr(0, n)), "no fatal error");
  }
}

TEST(ShaderLibraryFuzzCorpus, Replays) {
  test::replay_corpus(TUNDRA_SHADER_LIBRARY_CORPUS, fuzz_shader_library_reader);
}

}  // namespace
}  // namespace tundra
