/*
 * Checks the compiler that turns effect text into one binary block, and the load check that must
 * accept that block before it is used. The block starts with an 8-byte header, the life time and
 * the cloud count, followed by the clouds, each a 124-byte record and then its initializer,
 * simulator and visualizer lists. The tests compile short texts and compare bytes, offsets and
 * sizes with literal numbers, so a change of layout has to be made here too. Refused texts are
 * compared with the full error message. The last tests damage a good block field by field, then
 * load and unload one.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "tests/application/particle/particle_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra {
namespace {

using test::TestCloud;

// Copies the four bytes out instead of casting the pointer: the block is plain bytes, and reading
// it through an f32 pointer would break the aliasing rules.
f32 float_at(const u8* p) {
  f32 v;
  memcpy(&v, p, 4);
  return v;
}
u32 word_at(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

class EffectCompileTest : public test::ParticleTest {};

TEST_F(EffectCompileTest, EffectHeaderHoldsLifeTimeAndCloudCount) {
  struct Case {
    const char* text;
    f32 life_time;
  } cases[] = {{"", FLT_MAX}, {"life_time = 2", 2.0f}, {"life_time = 0.5", 0.5f}, {"life_time = 0", 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u32 size = 0;
    // The text without a life_time compiles to FLT_MAX, while an explicit 0 stays 0, so a zero
    // life time must not be taken for a missing key.
    const u8* effect = compile(c.text, &size);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(float_at(effect), c.life_time);
    EXPECT_EQ(word_at(effect + 4), 0u);
  }
}

// The capacity is cut to a whole number, 10.9 to 10, not rounded. With no channels or lists a
// cloud takes just its record, so two of them after the header make 8 + 2 * 124 = 256 bytes.
TEST_F(EffectCompileTest, AnEmptyCloudIsItsHeaderAlone) {
  u32 size = 0;
  const u8* effect = compile("clouds = [{capacity = 10.9} {capacity = 3}]", &size);
  ASSERT_EQ(size, 8u + 2 * 124u);
  TestCloud first(allocator, effect, 0), second(allocator, effect, 1);
  const CloudRecord& r = *first.record;
  EXPECT_EQ(r.capacity, 10u);
  EXPECT_EQ(r.channels.count, 0u);
  EXPECT_EQ(r.channels.stride, 0u);
  // The offsets count from the start of the cloud's own record, not of the effect. Empty lists
  // still have offsets: they point at the end of the record, which is also the cloud's size.
  for (u32 offset : {r.initializer_offset, r.simulator_offset, r.visualizer_offset, r.size})
    EXPECT_EQ(offset, 124u);
  EXPECT_EQ(r.initializer_count + r.simulator_count + r.visualizer_count + r.simulator_state_size, 0u);
  const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(r.transform, identity, sizeof identity), 0);
  EXPECT_EQ(second.record->capacity, 3u);
}

// Vector3 channels are laid out before float channels whichever key comes first in the text, and
// within a kind the declared order holds, so "z" precedes "a". Swapping the two keys must
// therefore give the same bytes.
TEST_F(EffectCompileTest, ChannelOffsetsFollowTheDeclarationNotTheNames) {
  const char* orders[] = {
      "vector3_channels = [\"v\"] float_channels = [\"z\", \"a\"]",
      "float_channels = [\"z\", \"a\"] vector3_channels = [\"v\"]",
  };
  std::vector<std::vector<u8>> blobs;
  for (const char* order : orders) {
    u32 size = 0;
    const u8* effect = compile(std::string("clouds = [{capacity = 2 ") + order +
                                   " initializers = [{type = \"zero\" channel = \"v\"} {type = \"zero\" channel = \"z\"} "
                                   "{type = \"zero\" channel = \"a\"}]}]",
                               &size);
    // Each result is copied into a vector of its own, so that both can be compared after the loop.
    blobs.emplace_back(effect, effect + size);
  }
  EXPECT_EQ(blobs[0], blobs[1]);
  TestCloud cloud(allocator, blobs[0].data(), 0);
  EXPECT_EQ(cloud.record->channels.count, 3u);
  // A vector3 takes 16 bytes, not 12, which makes the stride 16 + 4 + 4 = 24.
  EXPECT_EQ(cloud.record->channels.stride, 24u);
  EXPECT_EQ(cloud.record->channels.sizes[0], 16u);
  EXPECT_EQ(cloud.record->channels.sizes[1], 4u);
  EXPECT_EQ(cloud.record->channels.sizes[2], 4u);
  EXPECT_EQ(cloud.record->channels.sizes[3], 0u);  // not a channel: zero
  const u8* zero = cloud.list(cloud.record->initializer_offset);
  // A "zero" initializer is 12 bytes long, with the channel's offset at byte 4 and its size at
  // byte 8. The second record, for z, starts at byte 12 and holds 16 and 4.
  const u32 expected[3][2] = {{0, 16}, {16, 4}, {20, 4}};  // offset and size of v, z and a
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(word_at(zero + 12 * i + 4), expected[i][0]) << i;
    EXPECT_EQ(word_at(zero + 12 * i + 8), expected[i][1]) << i;
  }
}

// Builds a declaration of n float channels, c0 to c(n-1). The names are separated by spaces alone,
// which the text format takes as well as commas.
std::string channels(u32 n) {
  std::string names = "float_channels = [";
  for (u32 i = 0; i < n; ++i)
    names += "\"c" + std::to_string(i) + "\" ";
  return names + "]";
}

// Sixteen float channels fill the table exactly, with a stride of 16 * 4 = 64. One more is refused
// by an error that names the key at which the limit was crossed.
TEST_F(EffectCompileTest, HoldsSixteenChannels) {
  const u8* effect = compile("clouds = [{capacity = 1 " + channels(16) + "}]");
  ASSERT_NE(effect, nullptr);
  TestCloud cloud(allocator, effect, 0);
  EXPECT_EQ(cloud.record->channels.count, 16u);
  EXPECT_EQ(cloud.record->channels.stride, 64u);
  EXPECT_EQ(refusal("clouds = [{capacity = 1 " + channels(17) + "}]"),
            "fx/test.particles: clouds[1].float_channels is an array, where an array that keeps the cloud within "
            "its 16 channels is wanted\nAssertion failed: r.channels.count < CloudChannels::MAX_CHANNELS\n");
}

// An emitter compiles to extra simulator records behind the listed ones, the rate emitter before
// the burst emitter. A rate of 0 or an empty burst list adds neither a record nor state, and each
// emitter that is added needs 8 bytes of state.
TEST_F(EffectCompileTest, EmittersFollowTheSimulatorsRateFirst) {
  struct Case {
    const char* emitter;
    std::vector<u32> kinds;
    u32 state;
  } cases[] = {
      {"", {simulators::AGE_AGE}, 0},
      {"emitter = {rate = 0}", {simulators::AGE_AGE}, 0},
      {"emitter = {rate = 0 bursts = []}", {simulators::AGE_AGE}, 0},
      {"emitter = {rate = 10 bursts = [[0, 5]]}",
       {simulators::AGE_AGE, simulators::RATE_EMITTER, simulators::BURST_EMITTER}, 16},
      {"emitter = {bursts = [[0, 5]]}", {simulators::AGE_AGE, simulators::BURST_EMITTER}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emitter);
    // The cloud under test is the second one, so its index is 1 and an emitter record that merely
    // held zero would be noticed.
    const u8* effect = compile(std::string("clouds = [{capacity = 0} {capacity = 4 float_channels = [\"age\", \"life\"] "
                                           "simulators = [{type = \"age_age\"}] ") +
                               c.emitter + "}]");
    TestCloud cloud(allocator, effect, 1);
    ASSERT_EQ(cloud.record->simulator_count, c.kinds.size());
    EXPECT_EQ(cloud.record->simulator_state_size, c.state);
    const u8* record = cloud.list(cloud.record->simulator_offset);
    for (u32 kind : c.kinds) {
      EXPECT_EQ(word_at(record), kind);
      if (kind == simulators::RATE_EMITTER || kind == simulators::BURST_EMITTER) {
        // An emitter record ends with the index of the cloud it spawns into, so that word is found
        // by stepping back 4 bytes from the record's end, whatever the kind's size.
        EXPECT_EQ(word_at(record + simulators::record_size(kind) - 4), 1u) << "its own cloud's index";
      }
      record += simulators::record_size(kind);
    }
    // Walking the records by their sizes must end where the visualizer list begins: the lists lie
    // back to back, and a wrong record size would throw off each later step.
    EXPECT_EQ(record, cloud.list(cloud.record->visualizer_offset));
  }
}

// The matrix keeps its translation in elements 12 to 14, the fourth row. The first cloud has zero
// angles and must give the exact identity rotation, so it is compared without tolerance; the
// second checks the rotation alone.
TEST_F(EffectCompileTest, OffsetIsATranslationAndTwoAngles) {
  const u8* effect = compile("clouds = [{capacity = 0 offset = [1, 2, 3, 0, 0]} "
                             "{capacity = 0 offset = [0, 0, 0, 0.5, 0.25]}]");
  TestCloud moved(allocator, effect, 0), turned(allocator, effect, 1);
  const f32 expected[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  for (u32 i = 0; i < 16; ++i)
    EXPECT_EQ(moved.record->transform[i], expected[i]) << i;
  const f32* m = turned.record->transform;
  const f32 a = 0.5f, b = 0.25f;
  const f32 rows[12] = {std::cos(a) * std::cos(b), std::cos(a) * std::sin(b), -std::sin(a), 0,
                        -std::sin(b),              std::cos(b),              0,            0,
                        std::sin(a) * std::cos(b), std::sin(a) * std::sin(b), std::cos(a), 0};
  for (u32 i = 0; i < 12; ++i)
    EXPECT_FLOAT_EQ(m[i], rows[i]) << i;
}

// Each of these grids needs 24 + 16 * 256 * 256 = 1048600 bytes of state, so a modest number of
// them reaches the limit on a cloud's total size.
std::string grids(u32 n) {
  std::string list;
  for (u32 i = 0; i < n; ++i)
    list += "{type = \"grid_collision\" restitution = 0 friction = 0 grid_size = 1 grid_cells = 256}";
  return list;
}

TEST_F(EffectCompileTest, RefusesCloudsThatCannotBeMade) {
  // Fifteen vector3 channels and one float channel make 15 * 16 + 4 = 244 bytes a particle,
  // 244000000 bytes for the million. With 1900 grids the total is 2236340000 bytes, above the
  // limit of 2147483648; with 1700 it is 2026620000 and fits.
  const std::string big_cloud =
      "capacity = 1000000 vector3_channels = [\"position\", \"velocity\", \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", "
      "\"g\", \"h\", \"i\", \"j\", \"k\", \"l\", \"m\"] float_channels = [\"bounces\"] ";
  // Messages about a key's value give its path with clouds counted from 1, while messages about a
  // whole cloud, such as one with two channels of the same name, count from 0. Both styles are
  // compared word for word.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"clouds = [{capacity = -1}]", "fx/test.particles: clouds[1].capacity is the number -1, where a number from 0 to "
       "1e+06 is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = 0} {capacity = 1000001}]", "fx/test.particles: clouds[2].capacity is the number 1000001, "
       "where a number from 0 to 1e+06 is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = 1e30}]", "fx/test.particles: clouds[1].capacity is the number 1e+30, where a number from 0 "
       "to 1e+06 is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = 4 emitter = {rate = -1}}]", "fx/test.particles: clouds[1].emitter.rate is the number -1, "
       "where a number of 0 or more is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = 4 emitter = {rate = \"fast\"}}]", "fx/test.particles: clouds[1].emitter.rate is the "
       "string \"fast\", where a number of 0 or more is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = 4 offset = [1 2 3]}]", "fx/test.particles: clouds[1].offset is an array, where an array "
       "of 5 numbers is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = 1 float_channels = [\"age\", \"life\", \"age\"]}]",
       "fx/test.particles: cloud 0: two channels are named \"age\""},
      {"clouds = [{capacity = 1 vector3_channels = [\"p\"] float_channels = [\"p\"]}]",
       "fx/test.particles: cloud 0: two channels are named \"p\""},
      {"clouds = [{" + big_cloud + "simulators = [" + grids(1900) + "]}]",
       "fx/test.particles: cloud 0: 1000000 particles of 244 bytes and 1992340000 bytes of simulator state exceed "
       "2147483648 bytes"},
      {"clouds = [{capacity = 1 visualizers = [{type = \"sprite\"}]}]",
       "fx/test.particles: clouds[1].visualizers[1].type is the string \"sprite\", where one of \"billboard\" is "
       "wanted\nAssertion failed: variant != nullptr\n"},
      {"clouds = {}", "fx/test.particles: clouds is an object, where an array of objects is wanted\nAssertion failed: "
                      "fits(*key, m.value)\n"},
      {"life_time = -1", "fx/test.particles: life_time is the number -1, where a number of 0 or more is "
                         "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"life_time = \"long\"", "fx/test.particles: life_time is the string \"long\", where a number of 0 or more is "
                                "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = \"many\"}]", "fx/test.particles: clouds[1].capacity is the string \"many\", where a "
       "number from 0 to 1e+06 is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"clouds = [{capacity = 1 float_channels = [1]}]", "fx/test.particles: clouds[1].float_channels[1] is the "
       "number 1, where a string is wanted\nAssertion failed: fits(*key, m.value)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    EXPECT_EQ(refusal(c.text), c.message);
  }
  // The same cloud with fewer grids fits.
  EXPECT_NE(compile("clouds = [{" + big_cloud + "simulators = [" + grids(1700) + "]}]"), nullptr);
}

TEST_F(EffectCompileTest, ARefusedEffectGivesNothingWhereTheReporterReturns) {
  // While this object lives, a reported error returns to its caller, so the compiler has to back
  // out by itself. The texts fail at different stages: a missing "life" channel, a bad capacity,
  // 18 channels, and a vertex writer whose source is not declared.
  test::ReturningErrors returning;
  const char* texts[] = {
      "clouds = [{capacity = 4 float_channels = [\"age\"] simulators = [{type = \"age_age\"}]}]",
      "clouds = [{capacity = -5}]",
      "clouds = [{capacity = 1 float_channels = [\"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\" \"h\" \"i\" \"j\" \"k\" "
      "\"l\" \"m\" \"n\" \"o\" \"p\" \"q\" \"r\"]}]",
      "clouds = [{capacity = 1 visualizers = [{type = \"billboard\" material = \"m\" channels = [{component = "
      "\"position\" type = \"float3\" name = \"p\"}] vertex_writers = [{type = \"copy_vector3\" source = \"x\" "
      "dest = \"p\"}]}]}]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Starts at 1 so that the zero expected afterwards must have been written by the refused
    // compile.
    u32 size = 1;
    void* block = particles_resource::compile_effect(text, u32(strlen(text)), allocator, size, test::EFFECT_NAME);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

// The load check against damage at each place the runtime trusts: an effect of one cloud with an
// initializer, a grid, a spawn into a cloud and a billboard with a vertex writer, each field
// damaged in turn.
TEST_F(EffectCompileTest, TheLoadCheckRefusesEveryDamagedField) {
  u32 size = 0;
  const u8* effect = compile(R"(clouds = [{
	capacity = 4
	vector3_channels = ["position", "velocity"]
	float_channels = ["bounces", "spawn"]
	initializers = [{type = "position_box" x = [0, 0] y = [0, 0] z = [0, 0]}]
	simulators = [
		{type = "grid_collision" restitution = 1 friction = 0 grid_size = 4 grid_cells = 2}
		{type = "rate_spawn" particles_per_second = 1 cloud = 0}
	]
	visualizers = [{type = "billboard" material = "m" channels = [{component = "position" type = "float3" name = "p"}]
	                vertex_writers = [{type = "copy_vector3" source = "position" dest = "p"}]}]
}])",
                             &size);
  ASSERT_NE(effect, nullptr);
  // The cloud at 8, its initializer at 132, the grid at 164, the spawn at 204, the visualizer's
  // kind at 232, its billboard record at 236 and the writer at 468.
  ASSERT_EQ(size, 8u + 124 + 32 + 40 + 28 + 4 + 232 + 12);
  // The undamaged block has to pass first, or the refusals below would prove nothing about the
  // single fields.
  const std::vector<u8> good(effect, effect + size);
  EXPECT_TRUE(particles_resource::check(good.data(), good.size()));
  struct Case {
    const char* what;
    u32 offset;  // of a u32 field
    u32 value;
  };
  // Values are chosen so that one rule at a time is broken. For example, 0x04100410 stores the
  // channel sizes as 16, 4, 16, 4, which still add up to the stride of 40, so just their order is
  // wrong. The cloud's true size is 472: 476 runs past the end of the block and 468 cuts into the
  // last writer.
  const Case cases[] = {
      {"a negative life time", 0, 0xbf800000},
      {"a NaN life time", 0, 0x7fc00000},
      {"cloud count", 4, 2},
      {"capacity", 8, particles_resource::MAX_CAPACITY + 1},
      {"channel count", 12, 17},
      {"channel stride", 16, 60},
      {"channel size", 20, 8},
      {"a vector3 channel after a float channel", 20, 0x04100410},
      {"initializer offset", 8 + 96, 128},
      {"simulator count", 8 + 100, 3},
      {"simulator state size", 8 + 108, 24 + 16 * 4 + 1},
      {"visualizer count", 8 + 112, 2},
      {"cloud size", 8 + 120, 476},
      {"a cloud shorter than its lists", 8 + 120, 468},
      {"initializer kind", 132, 99},
      {"initializer channel", 136, 4},
      {"grid channel of the wrong size", 164 + 12, 0},
      {"grid cells", 164 + 32, 1},
      {"spawn target", 204 + 16, 1},
      {"visualizer kind", 232, 1},
      {"element count", 236 + 12, 11},
      {"element format", 236 + 16 + 4, 3},
      {"vertex stride", 236 + 216, 16},
      {"vertex writer count", 236 + 220, 2},
      {"vertex writer element", 468 + 8, 4},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps an earlier damage from causing a later refusal.
    std::vector<u8> damaged = good;
    memcpy(damaged.data() + c.offset, &c.value, 4);
    EXPECT_FALSE(particles_resource::check(damaged.data(), damaged.size())) << c.what;
  }
  // The clouds must end exactly at the end of the block: one byte fewer or one byte more is
  // refused, and so are 7 bytes, too few for the 8-byte header.
  EXPECT_FALSE(particles_resource::check(good.data(), good.size() - 1)) << "a cut end";
  std::vector<u8> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(particles_resource::check(longer.data(), longer.size())) << "bytes past the last cloud";
  EXPECT_FALSE(particles_resource::check(good.data(), 7)) << "no header";
}

// The runtime type reads through the check: damaged bytes are refused naming the resource, good
// ones come back whole, and an unloaded effect waits for the render side before it is freed.
TEST_F(EffectCompileTest, TheRuntimeTypeLoadsCheckedEffectsAndFreesThemAfterTheFence) {
  u32 size = 0;
  const u8* effect = compile("life_time = 3 clouds = [{capacity = 2 vector3_channels = [\"position\"]}]", &size);
  ASSERT_NE(effect, nullptr);
  // The bytes come in by value, so they stay alive in the lambda until the archive that reads from
  // them is gone.
  auto load = [&](std::string bytes) {
    InputArchive archive(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
    const IdString64 name("fx/loaded");
    return particles_resource::load(nullptr, &name, archive, allocator, nullptr);
  };
  const std::string good(reinterpret_cast<const char*>(effect), size);
  EXPECT_FATAL(load(good.substr(0, size - 4)), "Corrupt particles resource fx/loaded");
  // Taken right before the good load, so equal totals at the end mean that what the load took from
  // the default allocator has been given back.
  const u32 before = default_allocator()->total_allocated();
  void* loaded = load(good);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(memcmp(loaded, effect, size), 0);
  // The order matters: the effect is unloaded first, then a fence is created behind it, and the
  // passing of that fence lets the block go.
  particles_resource::unload(nullptr, loaded, allocator, nullptr);
  particles_resource::fence_created();
  particles_resource::fence_passed();
  EXPECT_EQ(default_allocator()->total_allocated(), before) << "no world ran it: freed at the fence";
}

}  // namespace
}  // namespace tundra
