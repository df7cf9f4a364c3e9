#pragma once

#include "application/particle/channel_view.h"
#include "application/particle/particle_tools.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class DataCompileParams;
class InputArchive;
struct CompileOutput;

// The compiled "particles" resource: a flat little-endian block read in place. An 8-byte effect
// header (f32 life time, u32 cloud count) and the cloud records back to back, each a 124-byte
// CloudRecord followed by its initializer, simulator and visualizer records.
struct CloudRecord {
  static constexpr u32 HEADER_SIZE = 124;

  u32 capacity;
  CloudChannels channels;  // count, stride, a size byte per channel (0 beyond the count)
  f32 transform[16];       // row-major, rows x, y, z axes and translation
  u32 initializer_count;
  u32 initializer_offset;  // offsets from the start of the cloud record
  u32 simulator_count;     // emitters included
  u32 simulator_offset;
  u32 simulator_state_size;
  u32 visualizer_count;
  u32 visualizer_offset;
  u32 size;  // where the next cloud begins
};
static_assert(sizeof(CloudRecord) == CloudRecord::HEADER_SIZE && offsetof(CloudRecord, transform) == 28 &&
              offsetof(CloudRecord, initializer_count) == 92);

namespace key_table {
struct Table;
}

namespace particles_resource {

// 18: the keys of an effect are checked against the table (a negative life time is refused).
// 19: so are its clouds' and their emitters' (a negative rate is refused).
// 20: so are the members of each initializer, simulator, billboard and vertex writer, by the table
// of its type, and the points of curves and bursts.
constexpr u32 VERSION = 20;

// The keys of an effect: its top level, its clouds and their emitters.
const key_table::Table& keys();
constexpr u32 EFFECT_HEADER_SIZE = 8;
constexpr u32 MAX_CAPACITY = 1000000;
// A cloud instance's particles and simulator state together stay below this many bytes.
constexpr u64 MAX_CLOUD_BYTES = u64(1) << 31;

// Compiles effect text (simplified JSON) into a block of the allocator (alignment 4) and reports
// its size; the caller owns the block. `source` names the text in the messages of refusals (the
// file, for the data compiler). Malformed input is fatal; where the reporter returns, the result
// is null and the size 0 once any error of the compile was reported.
void* compile_effect(const char* text, u32 length, Allocator& allocator, u32& out_size, const char* source);

// The data compiler's callback for "particles" sources.
void compile(DataCompileParams& params, CompileOutput& out);

// Whether a block of `size` bytes is an effect as the compiler writes them: every count, offset,
// kind, channel field and vertex element within the block and within the compiler's rules. The
// particle systems read an effect in place and trust what passed.
bool check(const void* block, u64 size);

// The runtime type's callbacks. load reads and checks the bytes; a damaged resource is the fatal
// error "Corrupt particles resource %s" (null where the reporter returns). unload has every
// particle world destroy the systems that run the effect, and frees the bytes only once the
// render thread is past them: once every world told has dropped them and the next fence the
// program makes has been waited for (fence_created, then fence_passed), or at free_unloaded.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);
// A copy of a compiled effect laid out as load makes the resource, for putting online directly
// (ResourceManager::set); unload frees it as it frees a loaded one.
void* make_resource(const void* effect, u32 size);
// The program made a fence: what was unloaded before it is freed once it has been waited for.
void fence_created();
// The last fence made has been waited for.
void fence_passed();
// Frees every unloaded effect now; the render thread must not run any particle system.
void free_unloaded();

}  // namespace particles_resource

namespace cloud {

// Appends the record of one cloud object (cloud index c.cloud of the effect).
void compile(const DynamicConfigValue& cloud, Vector<u8>& out, KindCompileContext& c);

}  // namespace cloud
}  // namespace tundra
