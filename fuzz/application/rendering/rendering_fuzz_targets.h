#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// A shader library compiled as a compile run does, in both error modes. The input is the source
// descriptor fuzz/x.shaders, then, each after a NUL byte, the library sources fuzz/lib.shader_source
// and fuzz/common.shader_source (a part that is absent is no file). The compile either stops at a
// fatal error or makes a library that loads.
int fuzz_shader_library_source(const uint8_t* data, size_t size);
// A render configuration's text. Its "layer_configs" is parsed into layer configurations in both
// error modes: they are taken whole, in name-id order with their keys by position, or refused
// with a known message. Then the configuration is checked whole as a compile and a reload check
// it: one the check accepts is applied without a fatal error (its render settings and caps,
// texture channels, global resources, layer configurations, the form of its shader libraries and
// resource generators, and its viewport templates), as the set-up would.
int fuzz_render_config(const uint8_t* data, size_t size);

}  // namespace tundra
