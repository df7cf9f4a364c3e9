#pragma once

#include <cstring>

#include "application/gui/font_resource.h"
#include "foundation/resource/resource_manager.h"

namespace tundra::test {

// Puts the font "fonts/test" online (the manager has the "font" type): size 32, base 26, atlas
// 256 x 128, glyphs 'A' and 'B'. Unload it into the same allocator.
inline void set_test_font(ResourceManager& resources, Allocator& allocator) {
  const char* glyphs = R"(<font><info size="32"/><common lineHeight="32" base="26" scaleW="256" scaleH="128"/><chars>
      <char id="65" x="10" y="20" width="16" height="20" xoffset="2" yoffset="6" xadvance="18"/>
      <char id="66" x="30" y="20" width="14" height="20" xoffset="1" yoffset="6" xadvance="16"/></chars></font>)";
  u32 size = 0;
  resources.set("font", "fonts/test", allocator,
                font_resource::compile_descriptor(glyphs, u32(strlen(glyphs)), allocator, size, "fonts/test"));
}

}  // namespace tundra::test
