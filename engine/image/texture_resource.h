#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {
namespace key_table {
struct Table;
}

class Allocator;
class DataCompileParams;
class InputArchive;
struct CompileOutput;

// The "texture" resource: a DDS file. Its source is a small simplified-JSON file naming one DDS
// image of the source tree and, per platform, the format to compress it to and how to build its
// mip chain. Float images are copied through unchanged; 32-bit BGRA images are compressed by
// NVIDIA Texture Tools, which writes the DDS file.
namespace texture_resource {

// The compiler of "texture" sources. Fatal errors: an input list that is not exactly one image, a
// missing input file, an input read_dds refuses, a block-compressed input (only uncompressed
// images can be compressed again), an unknown or missing "format", a block-compressed "format"
// for an image whose width or height is not a multiple of 4, the compressor's failure.
void compile(DataCompileParams& params, CompileOutput& out);
// The keys of a texture source, which the compiler checks it against.
const key_table::Table& keys();

// The runtime type's callbacks (registered without user data). Both need the render resource
// context of their request (fatal without one). load reads the DDS data into a TextureImage made
// on allocator, its pixels on the context's allocator, where they live until the device has
// executed the context; then the image keeps its description and handle only. Loader thread.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
// Releases the device texture on the context and gives the image back to allocator. Main thread.
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace texture_resource
}  // namespace tundra
