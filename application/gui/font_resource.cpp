/*
 * Turns an XML font descriptor into one flat block, a Font header followed by its glyphs sorted by
 * id, and answers glyph lookups from that block. Compiling reads every attribute strictly and
 * gives no block after any reported problem. The load path passes a validity test that holds the
 * bytes to the same rules again, because the lookup's binary search relies on ascending ids and
 * the quad arithmetic divides by the font size and the atlas extents.
 */
#include "application/gui/font_resource.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/collada/xml_document.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/memory/arena_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/checked_load.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {

// ---------------------------------------------------------------------------------------------
// Font

const FontGlyph* Font::find_glyph(u32 code_point) const {
  // Null only for a font without glyphs. A code point the font lacks gets the glyph with the
  // lowest id: with ids 32, 65 and 66, a search for 64 stops at 65, sees that it differs and
  // returns glyph 32.
  if (glyph_count == 0)
    return nullptr;
  const FontGlyph* first = glyphs();
  const FontGlyph* last = first + glyph_count;
  const FontGlyph* it = std::lower_bound(first, last, code_point, [](const FontGlyph& g, u32 c) { return g.id < c; });
  return it != last && it->id == code_point ? it : first;
}

// Writes the quad and moves pen_x on to the next glyph, so a text is laid out by calling this once
// per character with the same pen. When it returns false, both are left untouched.
bool Font::glyph_quad(u32 code_point, f32& pen_x, f32 y, f32 font_size, GlyphQuad& quad) const {
  const FontGlyph* g = find_glyph(code_point);
  if (!g)
    return false;
  const f32 s = font_size / size;
  quad.left = pen_x + g->xoffset * s;
  quad.right = quad.left + g->width * s;
  // The glyph's yoffset counts downwards from the top of the line and the quad's y upwards, hence
  // the subtraction from base. With size 32 and font_size 16, s is 0.5; base 26, yoffset 4 and
  // height 20 put the bottom at y + 1 and the top at y + 11.
  quad.bottom = y + (base - g->yoffset - g->height) * s;
  quad.top = quad.bottom + g->height * s;
  // Texels become fractions of the atlas: x 64 and width 32 in an atlas 256 wide give 0.25 to
  // 0.375. v grows downwards, so v_top is the smaller one.
  quad.u_left = g->x * (1.f / scale_w);
  quad.u_right = quad.u_left + g->width / scale_w;
  quad.v_top = g->y * (1.f / scale_h);
  quad.v_bottom = quad.v_top + g->height / scale_h;
  pen_x += g->xadvance * s;
  return true;
}

namespace font_resource {

const IdString64& type() {
  static const IdString64 name("font");
  return name;
}

namespace {

constexpr u32 DOCUMENT_BLOCK_SIZE = 131072;

// Reads the attributes of one element, reporting the first problem with the element named; once
// a problem is reported every later read fails too.
class ElementReader {
public:
  ElementReader(const char* source, bool& failed) : _source(source), _failed(failed) {}

  // `what` names the element in reports ("<common>", "<char> 3").
  void begin(const XmlNode& element, const char* what) {
    // Only the pointer is kept, so the element must outlive the reads up to the next begin; the
    // name is copied, cut to 47 characters if longer.
    _element = &element;
    snprintf(_what, sizeof _what, "%s", what);
  }

  const char* text(const char* attribute) {
    if (_failed)
      return nullptr;
    if (!_element->has(attribute)) {
      XERROR("Font %s: %s has no \"%s\" attribute", _source, _what, attribute);
      _failed = true;
      return nullptr;
    }
    return _element->attribute(attribute);
  }

  f32 number(const char* attribute) {
    const char* t = text(attribute);
    if (!t)
      return 0.f;
    const char* end = t + strlen(t);
    f32 value = 0.f;
    const std::from_chars_result r = std::from_chars(t, end, value);
    // The whole text must be a number: "12px" and an empty text are refused. from_chars also
    // accepts "inf" and "nan", which the finite test turns away.
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(value))
      return not_a_number(attribute, t);
    return value;
  }

  // A number that divides: it must be above 0.
  f32 extent(const char* attribute) {
    const f32 value = number(attribute);
    // Testing _failed first avoids a second report for a missing or unreadable attribute.
    if (!_failed && !(value > 0.f)) {
      XERROR("Font %s: \"%s\" of %s must be above 0, not %s", _source, attribute, _what, _element->attribute(attribute));
      _failed = true;
    }
    return value;
  }

  u32 id(const char* attribute) {
    const char* t = text(attribute);
    if (!t)
      return 0;
    const char* end = t + strlen(t);
    u32 value = 0;
    const std::from_chars_result r = std::from_chars(t, end, value, 10);
    // Parsing as unsigned refuses "-1", and 4294967296 is out of range.
    if (r.ec != std::errc() || r.ptr != end)
      return u32(not_a_number(attribute, t));
    return value;
  }

  const char* what() const { return _what; }

private:
  f32 not_a_number(const char* attribute, const char* t) {
    XERROR("Font %s: \"%s\" of %s is not a number: \"%s\"", _source, attribute, _what, t);
    _failed = true;
    return 0.f;
  }

  const char* _source;
  // The caller's own flag: a problem found here also ends the caller's glyph loop, and one found
  // earlier silences the reads here.
  bool& _failed;
  const XmlNode* _element = nullptr;
  char _what[48] = {};
};

// The root's child of that name, or null after a report.
const XmlNode* required_child(const XmlNode& root, const char* name, const char* source, bool& failed) {
  if (failed)
    return nullptr;
  const XmlNode& child = root.child(name);
  if (child.exists())
    return &child;
  XERROR("Font %s: no <%s> element", source, name);
  failed = true;
  return nullptr;
}

}  // namespace

// The block comes from the given allocator and belongs to the caller. On failure the result is
// null and out_size stays 0.
void* compile_descriptor(const char* text, u32 length, Allocator& allocator, u32& out_size, const char* source) {
  out_size = 0;
  Allocator* page_memory = page_allocator();
  Allocator& pages = page_memory ? *page_memory : allocator;
  ArenaAllocator arena("doc_arena", pages, DOCUMENT_BLOCK_SIZE, false);
  TempAllocator scratch;
  Vector<FontGlyph> glyphs(scratch);
  Font header = {};
  bool failed = false;
  {
    // The inner scope destroys the document before the arena beneath it is freed; the glyphs live
    // on the scratch allocator and outlast both.
    XmlDocument document(text, length, arena, source);
    failed = !document.ok();
    const XmlNode& root = document.root();
    const XmlNode* info = required_child(root, "info", source, failed);
    const XmlNode* common = required_child(root, "common", source, failed);
    const XmlNode* chars = required_child(root, "chars", source, failed);
    ElementReader read(source, failed);
    if (info) {
      read.begin(*info, "<info>");
      header.size = read.extent("size");
    }
    if (common) {
      read.begin(*common, "<common>");
      header.line_height = read.number("lineHeight");
      header.base = read.number("base");
      header.scale_w = read.extent("scaleW");
      header.scale_h = read.extent("scaleH");
    }
    const u32 count = chars && !failed ? chars->size() : 0;
    glyphs.grow(count);
    for (u32 i = 0; i < count && !failed; ++i) {
      const XmlNode& e = (*chars)(i);
      char what[48];
      snprintf(what, sizeof what, "<%s> %u", e.name().c_str(), i);
      read.begin(e, what);
      FontGlyph g;
      g.id = read.id("id");
      g.x = read.number("x");
      g.y = read.number("y");
      g.width = read.number("width");
      g.height = read.number("height");
      g.xoffset = read.number("xoffset");
      g.yoffset = read.number("yoffset");
      g.xadvance = read.number("xadvance");
      glyphs.push_back(g);
    }
  }
  arena.free_all();
  if (failed)
    return nullptr;
  // Lookups bisect by id: descriptors that list glyphs out of order are put in order, and two
  // glyphs of one id would leave which one a lookup finds to chance.
  std::stable_sort(glyphs.begin(), glyphs.end(), [](const FontGlyph& a, const FontGlyph& b) { return a.id < b.id; });
  // Sorting has put equal ids side by side, so comparing neighbours finds every duplicate.
  for (u32 i = 1; i < glyphs.size(); ++i) {
    if (glyphs[i].id == glyphs[i - 1].id) {
      XERROR("Font %s: two <chars> elements have the id %u", source, glyphs[i].id);
      return nullptr;
    }
  }
  header.glyph_count = glyphs.size();
  const u32 size = Font::HEADER_SIZE + glyphs.size() * u32(sizeof(FontGlyph));
  u8* block = static_cast<u8*>(allocator.allocate(size, 4));
  memcpy(block, &header, Font::HEADER_SIZE);
  if (!glyphs.empty())
    memcpy(block + Font::HEADER_SIZE, glyphs.data(), glyphs.size() * sizeof(FontGlyph));
  out_size = size;
  return block;
}

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* text = params.read(&size);
  out.data = compile_descriptor(text, size, params.allocator(), out.size, params.source_path().c_str());
}

bool valid(const void* bytes, u64 size) {
  if (size < Font::HEADER_SIZE)
    return false;
  Font header;
  memcpy(&header, bytes, sizeof header);
  // Dividing the size, rather than multiplying the stored count, keeps a huge count from
  // overflowing; the remainder test refuses trailing bytes that make no whole glyph.
  if ((size - Font::HEADER_SIZE) / sizeof(FontGlyph) != header.glyph_count ||
      (size - Font::HEADER_SIZE) % sizeof(FontGlyph) != 0)
    return false;
  // Glyphs are scaled by the size and placed in the atlas by its width and height, which divide:
  // what the compile takes only (finite numbers, those three above 0) is drawn.
  const auto extent = [](f32 v) { return std::isfinite(v) && v > 0.f; };
  if (!extent(header.size) || !extent(header.scale_w) || !extent(header.scale_h) ||
      !std::isfinite(header.line_height) || !std::isfinite(header.base))
    return false;
  const u8* at = static_cast<const u8*>(bytes) + Font::HEADER_SIZE;
  u32 previous = 0;
  for (u32 i = 0; i < header.glyph_count; ++i) {
    FontGlyph g;
    memcpy(&g, at + i * sizeof(FontGlyph), sizeof g);
    // Ids must strictly ascend, which rules out duplicates too. The first glyph is exempt, so id 0
    // is allowed there.
    if (i > 0 && g.id <= previous)
      return false;
    for (const f32 v : {g.x, g.y, g.width, g.height, g.xoffset, g.yoffset, g.xadvance})
      if (!std::isfinite(v))
        return false;
    previous = g.id;
  }
  return true;
}

void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  return load_checked(name, archive, allocator, "font", Font::HEADER_SIZE, valid);
}

// Header and glyphs share one allocation, so a single deallocate releases the font.
void unload(void*, void* resource, Allocator& allocator, void*) { allocator.deallocate(resource); }

}  // namespace font_resource
}  // namespace tundra
