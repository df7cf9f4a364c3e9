/*
 * Compiles XML font descriptors into single binary blocks, then checks glyph lookup, glyph
 * placement and the loading of such blocks. Most tests build their text from a small glyph table,
 * compile it through the fixture and read the block in place as a Font; the fixture keeps the
 * block until teardown. Each refusal in the two tables of bad input is run twice: once expecting
 * the fatal report, once with errors that return, where null must come back. The load test
 * bypasses the compiler and lays out the bytes by hand, so that the count and the glyph data can
 * disagree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "application/gui/font_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// The seven floats must stay together and in this order: the header test compares them with a
// compiled FontGlyph as one run of bytes starting at x.
struct Glyph {
  u32 id;
  f32 x, y, width, height, xoffset, yoffset, xadvance;
};

// A descriptor of the given glyphs, in the order given.
std::string descriptor(const std::vector<Glyph>& glyphs, const char* size = "32", const char* base = "26",
                       const char* scale = "256") {
  std::string s = "<?xml version=\"1.0\"?>\n<font>\n  <info face=\"Test\" size=\"" + std::string(size) +
                  "\"/>\n  <common lineHeight=\"32\" base=\"" + base + "\" scaleW=\"" + scale +
                  "\" scaleH=\"128\" pages=\"1\"/>\n  <pages><page id=\"0\" file=\"a.png\"/></pages>\n  <chars count=\"" +
                  std::to_string(glyphs.size()) + "\">\n";
  for (const Glyph& g : glyphs) {
    char line[256];
    // %g keeps six significant digits, so glyph values must be short numbers to come back bit for
    // bit. A line longer than the buffer would be cut off.
    snprintf(line, sizeof line,
             "    <char id=\"%u\" x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" xoffset=\"%g\" yoffset=\"%g\" "
             "xadvance=\"%g\" page=\"0\"/>\n",
             g.id, g.x, g.y, g.width, g.height, g.xoffset, g.yoffset, g.xadvance);
    s += line;
  }
  return s + "  </chars>\n</font>\n";
}

class FontTest : public test::TracedTest {
protected:
  void TearDown() override {
    // The blocks go back before the base teardown runs, because the allocator is inherited and not
    // this class's own.
    for (void* b : blocks)
      allocator.deallocate(b);
    TracedTest::TearDown();
  }

  // The reference points into the block itself, so it holds until TearDown and the caller must not
  // free it. The size is handed out only when asked for.
  const Font& compile(const std::string& text, u32* size = nullptr) {
    u32 n = 0;
    void* block = font_resource::compile_descriptor(text.c_str(), u32(text.size()), allocator, n, "fonts/test.font");
    EXPECT_NE(block, nullptr);
    if (size)
      *size = n;
    blocks.push_back(block);
    EXPECT_TRUE(font_resource::valid(block, n));
    return *static_cast<const Font*>(block);
  }

  std::vector<void*> blocks;
};

// Ids ascend, so this is also the expected order after compiling. The gap from 66 to 70 leaves ids
// to miss between two glyphs.
const std::vector<Glyph> ABC = {{65, 10, 20, 16, 20, 2, 6, 18}, {66, 30, 20, 14, 20, 1, 6, 16},
                                {70, 50, 40, 12, 24, 0, 2, 14}};

TEST_F(FontTest, HeaderAndGlyphsAsWrittenWithGlyphsInIdOrder) {
  // Out of order in the source: lookups bisect, so the compiler puts them in order.
  const std::vector<Glyph> shuffled = {ABC[2], ABC[0], ABC[1]};
  u32 size = 0;
  const Font& f = compile(descriptor(shuffled), &size);
  // The header is five floats and a u32 count, 24 bytes; a glyph is a u32 id and seven floats, 32
  // bytes. Three glyphs make 24 + 96 = 120.
  ASSERT_EQ(size, 24u + 3 * 32u);
  EXPECT_EQ(f.size, 32.f);
  EXPECT_EQ(f.line_height, 32.f);
  EXPECT_EQ(f.base, 26.f);
  EXPECT_EQ(f.scale_w, 256.f);
  EXPECT_EQ(f.scale_h, 128.f);
  ASSERT_EQ(f.glyph_count, 3u);
  for (u32 i = 0; i < 3; ++i) {
    const FontGlyph& g = f.glyphs()[i];
    EXPECT_EQ(g.id, ABC[i].id);
    // Compares 28 bytes, x to xadvance, so the values must survive the trip through text exactly.
    EXPECT_EQ(memcmp(&g.x, &ABC[i].x, 7 * sizeof(f32)), 0) << i;
  }
  // Every glyph is found by its id; code points below, between and above them give the first.
  for (const Glyph& g : ABC)
    EXPECT_EQ(f.find_glyph(g.id)->id, g.id);
  // 67 and 69 fall in the gap between 66 and 70, and the last value is the largest id a u32 can
  // hold. Addresses are compared, so the result must be the first record itself and not a copy.
  for (const u32 missing : {0u, 64u, 67u, 69u, 71u, 0xFFFFFFFFu})
    EXPECT_EQ(f.find_glyph(missing), &f.glyphs()[0]) << missing;
}

TEST_F(FontTest, AnEmptyCharsElementIsTheHeaderAlone) {
  u32 size = 0;
  const Font& f = compile(descriptor({}), &size);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(f.glyph_count, 0u);
  EXPECT_EQ(f.find_glyph(65), nullptr);
  // The pen starts away from zero so that a reset as well as an advance would show.
  f32 pen = 3.f;
  GlyphQuad q;
  EXPECT_FALSE(f.glyph_quad(65, pen, 0.f, 16.f, q));
  EXPECT_EQ(pen, 3.f);
}

TEST_F(FontTest, GlyphQuadsScaleWithTheFontSizeAndSitOnTheBaseline) {
  // Base 26, glyph 'A' of height 20 with yoffset 6: at its own size its bottom is the baseline.
  const Font& f = compile(descriptor(ABC));
  // The scale is the drawn size over the font's own size of 32, so 16 gives 0.5.
  struct Case {
    f32 font_size;
    f32 scale;
  } cases[] = {{32.f, 1.f}, {16.f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font_size);
    f32 pen = 100.f;
    GlyphQuad q;
    ASSERT_TRUE(f.glyph_quad('A', pen, 50.f, c.font_size, q));
    // At size 16 the quad runs from 101 to 109 across and from 50 to 60 up, and the pen ends at
    // 109.
    EXPECT_FLOAT_EQ(q.left, 100.f + 2.f * c.scale);
    EXPECT_FLOAT_EQ(q.right - q.left, 16.f * c.scale);
    EXPECT_FLOAT_EQ(q.bottom, 50.f + (26.f - 6.f - 20.f) * c.scale);
    EXPECT_FLOAT_EQ(q.top - q.bottom, 20.f * c.scale);
    EXPECT_FLOAT_EQ(pen, 100.f + 18.f * c.scale);
    // The atlas rectangle does not scale; v grows downward from the glyph's top row.
    EXPECT_FLOAT_EQ(q.u_left, 10.f / 256);
    EXPECT_FLOAT_EQ(q.u_right, 26.f / 256);
    EXPECT_FLOAT_EQ(q.v_top, 20.f / 128);
    EXPECT_FLOAT_EQ(q.v_bottom, 40.f / 128);
  }
  // 'F' (yoffset 2, height 24) hangs 2 below the line at size 32.
  f32 pen = 0.f;
  GlyphQuad q;
  ASSERT_TRUE(f.glyph_quad('F', pen, 50.f, 32.f, q));
  // 50 + (26 - 2 - 24) * 1 = 50, so the bottom lies on the baseline and the top is 24 above it, at
  // 74.
  EXPECT_FLOAT_EQ(q.bottom, 50.f);
  EXPECT_FLOAT_EQ(q.top, 74.f);
}

TEST_F(FontTest, DescriptorsThatCannotMakeAFontAreRefusedNamingTheFileAndElement) {
  const std::string good = descriptor(ABC);
  // Changes the first match only, in a copy of the good text. The searched text must occur in it:
  // otherwise find returns npos and replace throws.
  auto replaced = [&](const char* from, const char* to) {
    std::string s = good;
    s.replace(s.find(from), strlen(from), to);
    return s;
  };
  // Glyph numbers in the messages count from 0, so x 30 and xadvance 16 belong to char 1 and id 70
  // to char 2. 4294967296 is 2^32, one more than a u32 holds. The repeated 65 is first and third
  // in the source, so the two are not neighbours there.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {replaced("<info face=\"Test\" size=\"32\"/>", ""), "Font fonts/test.font: no <info> element"},
      {replaced("<common", "<commons"), "Font fonts/test.font: no <common> element"},
      {[&] {
         // The closing tag is renamed as well, to keep the XML well formed; otherwise the parser
         // would report it before the missing element could be noticed.
         std::string s = replaced("<chars count=\"3\">", "<glyphs>");
         return s.replace(s.find("</chars>"), 8, "</glyphs>");
       }(),
       "Font fonts/test.font: no <chars> element"},
      {replaced(" size=\"32\"", ""), "Font fonts/test.font: <info> has no \"size\" attribute"},
      {replaced(" base=\"26\"", ""), "Font fonts/test.font: <common> has no \"base\" attribute"},
      {replaced(" xadvance=\"16\"", ""), "Font fonts/test.font: <char> 1 has no \"xadvance\" attribute"},
      {replaced("x=\"30\"", "x=\"3O\""), "Font fonts/test.font: \"x\" of <char> 1 is not a number: \"3O\""},
      {replaced("id=\"70\"", "id=\"-70\""), "Font fonts/test.font: \"id\" of <char> 2 is not a number: \"-70\""},
      {replaced("id=\"70\"", "id=\"4294967296\""),
       "Font fonts/test.font: \"id\" of <char> 2 is not a number: \"4294967296\""},
      {replaced("lineHeight=\"32\"", "lineHeight=\"nan\""),
       "Font fonts/test.font: \"lineHeight\" of <common> is not a number: \"nan\""},
      {replaced("size=\"32\"", "size=\"0\""), "Font fonts/test.font: \"size\" of <info> must be above 0, not 0"},
      {replaced("scaleW=\"256\"", "scaleW=\"-256\""),
       "Font fonts/test.font: \"scaleW\" of <common> must be above 0, not -256"},
      {replaced("scaleH=\"128\"", "scaleH=\"0.0\""),
       "Font fonts/test.font: \"scaleH\" of <common> must be above 0, not 0.0"},
      {replaced("id=\"70\"", "id=\"65\""), "Font fonts/test.font: two <chars> elements have the id 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Starts at a value other than 0, so that the check below proves the refusal wrote it.
    u32 size = 7;
    EXPECT_FATAL(font_resource::compile_descriptor(c.text.c_str(), u32(c.text.size()), allocator, size,
                                                   "fonts/test.font"),
                 c.message);
    // Where the reporter returns nothing comes back.
    test::ReturningErrors returning;
    EXPECT_EQ(font_resource::compile_descriptor(c.text.c_str(), u32(c.text.size()), allocator, size, "fonts/test.font"),
              nullptr);
    EXPECT_EQ(size, 0u);
  }
  // Malformed XML is the parser's report, which names the file too.
  const std::string broken = "<font><info size=\"32\"></font>";
  u32 size = 0;
  const std::string message = test::fatal_message(
      [&] { font_resource::compile_descriptor(broken.c_str(), u32(broken.size()), allocator, size, "fonts/x.font"); });
  // Only the file name is looked for, since the rest of the wording is the parser's.
  EXPECT_NE(message.find("fonts/x.font"), std::string::npos) << message;
}

// The bytes of a font: the header's count and the glyph ids given.
std::string font_bytes(u32 count, const std::vector<u32>& ids) {
  // The block is sized by the ids and not by the count, which lets a caller make the two disagree.
  // Glyph fields other than the id stay zero.
  std::string bytes(24 + 32 * ids.size(), '\0');
  const f32 header[5] = {32, 32, 26, 256, 128};
  memcpy(bytes.data(), header, sizeof header);
  // The five floats fill bytes 0 to 19, so the count sits at 20 and the first glyph at 24.
  memcpy(bytes.data() + 20, &count, 4);
  for (u32 i = 0; i < ids.size(); ++i)
    memcpy(bytes.data() + 24 + 32 * i, &ids[i], 4);
  return bytes;
}

TEST_F(FontTest, LoadTakesWholeFontsAndRefusesDamagedOnesNamingThem) {
  const String text("fonts/damaged");
  const IdString64 name(text);
  // Builds a new archive on every call, so the same bytes can be loaded again from their start.
  auto load = [&](const std::string& bytes) {
    InputArchive in(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
    return font_resource::load(nullptr, &name, in, allocator, nullptr);
  };
  // The smallest font, a header alone, and one whose last id is the largest possible.
  for (const std::string& good : {font_bytes(0, {}), font_bytes(3, {1, 65, 0xFFFFFFFFu})}) {
    void* f = load(good);
    ASSERT_NE(f, nullptr);
    // The loaded block must match the file byte for byte: the stored layout is the one used in
    // memory.
    EXPECT_EQ(memcmp(f, good.data(), good.size()), 0);
    // Loaded fonts are not in the fixture's list, so each is given back here.
    font_resource::unload(nullptr, f, allocator, nullptr);
  }
  // 23 bytes is one short of a header, and 40 is a header and half a glyph. 0x08000001 * 32 is
  // 0x100000020, which in 32 bits leaves 32, the size of a single glyph.
  const std::string damaged[] = {
      "",
      font_bytes(0, {}).substr(0, 23),
      font_bytes(2, {65}),                      // a glyph short
      font_bytes(1, {65, 66}),                  // a glyph too many
      font_bytes(0, {65}).substr(0, 40),        // not whole glyphs
      font_bytes(2, {66, 65}),                  // out of order
      font_bytes(2, {65, 65}),                  // repeated
      font_bytes(0x08000001u, {}),              // a count whose bytes wrap around 32 bits
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    EXPECT_FATAL(load(bytes), "Corrupt font resource fonts/damaged");
    test::ReturningErrors returning;
    EXPECT_EQ(load(bytes), nullptr);
  }
}

}  // namespace
}  // namespace tundra
