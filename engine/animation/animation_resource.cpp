/*
 * Turns sources into binary animation, bones and camera animation resources, and reads those back
 * at load time. An animation is sampled from the scene document beside its source, fitted within
 * tolerances, reordered to the bones list it names and written as one interleaved stream; a camera
 * animation keeps its sampled curves. Compile steps report bad sources through asserts and checks,
 * and several then guard themselves again because the reporter may return. The load functions
 * report damaged bytes and hand back an empty resource instead of null. Each unload must get the
 * allocator its load was given.
 */
#include "engine/animation/animation_resource.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/animation/animation_processing.h"
#include "engine/animation/interleaved_animation.h"
#include "engine/collada/collada_document.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/utility/id_string.h"

namespace tundra {

namespace {

// A null name gives an empty string, so the load errors can be worded for a resource loaded
// without one.
const char* resource_text(const IdString64* name) {
  if (!name)
    return "";
  return name->report_name();
}

// Every byte the archive has left, on a.
Vector<unsigned char> read_all(InputArchive& archive, Allocator& a) {
  Vector<unsigned char> bytes(a);
  bytes.resize(u32(archive.remaining()));
  // An empty archive gives an empty vector and no read call; callers must check the size before
  // decoding.
  if (bytes.size() > 0)
    archive.read(bytes.data(), bytes.size());
  return bytes;
}

// The written bytes as the compile's result.
void output(const void* bytes, u32 size, DataCompileParams& params, CompileOutput& out) {
  out.size = size;
  // At least one byte is allocated, so an empty result still asks for a real block while out.size
  // stays 0. The copy is needed because the caller's bytes live on a scratch allocator that ends
  // with the compile.
  out.data = params.allocator().allocate(size > 0 ? size : 1, 4);
  memcpy(out.data, bytes, size);
}

// The source parsed as simplified JSON.
void parse_source(DataCompileParams& params, DynamicConfigValue& root) {
  u32 size = 0;
  const char* text = params.read(&size);
  parse_simplified_json(text, text + size, root);
}

// Every value of the sampled channels is a finite number: a matrix whose scale passes the float
// range leaves a rotation that is not one, which the loaders refuse. Refused naming the document
// and the track.
void check_finite(const AnimationCurves& curves, const char* document) {
  // Runs after extraction and before any fitting, so a bad value is reported with its source track
  // and time and not as an odd fitting result.
  animation_processing::KeyPlace place;
  const bool found = animation_processing::find_non_finite(curves, place);
  XASSERT_MSG(!found, "%s: the %s of track %s at %g s is not a finite number", document, place.what,
              place.track < curves._names.size() ? curves._names[place.track].c_str() : "", double(place.time));
}

// The name of the source's sibling scene document ("characters/arm.dae").
String sibling_document(const char* source, Allocator& a) {
  // Cuts at the last dot: "characters/arm.animation" keeps "characters/arm" and becomes
  // "characters/arm.dae". A name without a dot is kept whole and only gets the extension.
  const char* dot = strrchr(source, '.');
  String name(a, source, dot ? u32(dot - source) : u32(strlen(source)));
  name.append(".dae");
  return name;
}

// The names of the node and of every node below it.
void add_node_names(const collada::Node& node, Vector<String>& names) {
  // Names are copied onto the vector's own allocator, so they outlive the document they come from.
  // A parent precedes its children, and the recursion goes as deep as the node tree.
  names.push_back(String(names.allocator(), node.name.c_str()));
  for (const collada::Node* child : node.children)
    add_node_names(*child, names);
}

// The sibling scene document's channels as sampled curves, and the names of its nodes to `nodes`
// when given.
void extract_document(DataCompileParams& params, AnimationCurves& curves, Allocator& scratch,
                      Vector<String>* nodes = nullptr) {
  u32 size = 0;
  const char* text = params.read_with_extension("dae", &size);
  const String name = sibling_document(params.source_path().c_str(), scratch);
  ColladaDocument* document = scratch.make_new<ColladaDocument>(text, size, name.c_str(), params.allocator());
  animation_processing::extract(*document, curves);
  // With null nodes the condition fails at once and no names are gathered; the roots must be
  // walked before the document is deleted below.
  for (u32 i = 0; nodes && i < document->_nodes.size(); ++i)
    add_node_names(*document->_nodes[i], *nodes);
  scratch.make_delete(document);
  check_finite(curves, name.c_str());
}

using key_table::Key;
using key_table::Kind;

constexpr Key BONES_KEYS[] = {
    {.key = "bones", .kind = Kind::STRINGS, .default_words = "required",
     .meaning = "the bones in track order, each a node of the scene of every animation made for them"},
};
constexpr key_table::Table BONES = key_table::table("bones", BONES_KEYS);

constexpr Key ANIMATION_KEYS[] = {
    {.key = "tolerance", .kind = Kind::OBJECT, .default_words = "required",
     .meaning = "track name (\"\" for every other track) to `[position rotation]` tolerances, each a number of 0 "
                "or more, then optionally whether positions and rotations are packed (true or false, true by default)"},
    {.key = "bones", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the \"bones\" resource whose tracks the animation drives, in their order"},
};
constexpr key_table::Table ANIMATION = key_table::table("animation", ANIMATION_KEYS);

// "bones": the array of strings of a bones source.
void read_bone_names(const DynamicConfigValue& root, const char* source, Vector<String>& bones) {
  // The condition is tested again after the assert because a reporter that returns would otherwise
  // let the code index something that is not an array.
  XASSERT_MSG(root.has("bones") && root["bones"].is_array(), "%s: \"bones\" is not an array of names", source);
  if (!(root.has("bones") && root["bones"].is_array()))
    return;
  const DynamicConfigValue& names = root["bones"];
  for (u32 i = 0; i < names.size(); ++i) {
    XASSERT_MSG(names[i].is_string(), "%s: bone %u is not a string", source, i);
    // An element that is not a string still adds an empty name. This keeps bone i at element i of
    // the source array, which check_bones_are_nodes relies on when it points at the faulty
    // element.
    bones.push_back(names[i].is_string() ? String(bones.allocator(), names[i].to_string().c_str())
                                         : String(bones.allocator()));
  }
}

// Each bone is a node of the animation's scene, or a track its channels drive: a bone the scene
// lacks would drive no node of the units the animation plays on, without a word. Refused naming
// the bones file, the bone, the scene and the animation that reads both.
void check_bones_are_nodes(const DynamicConfigValue& bones_root, const Vector<String>& bones,
                           const Vector<String>& nodes, const Vector<String>& tracks, const char* animation) {
  for (u32 i = 0; i < bones.size(); ++i) {
    // An empty name passes here: it stands for an element read_bone_names has already reported, or
    // for a bone written as "". Track names count as well as node names, since a channel can drive
    // something the node list does not hold.
    const bool driven = bones[i].empty() || std::find(nodes.begin(), nodes.end(), bones[i]) != nodes.end() ||
                        std::find(tracks.begin(), tracks.end(), bones[i]) != tracks.end();
    if (driven)
      continue;
    TempAllocator ta;
    char wanted[512];
    snprintf(wanted, sizeof wanted, "the name of a node of the scene %s, which %s animates,",
             sibling_document(animation, ta).c_str(), animation);
    // Only undriven bones get this far, so the requirement fails here. It is given the element of
    // the parsed source, not the copied name, and the search ends at the first such bone.
    SOURCE_REQUIRE(driven, bones_root["bones"][i], wanted);
    return;
  }
}

// The tolerances of an animation source: per track name, [position, rotation, pack positions,
// pack rotations]. Tolerances below 0 or not numbers would never end the fitting.
void read_tolerances(const DynamicConfigValue& root, const char* source, Tolerances& tolerances) {
  const bool given = root.has("tolerance") && root["tolerance"].is_object();
  XASSERT_MSG(given, "%s: Animation tolerance not specified", source);
  if (!given)
    return;
  for (const auto& member : root["tolerance"].to_object()) {
    const char* track = member.key.c_str();
    const DynamicConfigValue& v = member.value;
    const bool pair = v.is_array() && v.size() >= 2 && (v[0].is_float() || v[0].is_integer()) &&
                      (v[1].is_float() || v[1].is_integer());
    XASSERT_MSG(pair, "%s: the tolerance of track \"%s\" is not an array of two numbers and two optional bools",
                source, track);
    // Where the reporter returns, only this track's entry is dropped; the track then falls back to
    // the entry under "", if there is one.
    if (!pair)
      continue;
    // Both pack flags start as true, so leaving them out means packed. For example [0.01, 0.002,
    // false] stores positions unpacked and rotations packed.
    Tolerance t = {v[0].to_float(), v[1].to_float(), true, true};
    // NaN fails the >= comparisons and infinity fails isfinite, so both are refused along with
    // negative numbers. Zero is allowed.
    XASSERT_MSG(t.position >= 0.0f && t.rotation >= 0.0f && std::isfinite(t.position) && std::isfinite(t.rotation),
                "%s: the tolerances (%g, %g) of track \"%s\" must be finite numbers of 0 or more", source, t.position,
                t.rotation, track);
    // Looks at elements 2 and 3 where they exist; anything after the fourth element is ignored.
    for (u32 i = 2; i < 4 && i < v.size(); ++i) {
      XASSERT_MSG(v[i].is_bool(), "%s: element %u of the tolerance of track \"%s\" is not a bool", source, i, track);
      (i == 2 ? t.pack_positions : t.pack_rotations) = v[i].is_bool() ? v[i].to_bool() : true;
    }
    tolerances[String(tolerances.allocator(), track)] = t;
  }
}

}  // namespace

namespace animation_resource {

// The same table compile checks sources against, so the keys handed out here and the keys accepted
// there cannot drift apart.
const key_table::Table& keys() { return ANIMATION; }

// Works in a fixed order: sample the scene, move its start to 0, fit, reorder to the bones, then
// build the stream. All intermediate data is on scratch; only the stream comes from the allocator
// of params. The early returns leave out untouched.
void compile(DataCompileParams& params, CompileOutput& out) {
  TempAllocator scratch;
  const char* source = params.source_path().c_str();
  DynamicConfigValue root(scratch);
  const SourceName named(params.source_path(), root);
  parse_source(params, root);
  key_table::check(root, ANIMATION, source, "Compiler");

  AnimationCurves sampled(scratch);
  Vector<String> nodes(scratch);
  extract_document(params, sampled, scratch, &nodes);
  f32 start, end;
  // The range spans every sampled track, including those remap_tracks later drops because no bone
  // has their name. Keys from 2 s to 5 s give a length of 3 s and are shifted to run from 0 to 3.
  // The shift comes before the fit, so the fitted keys and copied markers share the new times.
  animation_processing::time_range(sampled, start, end);
  // Without channels the range is empty: the animation lasts 0 s.
  const f32 length = sampled._names.empty() ? 0.0f : end - start;
  if (!sampled._names.empty())
    animation_processing::shift_times(sampled, -start);

  Tolerances tolerances(scratch);
  read_tolerances(root, source, tolerances);
  AnimationCurves fitted(scratch);
  animation_processing::fit(sampled, fitted, tolerances);

  if (!XCHECK_MSG(root.has("bones") && root["bones"].is_string(), "%s: \"bones\" does not name a bones source",
                  source))
    return;
  String bones_path(scratch, root["bones"].to_string().c_str());
  bones_path.append(".bones");
  // The animation names the file: a name that is wrong is its mistake, not the missing file's.
  if (!XCHECK_MSG(params.exists(bones_path), "%s: \"bones\" is \"%s\", which names no bones source (there is no %s)",
                  source, root["bones"].to_string().c_str(), bones_path.c_str()))
    return;
  u32 bones_size = 0;
  const char* bones_text = params.read_file(bones_path, &bones_size);
  DynamicConfigValue bones_root(scratch);
  const SourceName bones_named(bones_path, bones_root);
  parse_simplified_json(bones_text, bones_text + bones_size, bones_root);
  Vector<String> bones(scratch);
  key_table::check(bones_root, BONES, bones_path.c_str(), "Compiler");
  read_bone_names(bones_root, bones_path.c_str(), bones);
  // Checked before remapping, because remap_tracks gives a bone without a track a single identity
  // key: a misspelt bone would become a motionless track and no longer be noticed.
  check_bones_are_nodes(bones_root, bones, nodes, fitted._names, source);

  AnimationCurves remapped(scratch);
  animation_processing::remap_tracks(fitted, remapped, bones);
  for (u32 i = 0; i < remapped._names.size(); ++i) {
    // A track without keys was reported where the document was read; where the reporter
    // returns, no animation is made of it.
    if (remapped._positions[i].size() == 0 || remapped._rotations[i].size() == 0)
      return;
    // The exact comparison works because subtracting the start from itself gives exactly 0. A bone
    // without a track also passes, its identity key being at 0. What fails is a track whose first
    // key comes later than the earliest key of the whole scene.
    XASSERT_MSG(remapped._positions[i].entry(0).key == 0.0f && remapped._rotations[i].entry(0).key == 0.0f,
                "%s: track %s starts at %g s, after the animation's start", source, remapped._names[i].c_str(),
                std::fmin(remapped._positions[i].entry(0).key, remapped._rotations[i].entry(0).key));
  }

  u32 size = 0;
  // The stream is built directly on the allocator of params, so it outlives scratch and needs no
  // copy, unlike the bones bytes that go through output.
  out.data = interleaved_animation::build_stream(remapped, params.allocator(), size, tolerances);
  out.size = size;

  // The length goes into a separate small JSON output next to the stream; it is the sampled range,
  // taken before fitting.
  DynamicConfigValue info(scratch);
  info.set_empty_object();
  info[String("length")].set_float(length);
  Vector<char> text(scratch);
  write_simplified_json(info, text);
  params.write_with_extension("animation_editor_info", text.size(), text.data());
}

// Walks the stream item by item without changing it and returns null when it is well formed, else
// a literal naming the first problem. Throughout, at never exceeds size, so size - at cannot wrap
// around.
const char* check_stream(const void* stream, u32 size) {
  using namespace interleaved_animation;
  const unsigned char* b = static_cast<const unsigned char*>(stream);
  // Values are copied out with memcpy because items lie at two-byte steps, where a direct 32-bit
  // read could be misaligned.
  auto word = [b](u32 at) {
    u16 w;
    memcpy(&w, b + at, 2);
    return w;
  };
  auto number = [b](u32 at) {
    f32 f;
    memcpy(&f, b + at, 4);
    return f;
  };
  if (size < HEADER_ITEM_SIZE || word(0) != HEADER_ITEM)
    return "no header";
  u32 tracks;
  memcpy(&tracks, b + 2, 4);
  u32 at = HEADER_ITEM_SIZE;
  if (size - at < 2 || (word(at) != SYNC_ITEM && word(at) != UNPACKED_SYNC_ITEM))
    return "no sync item after the header";
  // Computed in 64 bits: a damaged track count near the 32-bit limit would wrap in u32 and could
  // then pass the size test below.
  const u64 sync = 2 + u64(tracks) * (word(at) == SYNC_ITEM ? SYNC_TRACK_SIZE : UNPACKED_SYNC_TRACK_SIZE);
  if (sync > size - at)
    return "a sync item shorter than its tracks";
  at += u32(sync);

  // The last key time of each channel: positions, then rotations.
  TempAllocator scratch;
  Vector<f32> last(scratch);
  // The cap keeps a damaged count from causing a huge allocation. A header claiming 5000 tracks
  // gets 2048 times, two for each of 1024 tracks, and a key of track 1024 or above is then
  // refused.
  last.resize(2 * (tracks < 1024 ? tracks : 1024));
  for (f32& t : last)
    t = -FLT_MAX;
  const u32 channels = last.size() / 2;
  while (size - at >= 2) {
    const u16 type = word(at);
    // Two bytes is the default step, used for a type that none of the branches below gives a size
    // of its own.
    u32 item = 2, track = 0, rotation = 0;
    f32 t = 0.0f;
    bool key = true;
    // The top two bits alone mark a packed key; the other fourteen carry the track and the high
    // part of the time. Unpacked items are recognised by the whole word instead.
    if ((type & 0xC000) == PACKED_POSITION_ITEM || (type & 0xC000) == PACKED_ROTATION_ITEM) {
      rotation = (type & 0xC000) == PACKED_ROTATION_ITEM;
      item = rotation ? PACKED_ROTATION_ITEM_SIZE : PACKED_POSITION_ITEM_SIZE;
      if (size - at < item)
        return "an item beyond the end of the data";
      track = (type >> 4) & 0x3FF;
      // The time is 20 bits of milliseconds, its top four in the type word. Four bits of 1 and a
      // second word of 16 give 65536 + 16 = 65552, or 65.552 s; the largest is 1048.575 s.
      t = f32((u32(type & 0xF) << 16) | word(at + 2)) * 0.001f;
    } else if (type == POSITION_ITEM || type == ROTATION_ITEM) {
      rotation = type == ROTATION_ITEM;
      item = rotation ? ROTATION_ITEM_SIZE : POSITION_ITEM_SIZE;
      if (size - at < item)
        return "an item beyond the end of the data";
      track = word(at + 2);
      t = number(at + 4);
    } else {
      key = false;
      // The end item must finish exactly at the end of the data, and this is the only way the
      // function returns null.
      if (type == END_ITEM)
        return size - at == END_ITEM_SIZE ? nullptr : "bytes after the end item";
      if (type == TIME_ITEM)
        item = TIME_ITEM_SIZE;
      if (size - at < item)
        return "an item beyond the end of the data";
      // An infinite marker would hold the reader before it for good.
      if (type == TIME_ITEM && !(std::fabs(number(at + 4)) <= FLT_MAX))
        return "a marker time that is not finite";
    }
    if (key) {
      if (track >= channels)
        return "a key of a track beyond the track count";
      // Positions and rotations of a track are ordered separately: track 3 uses slots 6 and 7.
      f32& previous = last[2 * track + rotation];
      // Equal times pass, since a step has two keys at one time. Written as a negated test so that
      // NaN, for which both comparisons are false, is refused too.
      if (!(t >= previous && t <= FLT_MAX))
        return "key times that go back or are not numbers";
      previous = t;
    }
    at += item;
  }
  // Also reached when a single stray byte is left, since the loop needs two bytes for a type.
  return "no end item";
}

// The checked bytes are themselves the resource: nothing is unpacked, so unload has just one block
// to free. A damaged stream is freed and replaced by a valid empty one, so callers need no
// separate failure case.
void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  const u32 size = u32(archive.remaining());
  void* stream = allocator.allocate(size > 14 ? size : 14, 4);
  if (size > 0)
    archive.read(stream, size);
  if (const char* problem = check_stream(stream, size)) {
    allocator.deallocate(stream);
    XERROR("Corrupt animation %s: %s", resource_text(name), problem);
    // What stays in its place: no tracks, length 0.
    static const unsigned char EMPTY[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0};
    stream = allocator.allocate(sizeof EMPTY, 4);
    memcpy(stream, EMPTY, sizeof EMPTY);
  }
  return stream;
}

void unload(void*, void* resource, Allocator& allocator, void*) { allocator.deallocate(resource); }

}  // namespace animation_resource

namespace bones_resource {

const key_table::Table& keys() { return BONES; }

// Writes a u32 count, then for each bone a u32 length and its bytes without a terminator. The
// names "a" and "bc" take 4 + 5 + 6 = 15 bytes. The order of the source is kept because it is the
// track order.
void compile(DataCompileParams& params, CompileOutput& out) {
  TempAllocator scratch;
  DynamicConfigValue root(scratch);
  const SourceName named(params.source_path(), root);
  parse_source(params, root);
  key_table::check(root, BONES, params.source_path().c_str(), "Compiler");
  Vector<String> bones(scratch);
  read_bone_names(root, params.source_path().c_str(), bones);
  Vector<unsigned char> bytes(scratch);
  auto put = [&bytes](const void* p, u32 n) {
    // The old size is taken before the resize, and data() is asked for after it, since growing may
    // move the storage.
    const u32 at = bytes.size();
    bytes.resize(at + n);
    memcpy(bytes.data() + at, p, n);
  };
  const u32 count = bones.size();
  put(&count, 4);
  for (const String& bone : bones) {
    const u32 length = bone.size();
    put(&length, 4);
    put(bone.c_str(), length);
  }
  output(bytes.data(), bytes.size(), params, out);
}

// Goes over the bytes twice: first to check every length, then to build the strings, so the second
// pass can read without tests. Damaged data gives an empty list.
void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  TempAllocator scratch;
  const Vector<unsigned char> bytes = read_all(archive, scratch);
  // Counts are checked against the bytes before anything is made of them.
  const char* problem = nullptr;
  u32 count = 0;
  if (bytes.size() < 4) {
    problem = "no name count";
  } else {
    memcpy(&count, bytes.data(), 4);
    u32 at = 4;
    // Each name needs at least its four length bytes, so a false count runs out of data here
    // before it can reach the resize below.
    for (u32 i = 0; i < count && !problem; ++i) {
      u32 length = 0;
      if (bytes.size() - at < 4) {
        problem = "a name count beyond the data";
        break;
      }
      memcpy(&length, bytes.data() + at, 4);
      at += 4;
      // Compared with the bytes left rather than by adding to at, because the sum could overflow
      // for a huge length.
      if (length > bytes.size() - at)
        problem = "a name beyond the data";
      else
        at += length;
    }
    if (!problem && at != bytes.size())
      problem = "bytes after the last name";
  }
  if (problem) {
    XERROR("Corrupt bones %s: %s", resource_text(name), problem);
    return allocator.make_new<Vector<String>>(allocator);
  }
  Vector<String>* bones = allocator.make_new<Vector<String>>(allocator);
  bones->resize(count);
  u32 at = 4;
  for (String& bone : *bones) {
    u32 length;
    memcpy(&length, bytes.data() + at, 4);
    // The stored names have no terminator, so the length must be passed along; each string is
    // copied onto the resource's allocator, as bytes ends with scratch.
    bone = String(allocator, reinterpret_cast<const char*>(bytes.data()) + at + 4, length);
    at += 4 + length;
  }
  return bones;
}

void unload(void*, void* resource, Allocator& allocator, void*) {
  allocator.make_delete(static_cast<Vector<String>*>(resource));
}

}  // namespace bones_resource

namespace camera_animation_resource {

// Stores the sampled curves as extracted: no fitting, no remapping and no shift to 0, so keys keep
// the times of the scene document.
void compile(DataCompileParams& params, CompileOutput& out) {
  TempAllocator scratch;
  DynamicConfigValue root(scratch);
  const SourceName named(params.source_path(), root);
  parse_source(params, root);
  AnimationCurves curves(scratch);
  extract_document(params, curves, scratch);
  // The buffer is held by the shared pointer, which the archive needs, and by the plain pointer,
  // which is used to get the bytes out afterwards.
  MemoryOutputBuffer* memory = scratch.make_new<MemoryOutputBuffer>(scratch);
  SharedPtr<OutputBuffer> buffer(memory, scratch);
  {
    // The archive ends with this block, so whatever it still writes on destruction is in the
    // buffer before the size is taken.
    OutputArchive archive(buffer, scratch);
    curves.serialize(archive);
  }
  const u32 size = u32(memory->flush());
  out.size = size;
  out.data = params.allocator().allocate(size > 0 ? size : 1, 4);
  memory->copy_to(out.data);
}

// Reading stops at the first problem and may leave the curves partly filled, so they are deleted
// and a fresh empty record is returned instead. Bytes left after a successful read count as damage
// too.
void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  AnimationCurves* curves = AnimationCurves::create(allocator);
  const char* problem = curves->deserialize(archive);
  if (!problem && archive.remaining() > 0)
    problem = "bytes after the markers";
  if (problem) {
    allocator.make_delete(curves);
    XERROR("Corrupt camera animation %s: %s", resource_text(name), problem);
    return AnimationCurves::create(allocator);
  }
  return curves;
}

// The curves own containers, so they are destroyed with make_delete, the counterpart of create;
// merely freeing the block would leak their contents.
void unload(void*, void* resource, Allocator& allocator, void*) {
  allocator.make_delete(static_cast<AnimationCurves*>(resource));
}

}  // namespace camera_animation_resource

}  // namespace tundra
