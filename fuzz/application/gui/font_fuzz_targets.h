#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Compiles one input as a font descriptor in both error modes: it is refused with a known message
// (and nothing comes back where the reporter returns), or compiled into a font that passes the
// load check, whose every glyph is found by its id and whose quads are finite.
int fuzz_font_descriptor(const uint8_t* data, size_t size);

// Loads one input as a compiled font in both error modes: it is refused naming the resource, or
// taken as it is, ids strictly rising, and every lookup stays inside it.
int fuzz_font_load(const uint8_t* data, size_t size);

}  // namespace tundra
