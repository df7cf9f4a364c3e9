#pragma once

#include "foundation/math/math_types.h"

namespace tundra {

class LuaEnvironment;

// A Color value (alpha, red, green, blue) as 0xAARRGGBB: each component truncated toward zero,
// its low 8 bits taken. The components must be finite.
u32 pack_script_color(const Quaternion& color);

// The "Gui" module and the globals Vector2 and Color of the main environment.
//
// Gui.rect, bitmap and text make a primitive and return its id, the gui's next one; update_rect,
// update_bitmap and update_text replace the primitive of an id the gui handed out; destroy_rect,
// destroy_bitmap and destroy_text remove it. Every primitive is placed by a position (a Vector3
// temporary: x, y, and z as the layer), then an optional size (a Vector3: x and y, 100 x 100
// when left out) and an optional colour (a Color: 0xAARRGGBB, each component truncated to its
// low 8 bits, opaque white when left out); the size may be left out while a colour is given, and
// arguments after them are ignored.
//
// Vector2(x, y [, z]) is the Vector3 (x, y, 0), or (x, y, z) with a third argument;
// Color([alpha,] red, green, blue) is a quaternion temporary (alpha, red, green, blue), alpha
// 255 unless four arguments are given.
//
// Script input never reaches the gui unchecked: a value that is not a live gui, placements,
// colours and font sizes that are not finite, a layer outside the 32-bit range, an id the gui
// never handed out, a material the gui lacks and a font that is not loaded raise Lua errors
// naming the function and the argument.
void load_gui_interface(LuaEnvironment& env);

}  // namespace tundra
