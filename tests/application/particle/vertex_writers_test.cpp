/*
 * Checks the writers that turn a cloud's particle channels into billboard vertices, byte by byte.
 * Each test builds an effect text around one billboard, compiles it and wraps the result in a
 * cloud. Most then fill the channels by hand, run the compiled writers into a byte buffer and read
 * floats, words or bytes back at fixed offsets. The channel list, the channel indices, the element
 * list and the offsets describe one layout and have to change together. The last two tests run no
 * writers: one inspects the compiled record, the other the messages for effects that are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "application/particle/billboard_visualizer.h"
#include "foundation/utility/id_string.h"
#include "tests/application/particle/particle_fixture.h"

namespace tundra {
namespace vertex_writers_test {
namespace {

using test::identity;
using test::TestCloud;

// The order matters: the indices below count through the vector3 channels first and then on
// through the float channels, so "age" is channel 2, not float channel 0.
const std::string CHANNELS =
    "vector3_channels = [\"position\", \"velocity\"] "
    "float_channels = [\"age\", \"life\", \"size\", \"luminance\", \"frame\"]";
// Adding or moving a channel in CHANNELS means making the same change here, or the tests fill the
// wrong channel.
enum { POSITION, VELOCITY, AGE, LIFE, SIZE, LUMINANCE, FRAME };

// The vertex: position float3 at 0, color ubyte4 at 12, size float2 at 16, rotation float1 at 24,
// frame float1 at 28.
const std::string ELEMENTS =
    "channels = [{component = \"position\" type = \"float3\" name = \"position\"} "
    "{component = \"color\" type = \"ubyte4\" name = \"color\"} "
    "{component = \"texcoord\" type = \"float2\" name = \"size\"} "
    "{component = \"texcoord\" type = \"float1\" set = 1 name = \"rotation\"} "
    "{component = \"texcoord\" type = \"float1\" set = 2 name = \"frame\"}]";
// These follow from the element sizes in declaration order: 12 + 4 + 8 + 4 + 4 = 32. `write`
// compares STRIDE with the compiled record, but the other offsets are checked only through the
// values the tests read.
constexpr u32 STRIDE = 32, COLOR_AT = 12, SIZE_AT = 16, ROTATION_AT = 24, FRAME_AT = 28;

// `writers` is pasted inside the vertex_writers list, so it may hold several entries or none, and
// they run in the order given. `elements` must be a whole "channels = [...]" setting, and `more`
// takes further billboard settings such as "sort = true".
std::string effect(const std::string& writers, const std::string& elements = ELEMENTS, const char* more = "") {
  return "clouds = [{ capacity = 4 " + CHANNELS + " visualizers = [{type = \"billboard\" material = \"smoke\" " +
         more + " " + elements + " vertex_writers = [" + writers + "]}] }]";
}

// The billboard's record starts 4 bytes into the visualizer list. The result refers into the
// cloud's own data and is not a copy, so the cloud has to outlive it.
const BillboardRecord& billboard(const TestCloud& cloud) {
  return *reinterpret_cast<const BillboardRecord*>(cloud.list(cloud.record->visualizer_offset) + 4);
}

// A test calls `live` first, then sets the channels it cares about, then calls `write`; calling
// `live` later would overwrite ages set by hand.
class VertexWriterTest : public test::ParticleTest {
protected:
  // Runs the billboard's writers over the cloud's particles into `vertices`; returns the count.
  u32 write(TestCloud& cloud, f32 t = 0, const Matrix4x4& camera = identity()) {
    // The buffer is sized with STRIDE, so a compiled stride that differs would make the offsets
    // used by the tests meaningless.
    const BillboardRecord& b = billboard(cloud);
    EXPECT_EQ(b.stride, STRIDE);
    // The 0xEE filling makes bytes that no writer touched recognisable, and it removes whatever an
    // earlier call left behind.
    vertices.assign(u64(cloud.count) * STRIDE, 0xEE);
    // The writers work on this view, and its count can drop when one of them discards vertices.
    // The cloud keeps its own count, which is why the view's count is the one returned.
    ChannelView view = cloud.view();
    // The writers' records lie one behind the other. Each run moves the cursor past the record it
    // has read, so a writer that consumes too much or too little misplaces all those after it; the
    // check after the loop catches this by comparing with the record's end.
    const u8* cursor = reinterpret_cast<const u8*>(&b) + b.writer_offset;
    for (u32 i = 0; i < b.writer_count; ++i)
      vertex_writers::run(cursor, view, vertices.data(), STRIDE, t, camera);
    EXPECT_EQ(cursor, reinterpret_cast<const u8*>(&b) + b.end);
    return view.count;
  }
  // Copies the bytes out, because the buffer is an array of u8 and reading it through a float
  // pointer would break the aliasing rules.
  f32 float_at(u32 vertex, u32 at) const {
    f32 v;
    memcpy(&v, vertices.data() + vertex * STRIDE + at, 4);
    return v;
  }
  u32 word_at(u32 vertex, u32 at) const {
    u32 v;
    memcpy(&v, vertices.data() + vertex * STRIDE + at, 4);
    return v;
  }
  // Sets age and life only. With the defaults, age over life is 0.5, so curves are sampled
  // halfway; any other channel a writer reads is up to the test.
  void live(TestCloud& cloud, u32 n, f32 age = 0.5f, f32 life = 1.0f) {
    cloud.count = n;
    for (u32 i = 0; i < n; ++i) {
      cloud.floats(AGE)[i] = age;
      cloud.floats(LIFE)[i] = life;
    }
  }
  // Holds the result of the latest `write` only, with vertex i starting at byte i * STRIDE.
  std::vector<u8> vertices;
};

TEST_F(VertexWriterTest, ColorPacksAlphaRedGreenBlue) {
  struct Case {
    const char* writer;
    f32 luminance;
    u32 expected;
  } cases[] = {
      {"{type = \"color\" opacity = [[0, 1]] gradient = [[0, [10, 20, 30]]]}", 0, 255u << 24 | 10 << 16 | 20 << 8 | 30},
      {"{type = \"color\" opacity = [[0, 0.25]] gradient = [[0, [0, 0, 0]]]}", 0, 127u << 24},
      {"{type = \"color\" opacity = [[0, 0]] gradient = [[0, [300, 0, 0]]]}", 0, (300u & 0xFF) << 16},
      {"{type = \"color\" opacity = [[0, 0]] gradient = [[0, [300, 100, -5]]] luminance = true}", 1.0f,
       255u << 16 | 100 << 8},
      {"{type = \"color\" opacity = [[0, 0]] gradient = [[0, [100, 0, 0]]] luminance = true}", 2.0f, 200u << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    TestCloud cloud(allocator, compile(effect(c.writer)), 0);
    live(cloud, 1);
    // The first three cases set 0 here and still expect their full colour, so the channel counts
    // only for a writer with luminance = true.
    cloud.floats(LUMINANCE)[0] = c.luminance;
    ASSERT_EQ(write(cloud), 1u);
    EXPECT_EQ(word_at(0, COLOR_AT), c.expected);
  }
  // Alpha is the element's byte 3, blue its byte 0.
  EXPECT_EQ(vertices[COLOR_AT + 3], 0);
  // The buffer still holds the last case, 200u << 16, whose red lies in byte 2 on a little-endian
  // machine.
  EXPECT_EQ(vertices[COLOR_AT + 2], 200);
}

// Component 0 writes the first float, 1 the second, and another number such as 7 writes both. The
// two write_float entries come first and put -1 in each half, so a half that the size writer
// leaves alone still reads -1.
TEST_F(VertexWriterTest, SizeWritesItsComponents) {
  struct Case {
    const char* component;
    f32 first, second;
  } cases[] = {{"0", 6, -1}, {"1", -1, 6}, {"7", 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    TestCloud cloud(allocator, compile(effect(std::string("{type = \"write_float\" dest = \"size\" value = -1} "
                                                          "{type = \"write_float\" dest = \"size\" value = -1 "
                                                          "offset = 1} {type = \"size\" scale = [[0, 1], [1, 3]] "
                                                          "over_system_lifetime = false component = ") +
                                              c.component + "}")),
                    0);
    live(cloud, 1);
    cloud.floats(SIZE)[0] = 3;  // times the scale at age over life 0.5: 2
    write(cloud);
    EXPECT_EQ(float_at(0, SIZE_AT), c.first);
    EXPECT_EQ(float_at(0, SIZE_AT + 4), c.second);
  }
}

// write_int with -1 sets all four colour bytes to 255, which gives the fade a full alpha to scale.
TEST_F(VertexWriterTest, DistanceFadeScalesAlphaNearTheRangeEnds) {
  TestCloud cloud(allocator, compile(effect("{type = \"write_int\" dest = \"color\" value = -1} "
                                            "{type = \"distance_fade\" near_range = 2 near_fade = 4 far_range = 100 "
                                            "far_fade = 10}")),
                  0);
  // Alpha rises over depths 2 to 6 and falls over 90 to 100. Depth 4 gives (4 - 2) / 4 * 255 =
  // 127.5, stored as 127, and depth 95 gives the same from the far side; 1 and 101 lie outside the
  // range and give 0, not a negative or wrapped value.
  const f32 depths[] = {2, 4, 50, 95, 1, 101};
  const u8 expected[] = {0, u8(f32(4 - 2) / 4 * 255), 255, u8(f32(100 - 95) / 10 * 255), 0, 0};
  live(cloud, 6);
  for (u32 i = 0; i < 6; ++i)
    cloud.vectors(POSITION)[i] = {3, depths[i], 7, 0};
  // A camera at (0, 0, 0) looking along +y.
  write(cloud);
  for (u32 i = 0; i < 6; ++i) {
    EXPECT_EQ(vertices[i * STRIDE + COLOR_AT + 3], expected[i]) << "depth " << depths[i];
    EXPECT_EQ(vertices[i * STRIDE + COLOR_AT], 255) << "only alpha changes";
  }
}

// The kill has to come last, since it judges the alpha already written and closes the gaps between
// finished vertices. Opacities {1, 0, 1} leave two vertices, with particle 2's moved into slot 1.
TEST_F(VertexWriterTest, OpacityKillDropsVerticesWithoutAlpha) {
  struct Case {
    std::vector<f32> opacities;
    std::vector<u32> kept;  // the particles whose vertices remain, in order
  } cases[] = {{{0, 1, 0}, {1}}, {{0, 0, 0}, {}}, {{1, 0, 1}, {0, 2}}};
  for (const Case& c : cases) {
    TestCloud cloud(allocator, compile(effect("{type = \"color\" opacity = [[0, 0], [1, 1]] gradient = []} "
                                              "{type = \"copy_float\" source = \"frame\" dest = \"frame\"} "
                                              "{type = \"opacity_kill\"}")),
                    0);
    const u32 n = u32(c.opacities.size());
    live(cloud, n);
    for (u32 i = 0; i < n; ++i) {
      cloud.floats(AGE)[i] = c.opacities[i];  // the opacity follows age over life
      // The frame serves as a tag that shows which particle a remaining vertex came from.
      cloud.floats(FRAME)[i] = f32(i);
    }
    // Must stop the test on a mismatch, because the loop below reads as many vertices as are
    // expected to remain.
    ASSERT_EQ(write(cloud), c.kept.size());
    for (u32 i = 0; i < c.kept.size(); ++i)
      EXPECT_EQ(float_at(i, FRAME_AT), f32(c.kept[i]));
    EXPECT_EQ(cloud.count, n) << "the particles stay";
  }
}

// The writer multiplies the height already in the vertex, so write_float has to run before it.
// Velocity (0, 3, 4) has speed 5, halfway through the range, which gives a factor of 2.75 and a
// height of 5.5. Speed 100 is held at the range's end, so the factor stays at 4.
TEST_F(VertexWriterTest, StretchAtRestScalesTheHeightByItsMinimum) {
  TestCloud cloud(allocator, compile(effect("{type = \"write_float\" dest = \"size\" value = 2 offset = 1} "
                                            "{type = \"stretch_by_velocity\" velocity_range = [0, 10] "
                                            "stretch_range = [1.5, 4]}")),
                  0);
  live(cloud, 3);
  cloud.vectors(VELOCITY)[0] = {0, 0, 0, 0};
  cloud.vectors(VELOCITY)[1] = {0, 3, 4, 0};
  cloud.vectors(VELOCITY)[2] = {0, 0, 100, 0};
  write(cloud);
  EXPECT_FLOAT_EQ(float_at(0, SIZE_AT + 4), 2 * 1.5f);
  EXPECT_FLOAT_EQ(float_at(1, SIZE_AT + 4), 2 * (5 * (4 - 1.5f) / 10 + 1.5f));
  EXPECT_FLOAT_EQ(float_at(2, SIZE_AT + 4), 2 * 4.0f);
}

// A particle at rest has no direction and must get exactly 0. Velocity (1, 0, 0) points away from
// minus x and gives -pi/2. For (0, 5, 2) the y part runs along the view and drops out, leaving
// plain +z and an angle of 0.
TEST_F(VertexWriterTest, RotateByVelocityMeasuresFromTheCamerasZTowardsMinusX) {
  TestCloud cloud(allocator, compile(effect("{type = \"rotate_by_velocity\"}")), 0);
  live(cloud, 3);
  cloud.vectors(VELOCITY)[0] = {0, 0, 0, 0};
  cloud.vectors(VELOCITY)[1] = {1, 0, 0, 0};
  cloud.vectors(VELOCITY)[2] = {0, 5, 2, 0};
  write(cloud);
  EXPECT_EQ(float_at(0, ROTATION_AT), 0.0f);
  EXPECT_FLOAT_EQ(float_at(1, ROTATION_AT), -f32(M_PI) / 2);
  EXPECT_FLOAT_EQ(float_at(2, ROTATION_AT), 0.0f);
}

// The frame -0.5 must become -1, which tells flooring from cutting off the fraction. Rotation is
// copied from the same channel after the floor and still gets the raw value, so flooring changes
// the vertex and not the particle.
TEST_F(VertexWriterTest, CopiesAndFloors) {
  TestCloud cloud(allocator, compile(effect("{type = \"copy_vector3\" source = \"position\" dest = \"position\"} "
                                            "{type = \"copy_float_and_floor\" source = \"frame\" dest = \"frame\"} "
                                            "{type = \"copy_float\" source = \"frame\" dest = \"rotation\"}")),
                  0);
  const f32 frames[] = {2.7f, 2.0f, -0.5f};
  const f32 floors[] = {2, 2, -1};
  live(cloud, 3);
  for (u32 i = 0; i < 3; ++i) {
    cloud.floats(FRAME)[i] = frames[i];
    // The 9 is a marker: writing a fourth float would land on the colour at byte 12, which is
    // checked below for its untouched filling.
    cloud.vectors(POSITION)[i] = {f32(i), 2, 3, 9};
  }
  write(cloud);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(float_at(i, FRAME_AT), floors[i]);
    EXPECT_EQ(float_at(i, ROTATION_AT), frames[i]);
    EXPECT_EQ(float_at(i, 0), f32(i));
    EXPECT_EQ(float_at(i, 8), 3.0f);
    EXPECT_EQ(word_at(i, COLOR_AT), 0xEEEEEEEEu) << "the fourth component is not written";
  }
}

// Pins the binary layout, so the numbers change whenever the record does. Elements keep their
// declared order: index 1 is the colour and index 3 the rotation, whose set = 1 becomes its
// semantic index. The single opacity_kill takes 8 bytes from offset 232, and the cloud's record
// ends where the billboard does.
TEST_F(VertexWriterTest, BillboardRecordsItsElementsAndWriters) {
  TestCloud cloud(allocator, compile(effect("{type = \"opacity_kill\"}", ELEMENTS, "sort = true")), 0);
  const BillboardRecord& b = billboard(cloud);
  EXPECT_EQ(b.material, IdString32("smoke").id());
  EXPECT_EQ(b.sort, 1);
  ASSERT_EQ(b.element_count, 5u);
  EXPECT_EQ(b.elements[1].semantic, 5u);
  EXPECT_EQ(b.elements[1].format, 4u);
  EXPECT_EQ(b.elements[3].semantic, 4u);
  EXPECT_EQ(b.elements[3].semantic_index, 1u);
  EXPECT_EQ(b.elements[4].input_slot, 0u);
  EXPECT_EQ(b.writer_count, 1u);
  EXPECT_EQ(b.writer_offset, 232u);
  EXPECT_EQ(b.end, 232u + 8u);
  EXPECT_EQ(cloud.record->size, cloud.record->visualizer_offset + 4 + b.end);
}

// Messages that begin with "cloud 0" count clouds from zero, while paths such as clouds[1] count
// from one; both mean the same cloud. The text is compared whole, including the quoted assertion
// conditions, so rewording such a condition breaks these cases.
TEST_F(VertexWriterTest, RefusesWhatWouldWriteOutsideItsElement) {
  auto element = [](const char* component, const char* type, const char* name) {
    return std::string("{component = \"") + component + "\" type = \"" + type + "\" name = \"" + name + "\"} ";
  };
  // Names run from t0 to t10, so the eleventh element is the first one beyond the limit of 10.
  std::string eleven;
  for (u32 i = 0; i < 11; ++i)
    eleven += element("texcoord", "float1", ("t" + std::to_string(i)).c_str());
  // For write_float the offset counts floats: offset 1 ends at byte 8, too far for a 4-byte
  // element. A size writer without a component fills both floats and so needs 8 bytes as well.
  // Equal ends of velocity_range are refused because the stretch is interpolated across that
  // range's width, which would be zero.
  struct Case {
    std::string writers, elements;
    const char* more;
    const char* message;
  } cases[] = {
      {"{type = \"copy_vector3\" source = \"position\" dest = \"frame\"}", ELEMENTS, "",
       "fx/test.particles: cloud 0: copy_vector3: the vertex element \"frame\" has 4 bytes; 12 are written into it"},
      {"{type = \"write_float\" dest = \"rotation\" offset = 1}", ELEMENTS, "",
       "fx/test.particles: cloud 0: write_float: the vertex element \"rotation\" has 4 bytes; 8 are written into it"},
      {"{type = \"write_float\" dest = \"size\" offset = -1}", ELEMENTS, "",
       "fx/test.particles: clouds[1].visualizers[1].vertex_writers[1].offset is the number -1, where an "
       "integer from 0 to 2 is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"{type = \"size\" scale = [] over_system_lifetime = false}", "channels = [" + element("texcoord", "float1", "size") + "]", "",
       "fx/test.particles: cloud 0: size: the vertex element \"size\" has 4 bytes; 8 are written into it"},
      {"{type = \"stretch_by_velocity\" velocity_range = [2, 2] stretch_range = [1, 2]}", ELEMENTS, "",
       "fx/test.particles: cloud 0: stretch_by_velocity: the ends of \"velocity_range\" are equal (2)"},
      {"{type = \"copy_float\" source = \"velocity\" dest = \"frame\"}", ELEMENTS, "",
       "fx/test.particles: cloud 0: copy_float: the channel \"velocity\" is a vector3 channel; a float channel is "
       "needed"},
      {"{type = \"copy_float\" source = \"frame\" dest = \"uv\"}", ELEMENTS, "",
       "fx/test.particles: cloud 0: copy_float: the vertex element \"uv\" is not declared"},
      {"", "channels = [" + eleven + "]", "",
       "fx/test.particles: cloud 0: billboard: the vertex element \"t10\" is one more than the 10 a billboard holds"},
      {"", "channels = [" + element("color", "ubyte4", "c") + element("texcoord", "float2", "c") + "]", "",
       "fx/test.particles: cloud 0: billboard: two vertex elements are named \"c\""},
      {"", "channels = [" + element("color", "ubyte4", "c") + "]", "sort = true",
       "fx/test.particles: cloud 0: billboard: it sorts by depth but has no position element"},
      {"", "channels = [" + element("position", "float2", "p") + "]", "sort = true",
       "fx/test.particles: cloud 0: billboard: it sorts by depth but has no float3 position element"},
      {"", "channels = [" + element("normal", "float3", "n") + "]", "",
       "fx/test.particles: clouds[1].visualizers[1].channels[1].component is the string \"normal\", where one of "
       "\"position\", \"texcoord\", \"color\" is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"", "channels = [" + element("color", "float4", "c") + "]", "",
       "fx/test.particles: clouds[1].visualizers[1].channels[1].type is the string \"float4\", where one of "
       "\"float1\", \"float2\", \"float3\", \"ubyte4\" is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{type = \"glow\"}", ELEMENTS, "",
       "fx/test.particles: clouds[1].visualizers[1].vertex_writers[1].type is the string \"glow\", where one of "
       "\"copy_vector3\", \"write_float\", \"write_int\", \"size\", \"color\", \"copy_float\", "
       "\"rotate_by_velocity\", \"copy_float_and_floor\", \"distance_fade\", \"opacity_kill\", "
       "\"stretch_by_velocity\" is wanted\nAssertion failed: variant != nullptr\n"},
      {"{type = \"size\" scale = [] over_system_lifetime = false component = \"y\"}", ELEMENTS, "",
       "fx/test.particles: clouds[1].visualizers[1].vertex_writers[1].component is the string \"y\", where an integer "
       "from 0 to 2147483647 is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"{type = \"size\" scale = []}", ELEMENTS, "",
       "fx/test.particles: clouds[1].visualizers[1].vertex_writers[1] has no \"over_system_lifetime\"\n"
       "Assertion failed: object.has(name) && !object[name].is_nil()\n"},
      {"{type = \"size\" scale = [] over_system_lifetime = \"yes\"}", ELEMENTS, "",
       "fx/test.particles: clouds[1].visualizers[1].vertex_writers[1].over_system_lifetime is the string "
       "\"yes\", where true or false is wanted\nAssertion failed: fits(*key, m.value)\n"},
  };
  for (const Case& c : cases) {
    // The trace joins both texts because many cases have no writers and differ only in their
    // elements.
    SCOPED_TRACE(c.writers + c.elements);
    EXPECT_EQ(refusal(effect(c.writers, c.elements, c.more)), c.message);
  }
}

}  // namespace
}  // namespace vertex_writers_test
}  // namespace tundra
