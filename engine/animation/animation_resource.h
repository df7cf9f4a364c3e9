#pragma once

#include "foundation/utility/types.h"

namespace tundra {
namespace key_table {
struct Table;
}

class Allocator;
class DataCompileParams;
struct IdString64;
class InputArchive;
struct CompileOutput;

// "animation": the interleaved key stream of a scene document's fitted channels, in the track
// order of a bones source. Its source names the tolerances per track ("tolerance": track name, or
// "" for the default, to [position, rotation, pack positions, pack rotations]) and the bones
// source ("bones"); the document is the source's sibling ".dae". The compiler also writes the
// animation's length into the sibling "animation_editor_info" for the editing tools.
namespace animation_resource {

constexpr u32 VERSION = 12;

void compile(DataCompileParams& params, CompileOutput& out);
// The keys of an animation source, which the compiler checks it against.
const key_table::Table& keys();

// Why a stream is damaged, or null: the header, the sync item's type and size for the track
// count, every item within the bytes, key tracks below the track count and 1,024, each channel's
// key times finite and never going back, marker times finite, and an end item as the last bytes.
const char* check_stream(const void* bytes, u32 size);

// The stream bytes, checked; a damaged stream is reported naming the resource and the load keeps
// the empty stream (no tracks) in its place.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace animation_resource

// "bones": the names of a skeleton's bones in track order: u32 count, then each name as a u32
// byte length and its bytes. Loaded as a Vector of String.
namespace bones_resource {

constexpr u32 VERSION = 5;

void compile(DataCompileParams& params, CompileOutput& out);
// The keys of a bones source, which its compiler and the animation compiler that reads it check
// it against.
const key_table::Table& keys();
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace bones_resource

// "camera_animation": the sampled channels of the source's sibling ".dae", stored as
// AnimationCurves and loaded as one.
namespace camera_animation_resource {

constexpr u32 VERSION = 8;

void compile(DataCompileParams& params, CompileOutput& out);
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace camera_animation_resource

}  // namespace tundra
