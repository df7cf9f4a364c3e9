/*
 * Compiles the text of a particle effect into one flat block, checks that such a block is well
 * formed before it is read in place, and manages its memory at run time. Compilation works in
 * scratch memory: the keys are checked against the tables here, then a header and one record per
 * cloud are appended. Loading applies the same layout rules to the bytes again, so cloud::compile
 * and check_cloud must change together. An unloaded effect moves from a pending list to a sealed
 * list and is then freed; the lists have no lock, so the calls that touch them must not overlap.
 */
#include "application/particle/particles_resource.h"

#include <cfloat>
#include <cmath>
#include <atomic>
#include <cstring>
#include <new>

#include "application/particle/billboard_visualizer.h"
#include "application/particle/initializers.h"
#include "application/particle/simulators.h"
#include "application/particle/particle_system.h"
#include "application/particle/particle_world.h"
#include "application/particle/vertex_writers.h"
#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {

namespace {

// Written as a word in front of each billboard record; check_cloud refuses a visualizer that
// starts with another value.
constexpr u32 BILLBOARD = 0;

// The channel count of a cloud record is capped: its size table has 16 entries.
void add_channels(const DynamicConfigValue& cloud, const char* key, u32 size, CloudRecord& r,
                  ChannelRegistry& channels, KindCompileContext& c) {
  // Called twice with the same record and registry, so the channel count, the stride and the test
  // for a repeated name carry on across both lists.
  const DynamicConfigValue& names = c.member(cloud, key);
  const u32 n = c.array_size(names);
  for (u32 i = 0; i < n; ++i) {
    const String& name = c.at(names, i).to_string();
    // Tested before the write below, because the count is the index into sizes: a 17th channel
    // would land outside the table.
    if (!KIND_CHECK(c, r.channels.count < CloudChannels::MAX_CHANNELS, names,
                    "an array that keeps the cloud within its 16 channels"))
      return;
    if (channels.has(name)) {
      c.refuse("two channels are named \"%s\"", name.c_str());
      return;
    }
    // A channel's offset is the sum of the sizes before it, so it must be registered before the
    // stride grows.
    channels.add(name, r.channels.stride, size);
    r.channels.sizes[r.channels.count++] = u8(size);
    r.channels.stride += size;
  }
}

// Fills a row-major matrix that turns by the fourth number about y, then by the fifth about z, and
// then moves by the first three. With angles 0 and a quarter turn the x axis becomes (0, 1, 0) and
// the y axis (-1, 0, 0). Without an "offset" array the cloud gets the identity.
void compile_transform(const DynamicConfigValue& cloud, f32* m, KindCompileContext& c) {
  const DynamicConfigValue& offset = c.member(cloud, "offset");
  if (!offset.is_array()) {
    const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(m, identity, sizeof identity);
    return;
  }
  f32 e[5];
  for (u32 i = 0; i < 5; ++i)
    e[i] = c.at(offset, i).to_float();
  const f32 ca = std::cos(e[3]), sa = std::sin(e[3]), cb = std::cos(e[4]), sb = std::sin(e[4]);
  const f32 rows[16] = {ca * cb, ca * sb, -sa, 0, -sb, cb, 0, 0, sa * cb, sa * sb, ca, 0, e[0], e[1], e[2], 1};
  memcpy(m, rows, sizeof rows);
}

// Reads the capacity as a whole number: 10.7 becomes 10. A refused value yields 0, so that the
// rest of the cloud can still be compiled and report its own errors.
u32 capacity(const DynamicConfigValue& cloud, KindCompileContext& c) {
  const DynamicConfigValue& value = c.member(cloud, "capacity");
  const f64 n = value.is_integer() ? f64(value.to_integer()) : std::trunc(f64(value.to_float()));
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(n >= 0 && n <= particles_resource::MAX_CAPACITY)) {
    c.refuse("\"capacity\" %.9g is outside 0 to %u", n, particles_resource::MAX_CAPACITY);
    return 0;
  }
  return u32(n);
}


}  // namespace

namespace cloud {

// Appends the record first and its lists after it, then copies the finished record over the first
// one, since counts, offsets and sizes are known only at the end. The channels have to be
// registered before any list is compiled, because the kinds look up their channel offsets by name.
void compile(const DynamicConfigValue& cloud, Vector<u8>& out, KindCompileContext& c) {
  c.kind = "";
  CloudRecord r{};
  r.capacity = capacity(cloud, c);
  ChannelRegistry channels(*c.allocator);
  // Vectors go in before floats: check_cloud refuses a vector channel that follows a float
  // channel.
  add_channels(cloud, "vector3_channels", VECTOR3_CHANNEL, r, channels, c);
  add_channels(cloud, "float_channels", FLOAT_CHANNEL, r, channels, c);
  channels.sort();
  c.channels = &channels;
  compile_transform(cloud, r.transform, c);

  // Kept as an offset and not as a pointer, because the vector may move its bytes as it grows.
  const u32 at = out.size();
  particle_tools::append_value(out, r);

  const DynamicConfigValue& initializer_list = c.member(cloud, "initializers");
  r.initializer_count = c.array_size(initializer_list);
  // Offsets count from the start of this cloud's record, so a record does not depend on where it
  // lies in the effect. This first one always equals the size of CloudRecord.
  r.initializer_offset = out.size() - at;
  for (u32 i = 0; i < r.initializer_count; ++i)
    initializers::compile(c.at(initializer_list, i), out, c);

  const DynamicConfigValue& simulator_list = c.member(cloud, "simulators");
  r.simulator_count = c.array_size(simulator_list);
  r.simulator_offset = out.size() - at;
  // Summed in 64 bits, so that many large simulator states cannot wrap round before the limit is
  // tested.
  u64 state = 0;
  for (u32 i = 0; i < r.simulator_count; ++i)
    state += simulators::compile(c.at(simulator_list, i), out, c);
  // The one emitter object can add two simulators, one for its rate and one for its bursts, after
  // those listed. Two listed simulators plus an emitter with both give a count of 4. A missing or
  // zero rate adds no rate emitter.
  const DynamicConfigValue& emitter = c.member(cloud, "emitter");
  if (c.member(emitter, "rate").to_float(0.0f) > 0.0f) {
    state += simulators::compile(emitter, out, c, simulators::RATE_EMITTER);
    ++r.simulator_count;
  }
  if (c.array_size(c.member(emitter, "bursts")) > 0) {
    state += simulators::compile(emitter, out, c, simulators::BURST_EMITTER);
    ++r.simulator_count;
  }
  // A cloud instance holds capacity particles and the state: its size must stay within 32 bits.
  c.kind = "";
  const u64 particles = u64(r.channels.stride) * r.capacity;
  if (particles + state > particles_resource::MAX_CLOUD_BYTES) {
    c.refuse("%u particles of %u bytes and %llu bytes of simulator state exceed %llu bytes", r.capacity,
             r.channels.stride, static_cast<unsigned long long>(state),
             static_cast<unsigned long long>(particles_resource::MAX_CLOUD_BYTES));
    // The compile has already been refused; zero merely keeps the conversion to 32 bits below in
    // range.
    state = 0;
  }
  // check_cloud adds up the state of every simulator record again and requires this exact sum.
  r.simulator_state_size = u32(state);

  const DynamicConfigValue& visualizer_list = c.member(cloud, "visualizers");
  r.visualizer_count = c.array_size(visualizer_list);
  r.visualizer_offset = out.size() - at;
  for (u32 i = 0; i < r.visualizer_count; ++i) {
    const DynamicConfigValue& visualizer = c.at(visualizer_list, i);
    const String& type = c.member(visualizer, "type").to_string();
    if (type != String("billboard")) {
      c.error("Unknown visualizer %s", type.c_str());
      break;
    }
    // The kind word stands outside the billboard record, whose own offsets start after it. That is
    // why check_cloud steps by 4 plus the record's end.
    particle_tools::append_value(out, BILLBOARD);
    BillboardVisualizer::compile(visualizer, out, c);
  }
  // Covers the record and all its lists, which makes it the distance to the next cloud.
  r.size = out.size() - at;
  memcpy(out.data() + at, &r, sizeof r);
  // The registry is a local of this function, so the context must not keep its address.
  c.channels = nullptr;
}

}  // namespace cloud

namespace particles_resource {

namespace {

using key_table::Key;
using key_table::Kind;

constexpr Key EMITTER_KEYS[] = {
    {.key = "rate", .kind = Kind::NUMBER, .max = key_table::UNBOUNDED, .default_words = "0",
     .meaning = "particles per second"},
    {.key = "scale", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve that scales the rate"},
    {.key = "bursts", .kind = Kind::ARRAY, .default_words = "none", .meaning = "[time count] pairs"},
};
constexpr key_table::Table EMITTER = key_table::table("particle emitter", EMITTER_KEYS);

// A billboard's vertex element.
constexpr Key ELEMENT_KEYS[] = {
    {.key = "component", .kind = Kind::STRING, .names = "position texcoord color", .default_words = "required",
     .meaning = "what the shader reads it as"},
    {.key = "type", .kind = Kind::STRING, .names = "float1 float2 float3 ubyte4", .default_words = "required",
     .meaning = "its format"},
    {.key = "name", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the name the vertex writers give as \"dest\""},
    {.key = "set", .kind = Kind::INTEGER, .max = 2147483647.0, .default_words = "0",
     .meaning = "the semantic index the shader reads it by"},
};
constexpr key_table::Table ELEMENT = key_table::table("billboard vertex element", ELEMENT_KEYS);

// Initialised as the program starts: the kinds' tables are reached through their modules.
const Key BILLBOARD_KEYS[] = {
    key_table::type_key("billboard"),
    {.key = "material", .kind = Kind::STRING, .default_words = "required",
     .meaning = "a material of the \"material\" resource of the effect's name"},
    {.key = "sort", .kind = Kind::BOOL, .default_words = "false", .meaning = "drawn back to front"},
    {.key = "channels", .kind = Kind::OBJECTS, .members = &ELEMENT, .default_words = "none",
     .meaning = "the vertex, at most 10 elements"},
    {.key = "vertex_writers", .kind = Kind::OBJECTS, .members = &vertex_writers::keys(), .default_words = "none",
     .meaning = "what fills the vertex elements"},
};
// The place of an entry is its kind number, which the assertion below enforces.
constexpr key_table::Table VISUALIZER_TYPES[] = {
    key_table::variant(BILLBOARD, "billboard visualizer", "billboard", BILLBOARD_KEYS)};
static_assert(key_table::in_kind_order(VISUALIZER_TYPES));
constexpr key_table::Table VISUALIZER = key_table::typed("particle visualizer", VISUALIZER_TYPES);

// The members of an initializer, a simulator, a visualizer and a vertex writer depend on the type
// each names: a table of each type.
const Key CLOUD_KEYS[] = {
    // A capacity with a fraction is cut to its whole part, as it always was.
    {.key = "capacity", .kind = Kind::NUMBER, .max = MAX_CAPACITY, .default_words = "required",
     .meaning = "the most particles alive at once"},
    {.key = "vector3_channels", .kind = Kind::STRINGS, .default_words = "none",
     .meaning = "names of per-particle vectors"},
    {.key = "float_channels", .kind = Kind::STRINGS, .default_words = "none",
     .meaning = "names of per-particle numbers"},
    {.key = "offset", .kind = Kind::NUMBERS, .min = -key_table::UNBOUNDED, .max = key_table::UNBOUNDED, .count = 5,
     .default_words = "none", .meaning = "[x y z a b]: position and two rotation angles"},
    {.key = "initializers", .kind = Kind::OBJECTS, .members = &initializers::keys(), .default_words = "none",
     .meaning = "how a new particle starts"},
    {.key = "simulators", .kind = Kind::OBJECTS, .members = &simulators::keys(), .default_words = "none",
     .meaning = "what happens to particles every update"},
    {.key = "emitter", .kind = Kind::OBJECT, .members = &EMITTER, .default_words = "none",
     .meaning = "a rate and bursts"},
    {.key = "visualizers", .kind = Kind::OBJECTS, .members = &VISUALIZER, .default_words = "none",
     .meaning = "billboards"},
};
constexpr key_table::Table CLOUD = key_table::table("particle cloud", CLOUD_KEYS);

constexpr Key ROOT_KEYS[] = {
    {.key = "life_time", .kind = Kind::NUMBER, .max = key_table::UNBOUNDED, .default_words = "forever",
     .meaning = "seconds the effect lives"},
    {.key = "clouds", .kind = Kind::OBJECTS, .members = &CLOUD, .default_words = "none",
     .meaning = "the effect's clouds"},
};
constexpr key_table::Table ROOT = key_table::table("particle effect", ROOT_KEYS);

}  // namespace

const key_table::Table& keys() { return ROOT; }

// Builds everything in scratch memory and copies only a finished block to the caller's allocator,
// so a refused effect leaves nothing there to free.
void* compile_effect(const char* text, u32 length, Allocator& allocator, u32& out_size, const char* source) {
  out_size = 0;
  TempAllocator scratch;
  DynamicConfigValue root(scratch);
  const SourceName named(source ? source : "", root);
  parse_simplified_json(text, text + length, root);
  key_table::check(root, ROOT, source ? source : "", "Compiler");
  KindCompileContext c(scratch, source, 0);

  const DynamicConfigValue& life_time = c.member(root, "life_time");
  // An effect without a life time gets FLT_MAX, the largest value that check accepts.
  const f32 life = life_time.to_float(FLT_MAX);
  const DynamicConfigValue& clouds = c.member(root, "clouds");
  // Set before any cloud is compiled, because a spawning simulator may name a cloud that comes
  // later in the list, and target_cloud tests the name against this count.
  c.cloud_count = c.array_size(clouds);

  Vector<u8> out(scratch);
  particle_tools::append_value(out, life);
  particle_tools::append_value(out, c.cloud_count);
  for (u32 i = 0; i < c.cloud_count; ++i) {
    // The emitters store this index in their records as the cloud they spawn into.
    c.cloud = i;
    cloud::compile(c.at(clouds, i), out, c);
  }
  // Looked at only after the last cloud, so one compile can report the errors of several clouds.
  if (c.failed())
    return nullptr;
  void* block = allocator.allocate(out.size(), 4);
  memcpy(block, out.data(), out.size());
  out_size = out.size();
  return block;
}

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* text = params.read(&size);
  out.data = compile_effect(text, size, params.allocator(), out.size, params.source_path().c_str());
}

namespace {

constexpr u32 ELEMENT_SIZES[5] = {4, 8, 12, 0, 4};  // by vertex element format; 3 is none
constexpr u32 SEMANTIC_POSITION = 0, SEMANTIC_TEXCOORD = 4, SEMANTIC_COLOR = 5;

// A list of kind records [begin, end) of a cloud: each kind known and whole, each record passing
// its kind's check; `state` adds up the simulators' state.
template <class RecordSize, class Check>
bool check_list(const u8* begin, const u8* end, u32 count, RecordSize&& record_size, Check&& check_record,
                const u8** list_end) {
  // The cursor never passes the end: each step is tested against the bytes left, so a count that
  // is too large fails when they run out.
  const u8* cursor = begin;
  for (u32 i = 0; i < count; ++i) {
    if (end - cursor < 4)
      return false;
    u32 kind;
    memcpy(&kind, cursor, 4);
    const u32 size = record_size(kind);
    // The order matters: the record's own check reads the whole record, so its size has to be
    // known and to fit first. A size of 0 stands for an unknown kind.
    if (size == 0 || u64(end - cursor) < size || !check_record(cursor))
      return false;
    cursor += size;
  }
  *list_end = cursor;
  return true;
}

// Checks one billboard, starting after its kind word, and leaves the offset and size of each
// vertex element in the context that goes on to the vertex writers' check.
bool check_billboard(const u8* record, const u8* end, RecordCheck& c) {
  if (u64(end - record) < sizeof(BillboardRecord))
    return false;
  BillboardRecord b;
  memcpy(&b, record, sizeof b);
  if (b.element_count > BillboardRecord::MAX_ELEMENTS || b.writer_offset != sizeof(BillboardRecord) ||
      b.end < sizeof(BillboardRecord) || u64(end - record) < b.end)
    return false;
  // The stride is added up again and compared with the stored one. Formats 2, 1 and 4 take 12, 8
  // and 4 bytes, so they lie at 0, 12 and 20 and need a stride of 24.
  u32 stride = 0;
  c.element_count = b.element_count;
  for (u32 i = 0; i < b.element_count; ++i) {
    const VertexElement& e = b.elements[i];
    if (e.format >= 5 || ELEMENT_SIZES[e.format] == 0 ||
        (e.semantic != SEMANTIC_POSITION && e.semantic != SEMANTIC_TEXCOORD && e.semantic != SEMANTIC_COLOR))
      return false;
    c.element_offsets[i] = stride;
    c.element_sizes[i] = ELEMENT_SIZES[e.format];
    stride += ELEMENT_SIZES[e.format];
  }
  if (b.stride != stride)
    return false;
  // A sorting billboard reads three floats at its first position element.
  if (b.sort) {
    u32 i = 0;
    while (i < b.element_count && b.elements[i].semantic != SEMANTIC_POSITION)
      ++i;
    if (i == b.element_count || c.element_sizes[i] < 12)
      return false;
  }
  const u8* writers_end = nullptr;
  if (!check_list(record + b.writer_offset, record + b.end, b.writer_count, vertex_writers::record_size,
                  [&](const u8* r) { return vertex_writers::check(r, c); }, &writers_end))
    return false;
  // The writers must fill the record exactly up to its end, with no bytes left over.
  return writers_end == record + b.end;
}

// Checks one cloud from the outside in: first its size, then the channel table, then the three
// lists, each of which must end exactly where the next begins.
bool check_cloud(const u8* cloud, u64 available, u32 cloud_count) {
  if (available < sizeof(CloudRecord))
    return false;
  CloudRecord r;
  memcpy(&r, cloud, sizeof r);
  if (r.size < sizeof(CloudRecord) || r.size > available || r.capacity > MAX_CAPACITY ||
      r.channels.count > CloudChannels::MAX_CHANNELS)
    return false;
  u32 stride = 0;
  for (u32 k = 0; k < CloudChannels::MAX_CHANNELS; ++k) {
    const u32 size = r.channels.sizes[k];
    // Below the count an entry must be one of the two channel sizes; from the count on it must be
    // 0.
    if (k < r.channels.count ? size != VECTOR3_CHANNEL && size != FLOAT_CHANNEL : size != 0)
      return false;
    // Vector3 channels come first: the debug crosses take channel 0 for a position.
    if (k > 0 && k < r.channels.count && size == VECTOR3_CHANNEL && r.channels.sizes[k - 1] == FLOAT_CHANNEL)
      return false;
    stride += size;
  }
  if (r.channels.stride != stride)
    return false;
  RecordCheck c;
  c.channels = &r.channels;
  c.cloud_count = cloud_count;
  const u8* end = cloud + r.size;
  // The lists follow the record and each other, as the compiler writes them.
  if (r.initializer_offset != sizeof(CloudRecord))
    return false;
  const u8* initializers_end = nullptr;
  if (!check_list(cloud + r.initializer_offset, end, r.initializer_count, initializers::record_size,
                  [&](const u8* record) { return initializers::check(record, c); }, &initializers_end) ||
      initializers_end != cloud + r.simulator_offset)
    return false;
  u64 state = 0;
  const u8* simulators_end = nullptr;
  if (!check_list(cloud + r.simulator_offset, end, r.simulator_count, simulators::record_size,
                  [&](const u8* record) {
                    // The check comes first because state_size squares the grid's cell count,
                    // which is known to be in range only after it has passed.
                    if (!simulators::check(record, c))
                      return false;
                    state += simulators::state_size(record);
                    return true;
                  },
                  &simulators_end) ||
      simulators_end != cloud + r.visualizer_offset)
    return false;
  if (state != r.simulator_state_size || u64(stride) * r.capacity + state > MAX_CLOUD_BYTES)
    return false;
  // Cannot use check_list: a billboard's length is stored in the record itself and does not follow
  // from its kind.
  const u8* v = cloud + r.visualizer_offset;
  for (u32 i = 0; i < r.visualizer_count; ++i) {
    u32 kind;
    if (end - v < 4)
      return false;
    memcpy(&kind, v, 4);
    if (kind != BILLBOARD || !check_billboard(v + 4, end, c))
      return false;
    BillboardRecord b;
    memcpy(&b, v + 4, sizeof b);
    v += 4 + b.end;
  }
  return v == end;
}

// Unloaded effects wait behind a header of their own block: the render thread may still read the
// effect itself.
struct Unloaded {
  Unloaded* next;
  std::atomic<u32> waiting;  // particle worlds that have not yet dropped the effect's systems
  u32 padding;
};
// 16 bytes keep the effect behind the header on the 16-byte alignment of its block, and unload
// steps back by the same amount to find the header.
constexpr u32 HEADER = sizeof(Unloaded);
static_assert(HEADER == 16);
Unloaded* g_pending = nullptr;  // unloaded since the last fence was made
Unloaded* g_sealed = nullptr;   // unloaded before the last fence was made

// Frees the entries of a list that no world waits for (every entry with `all`); keeps the rest.
void free_list(Unloaded*& list, bool all) {
  // Holds the address of the link that leads to the current entry, so removing the first entry
  // works like removing any other.
  Unloaded** at = &list;
  while (*at) {
    Unloaded* u = *at;
    if (!all && u->waiting.load(std::memory_order_acquire) != 0) {
      at = &u->next;
      continue;
    }
    *at = u->next;
    // Header and effect share one allocation, so this frees the effect's bytes as well. The link
    // has already been moved past the entry.
    u->~Unloaded();
    default_allocator()->deallocate(u);
  }
}

}  // namespace

bool check(const void* block, u64 size) {
  if (!block || size < EFFECT_HEADER_SIZE || size >= (u64(1) << 32))
    return false;
  const u8* p = static_cast<const u8*>(block);
  f32 life;
  memcpy(&life, p, 4);
  // Refuses negative numbers, infinity and NaN.
  if (!(life >= 0.0f && life <= FLT_MAX))
    return false;
  u32 clouds;
  memcpy(&clouds, p + 4, 4);
  u64 at = EFFECT_HEADER_SIZE;
  for (u32 i = 0; i < clouds; ++i) {
    // The bytes left cannot wrap below zero, since check_cloud has refused any cloud larger than
    // what remained.
    if (!check_cloud(p + at, size - at, clouds))
      return false;
    u32 cloud_size;
    memcpy(&cloud_size, p + at + offsetof(CloudRecord, size), 4);
    at += cloud_size;
  }
  return at == size;
}

// Reads the bytes behind room for an Unloaded header, which stays unset until unload fills it in.
void* load(void*, const IdString64* name, InputArchive& archive, Allocator&, void*) {
  const u64 size = archive.size();
  // The effect lives on the default allocator, not the package's: its bytes may have to outlive
  // the package's unload until the render thread is past them.
  u8* block = nullptr;
  // The upper limit also keeps the size plus the header within 32 bits.
  if (size >= EFFECT_HEADER_SIZE && size < (u64(1) << 31)) {
    block = static_cast<u8*>(default_allocator()->allocate(u32(size) + HEADER, 16));
    archive.read(block + HEADER, u32(size));
    if (check(block + HEADER, size))
      return block + HEADER;
  }
  default_allocator()->deallocate(block);
  XERROR("Corrupt particles resource %s", name->report_name());
  return nullptr;
}

// Does not check the bytes, so the caller must pass an effect that compile_effect produced.
void* make_resource(const void* effect, u32 size) {
  u8* block = static_cast<u8*>(default_allocator()->allocate(size + HEADER, 16));
  memcpy(block + HEADER, effect, size);
  return block + HEADER;
}

void unload(void*, void* resource, Allocator&, void*) {
  if (!resource)
    return;
  // The header is built before the worlds are told, because they are given the address of its
  // counter.
  Unloaded* u = new (static_cast<u8*>(resource) - HEADER) Unloaded{nullptr, {0}, 0};
  ParticleWorld::unloaded_everywhere(resource, &u->waiting);
  u->next = g_pending;
  g_pending = u;
}

// For example, effect A is unloaded, a fence is made, and then B is unloaded: when that fence has
// passed A may go, while B is still pending and needs the next one.
void fence_created() {
  // What was sealed before is freed at the next pass only: fences are waited in order.
  Unloaded** end = &g_sealed;
  while (*end)
    end = &(*end)->next;
  *end = g_pending;
  g_pending = nullptr;
}

// An entry that some world still counts on stays sealed and is looked at again at the next pass.
void fence_passed() { free_list(g_sealed, false); }

void free_unloaded() {
  free_list(g_sealed, true);
  free_list(g_pending, true);
}

}  // namespace particles_resource
}  // namespace tundra
