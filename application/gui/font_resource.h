#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class Allocator;
class DataCompileParams;
class InputArchive;
struct CompileOutput;

// One glyph of a bitmap font: its rectangle in the atlas (atlas pixels), where that rectangle
// lies from the pen position and the line top, and how far the pen moves after it.
struct FontGlyph {
  u32 id;  // the code point
  f32 x, y, width, height;
  f32 xoffset, yoffset;
  f32 xadvance;
};
static_assert(sizeof(FontGlyph) == 32);

// Where one glyph lands on the gui plane and which part of the atlas it shows. v grows downward
// in the atlas: v_top is the glyph's top row.
struct GlyphQuad {
  f32 left, bottom, right, top;
  f32 u_left, u_right, v_top, v_bottom;
};

// A loaded "font" resource, read in place: a 24-byte header and the glyphs in ascending id order
// right after it. The loaded bytes are the font.
class Font {
public:
  static constexpr u32 HEADER_SIZE = 24;

  f32 size;         // the size the atlas was drawn at
  f32 line_height;
  f32 base;         // from the top of a line to its baseline
  f32 scale_w;      // atlas width and height, in pixels
  f32 scale_h;
  u32 glyph_count;

  const FontGlyph* glyphs() const { return reinterpret_cast<const FontGlyph*>(this + 1); }

  // The glyph of the code point by bisection; a code point the font lacks gives the first glyph.
  // Null only for a font without glyphs.
  const FontGlyph* find_glyph(u32 code_point) const;

  // The quad of the code point's glyph drawn at `font_size` with the pen at (pen_x, y), y being
  // the baseline; moves the pen right by the glyph's advance. False, with nothing changed, for a
  // font without glyphs.
  bool glyph_quad(u32 code_point, f32& pen_x, f32 y, f32 font_size, GlyphQuad& quad) const;
};
static_assert(sizeof(Font) == Font::HEADER_SIZE);

// The "font" resource: bitmap fonts compiled from XML descriptors whose root holds "info" (the
// "size"), "common" ("lineHeight", "base", "scaleW", "scaleH") and "chars", one child element per
// glyph ("id", "x", "y", "width", "height", "xoffset", "yoffset", "xadvance").
namespace font_resource {

constexpr u32 VERSION = 2;

// The resource type of fonts ("font"), named once: each text a gui writes looks its font up.
const IdString64& type();

// Compiles descriptor text (`length` bytes followed by a NUL) into a block of the allocator
// (alignment 4) holding the font with its glyphs sorted by id. Refused, each a fatal error naming
// `source` and the element: a missing element or attribute, a number that does not parse, a size
// or atlas extent that is not above 0, two glyphs of one id, malformed XML. Where the reporter
// returns, the result is null and the size 0.
void* compile_descriptor(const char* text, u32 length, Allocator& allocator, u32& out_size, const char* source);

// The data compiler's callback for "font" sources.
void compile(DataCompileParams& params, CompileOutput& out);

// Whether `size` bytes are a whole font: the header and exactly its glyphs, ids strictly rising.
bool valid(const void* bytes, u64 size);

// The runtime type's load: the bytes once they pass `valid`, else the fatal error "Corrupt font
// resource %s" naming the resource, and null.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace font_resource
}  // namespace tundra
