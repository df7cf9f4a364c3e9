/*
 * Feeds one input either to the font descriptor compiler or to the font loader, under both error
 * modes, and puts whatever font comes back through the same lookup and quad checks. A refusal ends
 * that mode's run early, and a null result counts as a refusal only where errors do not throw. The
 * font is allocated from the allocator handed to the callback and goes back to it after the
 * checks.
 */
#include "fuzz/application/gui/font_fuzz_targets.h"

#include <cmath>
#include <cstring>
#include <string>

#include "application/gui/font_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/xml_errors.h"

namespace tundra {

namespace {

using namespace fuzz;

// Inputs larger than this add nothing the small ones do not reach.
constexpr size_t LARGEST_INPUT = 1u << 20;

// Every glyph is found by its id, a code point the font lacks gives the first glyph, and the pen
// moves by finite steps for fonts whose numbers are finite.
void check_font(const Font& font, bool finite) {
  const FontGlyph* glyphs = font.glyphs();
  for (u32 i = 0; i < font.glyph_count; ++i) {
    if (font.find_glyph(glyphs[i].id) != glyphs + i)
      finding("lookup", "a glyph is not found by its id");
    // Strictly rising ids also rule out duplicates: 65 followed by 65 is a finding.
    if (i > 0 && glyphs[i].id <= glyphs[i - 1].id)
      finding("order", "ids do not rise");
  }
  // Both ends of the u32 range and two values between, whether or not the font has them.
  for (const u32 code_point : {0u, 65u, 0xFFFDu, 0xFFFFFFFFu}) {
    const FontGlyph* g = font.find_glyph(code_point);
    // An empty font must give null, so g is read only when there are glyphs.
    if (font.glyph_count == 0 ? g != nullptr : (g->id != code_point && g != glyphs))
      finding("lookup", "a missing code point is not the first glyph");
    f32 pen = 0.f;
    GlyphQuad q;
    const bool drawn = font.glyph_quad(code_point, pen, 0.f, 16.f, q);
    if (drawn != (font.glyph_count > 0))
      finding("quad", "a quad for a font without glyphs, or none for one with");
    if (drawn && finite && !(std::isfinite(q.left) && std::isfinite(q.top) && std::isfinite(q.u_right) &&
                             std::isfinite(q.v_bottom) && std::isfinite(pen)))
      finding("quad", "a compiled font gives a quad that is not finite");
  }
}

}  // namespace

int fuzz_font_descriptor(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  const std::string text(reinterpret_cast<const char*>(data), size);
  in_both_modes({TUNDRA_FUZZ_XML_ERRORS("fuzz.font"), "Font fuzz.font: "}, [&](Allocator& a) {
    // Read inside the callback, because the mode differs between the two runs.
    const i32 mode = error_mode();
    u32 compiled = 0;
    void* font = font_resource::compile_descriptor(text.c_str(), u32(size), a, compiled, "fuzz.font");
    if (!font) {
      // In throwing mode a refusal leaves compile_descriptor as an exception, so reaching this
      // line with null means no error was raised.
      if (mode == ERROR_MODE_THROW)
        finding("refusal", "nothing came back without a fatal error");
      if (compiled != 0)
        finding("refusal", "a size came back with nothing");
      return;
    }
    if (!font_resource::valid(font, compiled))
      finding("compile", "a compiled font fails the load check");
    const Font& f = *static_cast<const Font*>(font);
    // Sizes are above 0 and every number finite: quads of glyphs at sane sizes are finite unless
    // the numbers themselves are near the float limits.
    bool modest = f.size >= 1e-3f && f.scale_w >= 1e-3f && f.scale_h >= 1e-3f && std::fabs(f.base) < 1e6f;
    // One value of 1e6 or more, or a NaN, which fails the comparison, turns the finiteness check
    // off for the whole font. Within the bounds 1e6 / 1e-3 is 1e9, far below the float limit of
    // about 3.4e38.
    for (u32 i = 0; i < f.glyph_count; ++i) {
      const FontGlyph& g = f.glyphs()[i];
      for (const f32 v : {g.x, g.y, g.width, g.height, g.xoffset, g.yoffset, g.xadvance})
        modest = modest && std::fabs(v) < 1e6f;
    }
    check_font(f, modest);
    a.deallocate(font);
  });
  return 0;
}

int fuzz_font_load(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  const String name_text("fuzz/font");
  const IdString64 name(name_text);
  in_both_modes({"Corrupt font resource fuzz/font"}, [&](Allocator& a) {
    const i32 mode = error_mode();
    InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
    void* font = font_resource::load(nullptr, &name, in, a, nullptr);
    if (!font) {
      if (mode == ERROR_MODE_THROW)
        finding("refusal", "nothing came back without a fatal error");
      return;
    }
    // Loading must keep every input byte as it was.
    if (memcmp(font, data, size) != 0)
      finding("load", "the font is not the bytes loaded");
    // Raw input bytes may encode NaN or infinity, so finite quads are not demanded here.
    check_font(*static_cast<const Font*>(font), false);
    font_resource::unload(nullptr, font, a, nullptr);
  });
  return 0;
}

}  // namespace tundra
