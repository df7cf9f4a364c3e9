/*
 * Runs the compilers and loaders of bones, camera animations and animations from source text to
 * loaded resource. Helpers write small COLLADA documents and settings into a temporary source
 * directory, a compiler turns them into bytes, and the matching loader reads those back through an
 * archive in memory. Damaged bytes are loaded twice: once expecting the fatal error, and once with
 * errors returning, where the loader has to hand back an empty resource that unloads normally.
 * Loaded resources belong to the test, which gives them to the unload function of the same kind.
 * The last test does the same with the sample project's own sources.
 */
#include "engine/animation/animation_resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/animation/animation_processing.h"
#include "engine/animation/interleaved_animation.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "platform/os/file.h"
#include "tests/support/returning_errors.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

namespace ar = animation_resource;
namespace br = bones_resource;
namespace cr = camera_animation_resource;

// The array counts floats and the accessor counts elements: 31 matrices give an array count of 496
// and an accessor count of 31 with stride 16.
std::string float_source(const std::string& id, const std::string& values, int count, int stride) {
  std::string params;
  // The accessor describes an element by one param for each of its components.
  for (int i = 0; i < stride; ++i)
    params += "<param name='P' type='float'/>";
  return "<source id='" + id + "'><float_array id='" + id + "-a' count='" + std::to_string(count * stride) + "'>" +
         values + "</float_array><technique_common><accessor source='#" + id + "-a' count='" +
         std::to_string(count) + "' stride='" + std::to_string(stride) + "'>" + params +
         "</accessor></technique_common></source>";
}

// One channel of a document; the target names a node outside the scene, so matrices stay as given.
std::string channel(const std::string& id, const std::string& target, const std::string& times, int count,
                    const std::string& values, int components) {
  // The interpolation source needs one name for each key, just as the times and values do.
  std::string linear;
  for (int i = 0; i < count; ++i)
    linear += "LINEAR ";
  // The ids of the three sources are derived from the channel's id, and the sampler finds them by
  // these, so channels in one document need different ids.
  return "<animation id='" + id + "'>" + float_source(id + "-t", times, count, 1) +
         float_source(id + "-v", values, count, components) + "<source id='" + id + "-i'><Name_array id='" + id +
         "-i-a'>" + linear + "</Name_array><technique_common><accessor source='#" + id + "-i-a' count='" +
         std::to_string(count) + "'><param name='I' type='name'/></accessor></technique_common></source>" +
         "<sampler><input semantic='INPUT' source='#" + id + "-t'/><input semantic='OUTPUT' source='#" + id +
         "-v'/><input semantic='INTERPOLATION' source='#" + id + "-i'/></sampler><channel source='#s' target='" +
         target + "'/></animation>";
}

// A document of the channels, whose scene holds the nodes.
std::string document(const std::string& channels, const std::string& nodes = "") {
  return "<?xml version='1.0'?><COLLADA version='1.4.1'><asset></asset><library_animations>" + channels +
         "</library_animations><library_visual_scenes><visual_scene id='scene'>" + nodes +
         "</visual_scene></library_visual_scenes></COLLADA>";
}
// The arm's node without a channel.
const std::string STILL = "<node id='still' name='still'/>";

// A translation matrix as documents store it (column vectors, row by row).
std::string moved(f32 x, f32 y, f32 z) {
  // The offset stands at the end of each of the first three rows. The trailing space lets matrices
  // be joined into one list of values. Numbers are written with six decimals, so 1/30 becomes
  // 0.033333.
  return "1 0 0 " + std::to_string(x) + "  0 1 0 " + std::to_string(y) + "  0 0 1 " + std::to_string(z) +
         "  0 0 0 1 ";
}

// Sources and compiled data live in separate temporary directories, so a test can rewrite a source
// and compile it again under the same path.
class AnimationResourceTest : public TracedTest {
protected:
  // Calls one compiler directly on a path relative to the source directory and returns its output
  // as a string. A fatal error in the compiler passes through to the caller's EXPECT_FATAL.
  std::string compile(void (*compiler)(DataCompileParams&, CompileOutput&), const std::string& path) {
    DataCompiler data_compiler(source_dir.path().c_str(), data_dir.path().c_str(), "", "win32", allocator);
    DataCompileParams params(data_compiler, data_compiler, data_compiler.platform());
    params.set_source_path(String(allocator, path.c_str()));
    CompileOutput out;
    compiler(params, out);
    std::string bytes(static_cast<const char*>(out.data), out.size);
    // The compiler leaves the output to its caller, so it is copied first and then given back to
    // the allocator of the params.
    params.allocator().deallocate(out.data);
    return bytes;
  }
  // Returns the resource as the loader made it. The caller has to pass it to the unload function
  // that belongs to the loader.
  template <class Load> void* load(Load loader, const std::string& bytes, const char* name) {
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())),
                                           allocator),
                    allocator);
    // The messages about corrupt data show this name.
    const IdString64 id{String(name)};
    return loader(nullptr, &id, in, allocator, nullptr);
  }
  // The arm's source, bones and document.
  void arm(const std::string& tolerance, const std::string& bones = "[\"a\", \"b\", \"still\"]") {
    // Writes three files that fit together: the tolerances, the bone list and a document in which
    // "a" runs along x to 1 and "b" along y to 12. The document also animates "extra", which is
    // not in the bone list, while the bone "still" has no channel.
    std::filesystem::create_directories(source_dir / "characters");
    source_dir.write("characters/arm.animation", "tolerance = " + tolerance + "\nbones = \"characters/arm\"\n");
    source_dir.write("characters/arm.bones", "bones = " + bones + "\n");
    std::string a, b;
    for (int i = 0; i <= 30; ++i) {
      const f32 t = f32(i) / 30.0f;
      a += moved(t, 0, 0);
      b += moved(0, 12.0f * t, 0);
    }
    std::string times;
    // Times run from 0.5 to 1.5 s, so a compiled length of 1 shows that the animation was moved to
    // start at 0.
    for (int i = 0; i <= 30; ++i)
      times += std::to_string(0.5f + f32(i) / 30.0f) + " ";
    source_dir.write("characters/arm.dae", document(channel("a", "a/matrix", times, 31, a, 16) +
                                                    channel("b", "b/matrix", times, 31, b, 16) +
                                                    channel("x", "extra/matrix", "0.5 1.5", 2, moved(0, 0, 0) + moved(0, 0, 0), 16),
                                                    STILL));
  }

  TempDirectory source_dir, data_dir;
};

TEST_F(AnimationResourceTest, BonesCompileAndLoad) {
  source_dir.write("empty.bones", "bones = []");
  // Four zero bytes are a name count of 0, so an empty list is valid data.
  EXPECT_EQ(compile(br::compile, "empty.bones"), std::string(4, '\0'));
  source_dir.write("arm.bones", "bones = [\"root\", \"\", \"hand\"]");
  const std::string bytes = compile(br::compile, "arm.bones");
  // The count comes first, then each name as a 4-byte length and its characters without a
  // terminator: 4 + 8 + 4 + 8 = 24 bytes. The empty name keeps its place, as bones are known by
  // their index.
  EXPECT_EQ(bytes, std::string("\x03\0\0\0\x04\0\0\0root\0\0\0\0\x04\0\0\0hand", 24));
  auto* bones = static_cast<Vector<String>*>(load(br::load, bytes, "arm"));
  ASSERT_EQ(bones->size(), 3u);
  EXPECT_EQ((*bones)[0], String("root"));
  EXPECT_EQ((*bones)[1], String(""));
  EXPECT_EQ((*bones)[2], String("hand"));
  br::unload(nullptr, bones, allocator, nullptr);

  source_dir.write("bad.bones", "bones = [\"a\", 3]");
  // The message counts elements from 1, so the second one is bones[2].
  EXPECT_FATAL(compile(br::compile, "bad.bones"),
               "bad.bones: bones[2] is the number 3, where a string is wanted\n"
               "Assertion failed: fits(*key, m.value)\n");

  // The cases stop the reader at successive points: before the count, at the count, inside a name
  // and after the last name.
  struct Case {
    std::string bytes;
    const char* message;
  } damaged[] = {
      {"", "Corrupt bones arm: no name count"},
      {std::string("\xff\xff\xff\x0f", 4), "Corrupt bones arm: a name count beyond the data"},
      {std::string("\x01\0\0\0\x09\0\0\0abc", 11), "Corrupt bones arm: a name beyond the data"},
      {bytes + "x", "Corrupt bones arm: bytes after the last name"},
  };
  for (const Case& c : damaged) {
    // Loading is wrapped in unloading, so a load that wrongly succeeds fails the test without
    // leaking its result.
    EXPECT_FATAL(br::unload(nullptr, load(br::load, c.bytes, "arm"), allocator, nullptr), c.message);
    // Made after the fatal check, so that errors return just for the rest of this round.
    ReturningErrors returning;
    auto* empty = static_cast<Vector<String>*>(load(br::load, c.bytes, "arm"));
    EXPECT_EQ(empty->size(), 0u);
    br::unload(nullptr, empty, allocator, nullptr);
  }
}

TEST_F(AnimationResourceTest, CameraAnimationsRoundTripExactly) {
  source_dir.write("flyby.camera_animation", "note = \"the document holds the channels\"\n");
  // The two channels aim at the same node but become two tracks, both named "cam": track 0 holds
  // the matrix keys and track 1 the field of view.
  source_dir.write("flyby.dae", document(channel("m", "cam/matrix", "0 1", 2, moved(1, 2, 3) + moved(4, 5, 6), 16) +
                                         channel("f", "cam/yfov", "0 0.5 2", 3, "45 60 90", 1)));
  const std::string bytes = compile(cr::compile, "flyby.camera_animation");
  EXPECT_EQ(compile(cr::compile, "flyby.camera_animation"), bytes);
  auto* curves = static_cast<AnimationCurves*>(load(cr::load, bytes, "flyby"));
  ASSERT_EQ(curves->_names.size(), 2u);
  EXPECT_EQ(curves->_names[1], String("cam"));
  ASSERT_EQ(curves->_positions[0].size(), 2u);
  EXPECT_EQ(curves->_positions[0].entry(1).value.z, 6.0f);
  EXPECT_EQ(curves->_rotations[0].entry(1).key, 1.0f);
  ASSERT_EQ(curves->_parameters[1].size(), 3u);
  // The document gives degrees and the track holds radians, so 90 becomes about 1.5708.
  EXPECT_EQ(curves->_parameters[1].entry(2).value, 90.0f * 0.017453292f);
  EXPECT_TRUE(curves->_parameters[1].is_sorted());
  cr::unload(nullptr, curves, allocator, nullptr);

  // The position (4, 5, 6) of the second key with one component not a number, as data of another
  // build may hold it: scripts sampling the animation would take it.
  std::string not_a_number = bytes;
  const f32 six = 6.0f, nan = NAN;
  // The value is searched by its bytes, which avoids counting offsets. The check below that it
  // occurs once makes sure that the position is what gets overwritten.
  const size_t at = not_a_number.find(std::string(reinterpret_cast<const char*>(&six), 4));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(not_a_number.find(std::string(reinterpret_cast<const char*>(&six), 4), at + 1), std::string::npos);
  // Four bytes replace four, so counts and sizes stay right and the check of the values alone can
  // refuse the data.
  memcpy(not_a_number.data() + at, &nan, 4);
  // Without markers the data ends in a 4-byte count of 0. Cutting one byte leaves 3, too few for
  // that count.
  struct Case {
    std::string bytes;
    const char* message;
  } damaged[] = {
      {bytes.substr(0, bytes.size() - 1), "Corrupt camera animation flyby: a marker count beyond the data"},
      {bytes + "x", "Corrupt camera animation flyby: bytes after the markers"},
      {std::string("\xff\xff\xff\xff", 4), "Corrupt camera animation flyby: a name count beyond the data"},
      {not_a_number, "Corrupt camera animation flyby: a key value that is not a finite number"},
  };
  for (const Case& c : damaged) {
    EXPECT_FATAL(cr::unload(nullptr, load(cr::load, c.bytes, "flyby"), allocator, nullptr), c.message);
    ReturningErrors returning;
    auto* empty = static_cast<AnimationCurves*>(load(cr::load, c.bytes, "flyby"));
    EXPECT_EQ(empty->_names.size(), 0u);
    cr::unload(nullptr, empty, allocator, nullptr);
  }
  // A document whose matrix scales past the float range leaves a rotation that is no number: the
  // compile refuses it naming the document and the track.
  source_dir.write("flyby.dae", document(channel("m", "cam/matrix", "0 1", 2,
                                                 moved(1, 2, 3) + "3e38 0 0 0  0 3e38 0 0  0 0 3e38 0  0 0 0 1 ", 16)));
  // The first key is sound and the second one fails, so the message has to give the time of the
  // key, 1 s, as well as the track.
  EXPECT_FATAL(compile(cr::compile, "flyby.camera_animation"),
               "Assertion failed: !found\nflyby.dae: the rotation of track cam at 1 s is not a finite number");
}

TEST_F(AnimationResourceTest, AnimationCompilesToAStreamInBoneOrder) {
  // The third element switches off packing of positions for "b". Tracks "a" and "still" use the
  // entry with the empty name.
  arm("{ \"\" = [0.001, 0.001] b = [0.001, 0.001, false] }");
  const std::string bytes = compile(ar::compile, "characters/arm.animation");
  // The same sources give the same bytes.
  EXPECT_EQ(compile(ar::compile, "characters/arm.animation"), bytes);
  // Null means that no problem was found. The loader reports the same texts for damaged data.
  EXPECT_EQ(ar::check_stream(bytes.data(), u32(bytes.size())), nullptr);
  f32 length;
  u32 tracks;
  interleaved_animation::read_header(bytes.data(), length, tracks);
  EXPECT_EQ(tracks, 3u);
  EXPECT_FLOAT_EQ(length, 1.0f);
  // Track b does not pack its positions, so the sync item is unpacked; b moves beyond 10 in y.
  u16 sync;
  // The header takes 10 bytes, and the sync item that follows begins with its 16-bit kind.
  memcpy(&sync, bytes.data() + 10, 2);
  EXPECT_EQ(sync, interleaved_animation::UNPACKED_SYNC_ITEM);
  // Besides its output, the compiler writes this file next to the source, in the source directory.
  EXPECT_EQ(source_dir.read("characters/arm.animation_editor_info"), "\nlength = 1\n");
  // Another compile of the same tree writing the editor's file as this one compiles: the file holds
  // what this compile would write, so it is left alone where the second writer would be refused.
  {
    const std::string info = source_dir / "characters/arm.animation_editor_info";
    const FileHandle other = open_file_for_writing(info.c_str(), true);
    ASSERT_NE(other, INVALID_FILE_HANDLE);
    EXPECT_EQ(compile(ar::compile, "characters/arm.animation"), bytes);
    close_file(other);
  }

  // Decoded: the unanimated bone stands at the origin; a runs along x from 0 to 1.
  interleaved_animation::UnpackState* s = interleaved_animation::create_unpack_state(allocator, tracks);
  // The order matters: the sync item sets the state of the tracks and gives the position of the
  // next item, then advancing reads the keys needed for the time, and after that tracks can be
  // evaluated.
  const void* cursor = interleaved_animation::unpack_sync(*s, bytes.data() + 10);
  cursor = interleaved_animation::advance_key_stream(*s, cursor, 0.5f);
  EXPECT_NEAR(interleaved_animation::evaluate_track_position(*s, 0).x, 0.5f, 0.002f);
  // Halfway through, "b" has covered 6 of its 12 units. Tracks are numbered in bone order, so "a"
  // is 0, "b" is 1 and "still" is 2.
  EXPECT_NEAR(interleaved_animation::evaluate_track_position(*s, 1).y, 6.0f, 0.002f);
  EXPECT_EQ(interleaved_animation::evaluate_track_position(*s, 2).x, 0.0f);
  EXPECT_EQ(interleaved_animation::evaluate_track_rotation(*s, 2).w, 1.0f);
  allocator.deallocate(s);
}

TEST_F(AnimationResourceTest, AnimationSourcesAreCheckedNamingTheSource) {
  // The cases go from the wrong type of the whole setting to a missing entry. In the last one "a"
  // and "b" have tolerances, but the bone "still" has neither its own nor the one with the empty
  // name.
  const char* const SOURCE = "characters/arm.animation";
  struct Case {
    std::string tolerance;
    std::string message;
  } cases[] = {
      {"[0.001, 0.001]",
       "characters/arm.animation: tolerance is an array, where an object is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{ \"\" = [0.1] }",
       "Assertion failed: pair\ncharacters/arm.animation: the tolerance of track \"\" is not an array of two numbers "
       "and two optional bools"},
      {"{ \"\" = [0.1, 0.1, 1] }",
       "Assertion failed: v[i].is_bool()\ncharacters/arm.animation: element 2 of the tolerance of track \"\" is not "
       "a bool"},
      {"{ \"\" = [0.1, 0.1] a = [-0.01, 0] }",
       "Assertion failed: t.position >= 0.0f && t.rotation >= 0.0f && std::isfinite(t.position) && "
       "std::isfinite(t.rotation)\ncharacters/arm.animation: the tolerances (-0.01, 0) of track \"a\" must be finite "
       "numbers of 0 or more"},
      {"{ a = [1, 0] b = [1, 0] }", "No tolerance specified."},
  };
  for (const Case& c : cases) {
    // Writes all three sources again, so no case depends on the one before.
    arm(c.tolerance);
    EXPECT_FATAL(compile(ar::compile, SOURCE), c.message) << c.tolerance;
  }
  // Integer tolerances are numbers; tracks that start later than the animation are refused.
  arm("{ \"\" = [1, 0] }");
  EXPECT_NE(compile(ar::compile, SOURCE).size(), 0u);
  std::string a;
  for (int i = 0; i < 2; ++i)
    a += moved(0, 0, 0);
  // The animation starts with its earliest key, at 0 s on "a". Track "b" then has no key at the
  // start, which the compiler demands of both channels of a track.
  source_dir.write("characters/arm.dae", document(channel("a", "a/matrix", "0 1", 2, a, 16) +
                                                  channel("b", "b/matrix", "0.5 1", 2, a, 16),
                                                  STILL));
  EXPECT_FATAL(compile(ar::compile, SOURCE),
               "Assertion failed: remapped._positions[i].entry(0).key == 0.0f && remapped._rotations[i].entry(0).key "
               "== 0.0f\ncharacters/arm.animation: track b starts at 0.5 s, after the animation's start");
  // A document without channels lasts 0 s.
  source_dir.write("characters/arm.dae", document("", "<node id='a' name='a'/><node id='b' name='b'/>" + STILL));
  // Nothing moves, yet the result is a complete stream that passes the check, with length 0.
  const std::string empty = compile(ar::compile, SOURCE);
  EXPECT_EQ(source_dir.read("characters/arm.animation_editor_info"), "\nlength = 0\n");
  EXPECT_EQ(ar::check_stream(empty.data(), u32(empty.size())), nullptr);
}

TEST_F(AnimationResourceTest, DamagedStreamsAreRefused) {
  arm("{ \"\" = [0.001, 0.001] }");
  const std::string good = compile(ar::compile, "characters/arm.animation");
  // The header takes 10 bytes, the kind of the sync item 2, and each of the 3 tracks 10 more,
  // which makes the offset 42.
  const size_t first = 12 + 3 * 10;  // the first item after the packed sync item
  // Overwrites bytes without changing the size, so the offsets of the items behind them stay as
  // they were.
  auto with = [&](size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  u16 w;
  // The assertion makes sure that the item is a key, which the top bit marks, as the change below
  // makes sense for keys alone.
  memcpy(&w, good.data() + first, 2);
  ASSERT_GE(w, 0x8000);
  // The mask clears bits 4 to 13, which hold the track number, and keeps the rest of the word.
  // Tracks are numbered 0 to 2 here, so 5 is out of range.
  const u16 track_5 = u16((w & 0xC00F) | (5 << 4));
  // Put over the first key, it ends the stream early, so the intact items behind it count as bytes
  // after the end.
  const u16 end = interleaved_animation::END_ITEM;
  // A marker at infinity before the end item: the reader would never pass it.
  const f32 infinity = std::numeric_limits<f32>::infinity();
  // The 2-byte end item is taken off and put back after the marker, so the stream is whole apart
  // from the time.
  const std::string endless_marker = good.substr(0, good.size() - 2) + std::string("\x02\0\0\0", 4) +
                                     std::string(reinterpret_cast<const char*>(&infinity), 4) + std::string("\x03\0", 2);
  // Writing 0xff at byte 2 turns the track count 3 into 255, far more tracks than the sync item
  // holds.
  struct Case {
    std::string bytes;
    const char* problem;
  } cases[] = {
      {good.substr(0, 9), "no header"},
      {with(0, "\x01"), "no header"},
      {with(10, "\x02"), "no sync item after the header"},
      {with(2, "\xff"), "a sync item shorter than its tracks"},
      {good.substr(0, good.size() - 2), "no end item"},
      {good.substr(0, first + 5), "an item beyond the end of the data"},
      {good + "\x03", "bytes after the end item"},
      {with(first, std::string(reinterpret_cast<const char*>(&track_5), 2)), "a key of a track beyond the track count"},
      {with(first, std::string(reinterpret_cast<const char*>(&end), 2)), "bytes after the end item"},
      {endless_marker, "a marker time that is not finite"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ar::check_stream(c.bytes.data(), u32(c.bytes.size())), c.problem);
    EXPECT_FATAL(ar::unload(nullptr, load(ar::load, c.bytes, "arm"), allocator, nullptr),
                 std::string("Corrupt animation arm: ") + c.problem);
    ReturningErrors returning;
    void* kept = load(ar::load, c.bytes, "arm");
    // In place of the damaged data the loader keeps the smallest valid stream: a 10-byte header of
    // zeros, a sync item without tracks and the end item, 14 bytes in all.
    EXPECT_EQ(std::string(static_cast<const char*>(kept), 14), std::string("\0\0\0\0\0\0\0\0\0\0\x01\0\x03\0", 14));
    ar::unload(nullptr, kept, allocator, nullptr);
  }
  // Key times that go back within a channel.
  AnimationCurves c(allocator);
  c._names.push_back(String(allocator, "a"));
  c._positions.resize(1);
  c._rotations.resize(1);
  for (f32 t : {0.0f, 1.0f, 2.0f, 3.0f})
    c._positions[0].insert_at(c._positions[0].size(), t, Vector3{});
  c._rotations[0].insert_at(0, 0.0f, Quaternion{0, 0, 0, 1});
  Tolerances tolerances(allocator);
  // Packing is off for positions and rotations, so the sizes below are those of plain floats.
  tolerances[String(allocator, "")] = {0.1f, 0.1f, false, false};
  u32 size = 0;
  void* stream = interleaved_animation::build_stream(c, allocator, size, tolerances);
  std::string bytes(static_cast<const char*>(stream), size);
  allocator.deallocate(stream);
  const f32 back = 0.5f;
  // The offset passes the header and the kind of the sync item (12), the track's position and
  // rotation (12 + 16 = 28), the first key (20) and the 4 bytes ahead of the time in the second
  // key. The time 0.5 then lies before that of the key in front of it.
  bytes.replace(12 + 28 + 20 + 4, 4, std::string(reinterpret_cast<const char*>(&back), 4));
  EXPECT_STREQ(ar::check_stream(bytes.data(), u32(bytes.size())), "key times that go back or are not numbers");
}

TEST_F(AnimationResourceTest, SampleSourcesCompile) {
  for (const char* dir : {"characters", "cameras"})
    std::filesystem::create_directories(source_dir / dir);
  // The sources are copied because compiling an animation writes the editor's file next to them,
  // which would otherwise change the sample project.
  for (const char* file : {"characters/arm.animation", "characters/arm.bones", "characters/arm.dae",
                           "cameras/flyby.camera_animation", "cameras/flyby.dae"})
    std::filesystem::copy_file(std::string(TUNDRA_SAMPLE_SOURCE) + "/" + file, source_dir / file);

  const std::string stream = compile(ar::compile, "characters/arm.animation");
  EXPECT_EQ(ar::check_stream(stream.data(), u32(stream.size())), nullptr);
  f32 length;
  u32 tracks;
  interleaved_animation::read_header(stream.data(), length, tracks);
  // One track for each of the five bones checked below.
  EXPECT_EQ(tracks, 5u);
  EXPECT_EQ(length, 2.0f);
  EXPECT_EQ(source_dir.read("characters/arm.animation_editor_info"), "\nlength = 2\n");

  auto* bones = static_cast<Vector<String>*>(load(br::load, compile(br::compile, "characters/arm.bones"), "arm"));
  ASSERT_EQ(bones->size(), 5u);
  EXPECT_EQ((*bones)[4], String("elbow_pad"));
  br::unload(nullptr, bones, allocator, nullptr);

  auto* flyby = static_cast<AnimationCurves*>(
      load(cr::load, compile(cr::compile, "cameras/flyby.camera_animation"), "flyby"));
  ASSERT_EQ(flyby->_names.size(), 2u);
  EXPECT_EQ(flyby->_positions[0].size(), 3u);
  // The STEP key repeats its value at the next key's time.
  ASSERT_EQ(flyby->_parameters[1].size(), 4u);
  // Three keys of the document become four here. At 2 s the old 30 degrees come first and the new
  // 60 second, so the value holds until then and jumps.
  EXPECT_EQ(flyby->_parameters[1].entry(2).key, 2.0f);
  EXPECT_EQ(flyby->_parameters[1].entry(2).value, 30.0f * 0.017453292f);
  EXPECT_EQ(flyby->_parameters[1].entry(3).value, 60.0f * 0.017453292f);
  cr::unload(nullptr, flyby, allocator, nullptr);
}

}  // namespace
}  // namespace tundra::test
