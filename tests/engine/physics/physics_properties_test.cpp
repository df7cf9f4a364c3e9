/*
 * Checks the physics properties format from source text to running engine. Source text is compiled
 * to bytes that are compared with a layout written by hand, then loaded back into tables that are
 * looked up by name or id. Malformed sources and damaged bytes go through the same two steps and
 * must give exact messages, both where an error is fatal and where the reporter returns. The last
 * tests follow the one shared state, the list of resources online whose newest is the global, so
 * they must leave that list empty for the tests that come after.
 */
#include "engine/physics/physics_properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/thread_registry.h"
#include "tests/foundation/resource/resource_data.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

namespace pp = physics_properties;

// Doubles as the prefix of compile errors and, in the callback test, as the path of a real file
// below the source directory.
constexpr const char* SOURCE = "core/physics.physics_properties";
constexpr const char* RESOURCE = "core/physics";

// The compiled form written out by hand.
class Expected {
public:
  // The version is the first u32 of the file, so the constructor writes it before a chain can add
  // sections. Expected(0) followed by substr(4) drops it again and gives the bytes of a bare
  // entry.
  explicit Expected(u32 version = physics_properties::VERSION) { u32v(version); }
  Expected& u32v(u32 v) { return put(&v, 4); }
  Expected& u64v(u64 v) { return put(&v, 8); }
  Expected& f32v(f32 v) { return put(&v, 4); }
  // Names are stored as their 32-bit id and not as text, which is why loaded keys have no text to
  // show.
  Expected& id(const char* name) { return u32v(IdString32(name).id()); }
  // One material entry is seven 4-byte fields, 28 bytes: id, dynamic friction, static friction,
  // restitution, density, friction combine mode, restitution combine mode. The damage offsets
  // further down count on this order.
  Expected& material(const char* name, f32 df, f32 sf, f32 r, f32 d, u32 fm, u32 rm) {
    return id(name).f32v(df).f32v(sf).f32v(r).f32v(d).u32v(fm).u32v(rm);
  }
  Expected& default_material(const char* name) { return material(name, 0.1f, 0.1f, 0.2f, 1.0f, 0, 0); }
  // A shape entry is 4 + 4 + 8 + 8 = 24 bytes. The two masks come from the shape's collision
  // filter, already resolved by the compiler, so the filter's name is not stored with the shape.
  Expected& shape(const char* name, u32 flags, u64 is, u64 collides_with) {
    return id(name).u32v(flags).u64v(is).u64v(collides_with);
  }
  // An actor entry is nine 4-byte fields, 36 bytes, with the mass 8 bytes in, after the id and the
  // flags.
  Expected& actor(const char* name, u32 flags, f32 mass, f32 fraction, f32 x, f32 y, f32 z, f32 linear, f32 angular) {
    return id(name).u32v(flags).f32v(mass).f32v(fraction).f32v(x).f32v(y).f32v(z).f32v(linear).f32v(angular);
  }
  Expected& filter(const char* name, u64 is, u64 collides_with) { return id(name).u64v(is).u64v(collides_with); }
  // Lets a finished chain stand directly where a case table wants a std::string.
  operator std::string() const { return bytes; }
  std::string bytes;

private:
  // Appends the value's bytes as they lie in memory, with no padding between fields, so the
  // expected form has the byte order of the machine running the test.
  Expected& put(const void* p, size_t n) {
    bytes.append(static_cast<const char*>(p), n);
    return *this;
  }
};

// "collision_types = [t0, ..., t(n-1)]"
std::string types(int n) {
  // types(3) gives collision_types = ["t0", "t1", "t2"] and a newline. The number in a name is
  // also its bit in the masks: t0 is 1, t1 is 2, t2 is 4.
  std::string s = "collision_types = [";
  for (int i = 0; i < n; ++i)
    s += (i ? ", \"t" : "\"t") + std::to_string(i) + "\"";
  return s + "]\n";
}

// Sections that a case does not give, empty.
std::string with_sections(const std::string& source) {
  std::string s = source;
  for (const char* key : {"collision_filters", "materials", "shapes", "actors"}) {
    // A plain text search for the key followed by " =", so a case must write its sections with
    // that spacing or it gets a second, empty one. collision_types is not in the list and stays
    // absent unless the case gives it.
    if (source.find(std::string(key) + " =") == std::string::npos)
      s += std::string("\n") + key + " = {}";
  }
  return s;
}

// Keeps compile and load apart so that a test can alter the bytes in between. What load returns
// belongs to the test, which must hand it to unload.
class PhysicsPropertiesTest : public TracedTest {
protected:
  // The compiler leaves its output in memory from the fixture's allocator. It is copied to a
  // string and released here, so that later checks for zero live allocations see just what the
  // loader left behind.
  std::string compile(const std::string& source) {
    CompileOutput out;
    pp::compile_text(source.data(), u32(source.size()), SOURCE, allocator, out);
    std::string bytes(static_cast<const char*>(out.data), out.size);
    allocator.deallocate(out.data);
    return bytes;
  }
  // Reads the bytes through an archive that lives for this call alone, so a temporary string may
  // be passed. The result is null when the bytes are refused and the error reporter returns.
  PhysicsProperties* load(const std::string& bytes) {
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
                    allocator);
    const String text(RESOURCE);
    const IdString64 name(text);
    return static_cast<PhysicsProperties*>(pp::load(nullptr, &name, in, allocator, nullptr));
  }
  void unload(PhysicsProperties* r) { pp::unload(nullptr, r, allocator, nullptr); }
};

// The expected sections stand in stored order: materials, shapes, actors, filters, each a count
// followed by its entries. Four empty sections therefore make 4 + 4 * 4 = 20 bytes. The combine
// modes are stored as average 0, min 1, multiply 2 and max 3.
TEST_F(PhysicsPropertiesTest, CompilesSourcesToTheStoredForm) {
  // Leaving nothing out sets all 64 bits, also those that no listed type uses. Leaving out t1
  // clears bit 1, which is the ~u64(2) in the cases below.
  const u64 ALL = ~u64(0);
  struct Case {
    const char* what;
    std::string source;
    std::string expected;
  };
  const Case cases[] = {
      {"four empty sections: the 20-byte resource", with_sections(""),
       Expected().u32v(0).u32v(0).u32v(0).u32v(0)},
      {"no collision types: masks from an empty list",
       with_sections("collision_filters = { f = { is = [] collides_with_all_except = [] } }"),
       Expected().u32v(0).u32v(0).u32v(0).u32v(1).filter("f", 0, ALL)},
      {"64 types, the last one bit 63",
       with_sections(types(64) + "collision_filters = { f = { is = [\"t63\", \"t0\"] collides_with = [\"t62\"] } }"),
       Expected().u32v(0).u32v(0).u32v(0).u32v(1).filter("f", (u64(1) << 63) | 1, u64(1) << 62)},
      {"all-except replaces collides_with: empty, then without the second type",
       with_sections(types(3) +
                     "collision_filters = { a = { collides_with = [\"t0\"] collides_with_all_except = [] } }"),
       Expected().u32v(0).u32v(0).u32v(0).u32v(1).filter("a", 0, ALL)},
      {"all-except with the second type",
       with_sections(types(3) + "collision_filters = { b = { collides_with_all_except = [\"t1\"] } }"),
       Expected().u32v(0).u32v(0).u32v(0).u32v(1).filter("b", 0, ALL & ~u64(2))},
      {"a null all-except is absent",
       with_sections(types(3) + "collision_filters = { c = { collides_with = [\"t2\"] collides_with_all_except = null } }"),
       Expected().u32v(0).u32v(0).u32v(0).u32v(1).filter("c", 0, 4)},
      {"material defaults; an integer density",
       with_sections("materials = { m = { density = 2 } }"),
       Expected().u32v(1).material("m", 0.1f, 0.1f, 0.2f, 2.0f, 0, 0).u32v(0).u32v(0).u32v(0)},
      {"no keys: the defaults", with_sections("materials = { m = {} }"),
       Expected().u32v(1).default_material("m").u32v(0).u32v(0).u32v(0)},
      {"combine modes by name",
       with_sections("materials = { m = { friction_combine_mode = \"max\" restitution_combine_mode = \"multiply\" "
                     "dynamic_friction = 0.5 static_friction = 0.75 } n = { "
                     "restitution_combine_mode = \"min\" } o = { friction_combine_mode = \"average\" } }"),
       [] {
         // Entries go in id order.
         std::vector<std::pair<u32, std::string>> m = {
             {IdString32("m").id(), Expected(0).material("m", 0.5f, 0.75f, 0.2f, 1.0f, 3, 2).bytes.substr(4)},
             {IdString32("n").id(), Expected(0).material("n", 0.1f, 0.1f, 0.2f, 1.0f, 0, 1).bytes.substr(4)},
             {IdString32("o").id(), Expected(0).default_material("o").bytes.substr(4)}};
         // The ids do not follow the alphabet, so the expected entries are sorted at run time by
         // the first member of the pair, as the compiler must do.
         std::sort(m.begin(), m.end());
         Expected e;
         e.u32v(3);
         // Entries are joined as raw bytes because their count is already written; the empty
         // shape, actor and filter counts follow.
         for (const auto& [id, bytes] : m)
           e.bytes += bytes;
         return e.u32v(0).u32v(0).u32v(0).bytes;
       }()},
      {"a shape without a filter takes \"default\"; only true sets a flag",
       with_sections(types(2) + "collision_filters = { default = { is = [\"t1\"] collides_with = [\"t0\", \"t1\"] } } "
                                "shapes = { s = { trigger = true sweep = false "
                                "disable_raycasting = true } }"),
       Expected().u32v(0).u32v(1).shape("s", (1u << 6) | (1u << 1), 2, 3).u32v(0).u32v(1).filter("default", 2, 3)},
      {"actor flags and numbers",
       with_sections("actors = { a = { inertia = [1, 2, 0] mass = 3.5 dynamic = true energy_sleep_test = true "
                     "linear_damping = 0 minimum_inertia_fraction = 0.25 } }"),
       Expected().u32v(0).u32v(0).u32v(1).actor("a", 1u | (1u << 7), 3.5f, 0.25f, 1, 2, 0, 0.0f, 0.05f).u32v(0)},
      {"actor defaults with an inertia",
       with_sections("actors = { a = { inertia = [0, 4, 5] } }"),
       Expected().u32v(0).u32v(0).u32v(1).actor("a", 0, 0.0f, 0.1f, 0, 4, 5, 0.01f, 0.05f).u32v(0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compile(c.source), c.expected) << c.what;
}

// Whatever the order of the source's members, every section is in ascending order of the
// unsigned 32-bit id.
TEST_F(PhysicsPropertiesTest, SectionsAreInIdOrder) {
  // The shapes below name no filter and so look for "default"; without this entry their compile
  // would fail. It also makes the filters 41 where the other sections have 40.
  std::string source = "collision_filters = { default = {} ";
  std::string materials = "materials = {", shapes = "shapes = {", actors = "actors = {";
  for (int i = 0; i < 40; ++i) {
    // 7919 % 40 is 39, which shares no factor with 40, so the names run n0, n39, n38 down to n1
    // and each comes once.
    const std::string n = "n" + std::to_string(i * 7919 % 40);
    source += n + " = {} ";
    materials += n + " = {} ";
    shapes += n + " = {} ";
    actors += n + " = {} ";
  }
  const std::string bytes = compile(source + "}\n" + materials + "}\n" + shapes + "}\n" + actors + "}\n");
  // Skips the version, leaving the offset at the material count.
  size_t at = 4;
  // The sizes are in the order the sections are stored, which differs from the order in the source
  // above, where the filters come first.
  for (const u32 entry_size : {pp::MATERIAL_ENTRY_SIZE, pp::SHAPE_ENTRY_SIZE, pp::ACTOR_ENTRY_SIZE, pp::FILTER_ENTRY_SIZE}) {
    u32 count;
    memcpy(&count, bytes.data() + at, 4);
    at += 4;
    EXPECT_EQ(count, entry_size == pp::FILTER_ENTRY_SIZE ? 41u : 40u);
    u32 previous = 0;
    for (u32 i = 0; i < count; ++i, at += entry_size) {
      u32 id;
      memcpy(&id, bytes.data() + at, 4);
      // The first entry has nothing before it to compare with. From the second on the test is
      // strictly greater, so equal ids fail as well as descending ones.
      if (i > 0) {
        EXPECT_GT(id, previous) << entry_size << " " << i;
      }
      previous = id;
    }
  }
  // Ending exactly at the last byte shows that the entry sizes and counts account for the whole
  // output: 4 + 4 * 4 + 40 * 28 + 40 * 24 + 40 * 36 + 41 * 20 = 4360 bytes.
  EXPECT_EQ(at, bytes.size());
}

// Every error names the source file; where the reporter returns, the compile goes on and its
// output loads.
TEST_F(PhysicsPropertiesTest, MalformedSourcesAreFatalNamingTheFile) {
  const std::string file = std::string(SOURCE) + ": ";
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {with_sections(types(65)), file + "65 collision types, at most 64\nAssertion failed: _types.size() <= MAX_COLLISION_TYPES\n"},
      {with_sections("collision_types = 3"),
       file + "collision_types is the number 3, where an array of strings is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
      {with_sections("collision_types = [\"a\", 1]"),
       file + "collision_types[2] is the number 1, where a string is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
      {"collision_filters = {} shapes = {} actors = {}",
       file + "\"materials\" is missing or is not an object\nAssertion failed: root.has(String(key)) && root[String(key)].is_object()\n"},
      {with_sections("actors = []"), file + "actors is an array, where an object of named objects is wanted\nAssertion "
                                            "failed: fits(*key, m.value)\n"},
      {with_sections("materials = { m = 3 }"), file + "materials.m is the number 3, where an object is wanted\nAssertion "
                                                      "failed: fits(*key, m.value)\n"},
      {with_sections("collision_filters = { f = { is = \"t0\" } }"),
       file + "collision_filters.f.is is the string \"t0\", where an array of strings is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
      {with_sections(types(1) + "collision_filters = { f = { collides_with = [\"t0\", 2] } }"),
       file + "collision_filters.f.collides_with[2] is the number 2, where a string is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
      {with_sections("collision_filters = { f = { collides_with_all_except = {} } }"),
       file + "collision_filters.f.collides_with_all_except is an object, where an array of strings is "
              "wanted\nAssertion failed: fits(*key, m.value)\n"},
      // Without a type of that name there is no bit to set; setting the bit past the last type would
      // give a mask that names no type (and 1 << 64 with 64 types).
      {with_sections(types(64) + "collision_filters = { f = { is = [\"t64\"] } }"),
       file + "\"is\" of collision filter f names t64, which \"collision_types\" does not list\nUnknown collision type t64"},
      {with_sections("materials = { m = { friction_combine_mode = \"Max\" } }"),
       file + "materials.m.friction_combine_mode is the string \"Max\", where one of \"average\", \"min\", "
              "\"multiply\", \"max\" is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {with_sections("shapes = { s = {} }"),
       file + "shape s uses the collision filter default, which \"collision_filters\" does not define\nAssertion failed: it != filters.end() && it->name.id() == id.id()\n"},
      {with_sections("collision_filters = { default = {} } shapes = { s = { collision_filter = \"other\" } }"),
       file + "shape s uses the collision filter other, which \"collision_filters\" does not define\nAssertion failed: it != filters.end() && it->name.id() == id.id()\n"},
      // An infinity would make a file that the loader refuses.
      {with_sections("actors = { a = { mass = 1e39 } }"),
       file + "actors.a.mass is the number inf, where a number of 0 or more is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
      {with_sections("actors = { a = { inertia = [0, -1e39, 0] } }"),
       file + "actors.a.inertia[2] is the number -inf, where a number of 0 or more is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
      {with_sections("actors = { a = { inertia = [1, 2] } }"),
       file + "actors.a.inertia is an array, where an array of 3 numbers of 0 or more is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
      {with_sections("actors = { a = { inertia = 1 } }"),
       file + "actors.a.inertia is the number 1, where an array of 3 numbers of 0 or more is wanted\nAssertion failed: "
              "fits(*key, m.value)\n"},
  };
  for (const Case& c : cases) {
    // Runs before the returning reporter is set up, since the first compile of a case has to stop
    // at the error.
    EXPECT_FATAL(compile(c.source), c.message) << c.source;
    ReturningErrors returning;
    // The second compile of the same source runs on past its error. What it writes must still
    // satisfy the loader's checks, whatever the compiler put in place of the bad value.
    PhysicsProperties* r = load(compile(c.source));
    EXPECT_NE(r, nullptr) << c.source;
    unload(r);
  }
}

// The data compiler's callback reads the source through the compile parameters.
TEST_F(PhysicsPropertiesTest, CompileCallbackReadsTheSourceFile) {
  TempDirectory source_dir, data_dir;
  // SOURCE lies in a core directory, which must exist before the file can be written.
  std::filesystem::create_directories(source_dir / "core");
  source_dir.write(SOURCE, with_sections("materials = { m = {} }"));
  DataCompiler compiler(source_dir.path().c_str(), data_dir.path().c_str(), "", "win32", allocator);
  DataCompileParams params(compiler, compiler, compiler.platform());
  // The callback takes no path of its own, so the parameters must know the source before compile
  // is called.
  params.set_source_path(SOURCE);
  CompileOutput out;
  pp::compile(params, out);
  EXPECT_EQ(std::string(static_cast<const char*>(out.data), out.size),
            std::string(Expected().u32v(1).default_material("m").u32v(0).u32v(0).u32v(0)));
  // This output came through the parameters, so it goes back to their allocator and not directly
  // to the fixture's.
  params.allocator().deallocate(out.data);
}

// The types take the bits static 1, dynamic 2 and character 4. The default filter is thus 1
// against 2 | 4 = 6, and the character filter 4 against everything but 4. There are two entries in
// every section, a count that the offsets in the damaged file test rely on; change both together.
const char* const FULL_SOURCE =
    "collision_types = [\"static\", \"dynamic\", \"character\"]\n"
    "collision_filters = { default = { is = [\"static\"] collides_with = [\"dynamic\", \"character\"] } "
    "  character = { is = [\"character\"] collides_with_all_except = [\"character\"] } }\n"
    "materials = { stone = { dynamic_friction = 0.6 static_friction = 0.8 restitution = 0.1 density = 2.5 "
    "  friction_combine_mode = \"max\" restitution_combine_mode = \"min\" } ice = {} }\n"
    "shapes = { wall = {} sensor = { trigger = true collision_filter = \"character\" } }\n"
    "actors = { crate = { dynamic = true mass = 20 inertia = [1, 2, 3] } rock = { linear_damping = 0.5 } }\n";

// Floats are compared for equality, not nearness: a value is rounded to f32 once when compiled and
// then carried as bytes, so it must equal the same literal written here.
TEST_F(PhysicsPropertiesTest, LoadedValuesEqualTheCompiledOnes) {
  PhysicsProperties* r = load(compile(FULL_SOURCE));
  ASSERT_NE(r, nullptr);
  // Lookups refuse a map that is not marked sorted, so the loader has to set the mark for all four
  // maps and not just read entries that happen to be in order.
  for (const bool sorted : {r->_material_properties.is_sorted(), r->_shape_properties.is_sorted(),
                            r->_actor_properties.is_sorted(), r->_collision_filters.is_sorted()})
    EXPECT_TRUE(sorted);
  EXPECT_EQ(r->_material_properties.size(), 2u);
  EXPECT_EQ(r->_collision_filters.size(), 2u);
  EXPECT_EQ(r->_material_properties.entry(0).key.text(), nullptr);  // ids only

  const MaterialProperties& stone = r->material_properties("stone");
  EXPECT_EQ(stone.dynamic_friction, 0.6f);
  EXPECT_EQ(stone.static_friction, 0.8f);
  EXPECT_EQ(stone.restitution, 0.1f);
  EXPECT_EQ(stone.density, 2.5f);
  EXPECT_EQ(stone.friction_combine_mode, u32(COMBINE_MAX));
  EXPECT_EQ(stone.restitution_combine_mode, u32(COMBINE_MIN));
  EXPECT_EQ(r->material_properties("ice").density, 1.0f);

  // The wall names no filter and gets the masks of "default", while the sensor gets those of
  // "character". Both were copied into the shapes at compile time.
  const ShapeProperties& wall = r->shape_properties("wall");
  EXPECT_EQ(wall.flags, 0u);
  EXPECT_EQ(wall.is, 1u);
  EXPECT_EQ(wall.collides_with, 6u);
  const ShapeProperties& sensor = r->shape_properties("sensor");
  EXPECT_EQ(sensor.flags, u32(ShapeProperties::TRIGGER));
  EXPECT_EQ(sensor.is, 4u);
  EXPECT_EQ(sensor.collides_with, ~u64(4));

  const ActorProperties& crate = r->actor_properties("crate");
  EXPECT_EQ(crate.flags, u32(ActorProperties::DYNAMIC));
  EXPECT_EQ(crate.mass, 20.0f);
  EXPECT_EQ(crate.inertia[2], 3.0f);
  EXPECT_EQ(crate.minimum_inertia_fraction, 0.1f);
  EXPECT_EQ(r->actor_properties("rock").linear_damping, 0.5f);

  EXPECT_TRUE(r->has_collision_filter("character"));
  EXPECT_FALSE(r->has_collision_filter("wall"));
  EXPECT_EQ(r->collision_filter("default").collides_with, 6u);
  unload(r);
  unload(nullptr);  // nothing to do
}

// Absent names: the name's text when the key has one, its id otherwise.
TEST_F(PhysicsPropertiesTest, AbsentNamesAreFatalWithTheirTextOrId) {
  PhysicsProperties* r = load(compile(FULL_SOURCE));
  ASSERT_NE(r, nullptr);
  // Made from a number and not from a name, so the message can show nothing but the id in
  // hexadecimal.
  const IdString32 bare(u32(0xabc));
  struct Case {
    std::function<void()> lookup;
    std::string message;
  };
  const Case cases[] = {
      {[&] { r->material_properties("glass"); }, "Assertion failed: it != map.end()\nNo such material template glass"},
      {[&] { r->material_properties(bare); }, "Assertion failed: it != map.end()\nNo such material template #ID[abc]"},
      {[&] { r->shape_properties("door"); }, "Assertion failed: it != map.end()\nNo such shape template door"},
      {[&] { r->shape_properties(bare); }, "Assertion failed: it != map.end()\nNo such shape template #ID[abc]"},
      {[&] { r->actor_properties("tree"); }, "Assertion failed: it != map.end()\nNo such actor template tree"},
      {[&] { r->actor_properties(bare); }, "Assertion failed: it != map.end()\nNo such actor template #ID[abc]"},
      {[&] { r->collision_filter("water"); }, "Assertion failed: it != map.end()\n"},
  };
  for (const Case& c : cases)
    EXPECT_FATAL(c.lookup(), c.message);
  {
    // Where the reporter returns, the defaults.
    ReturningErrors returning;
    EXPECT_EQ(r->material_properties("glass").density, 1.0f);
    EXPECT_EQ(r->actor_properties(bare).angular_damping, 0.05f);
    // The filter handed back for an unknown name has an empty mask and so collides with nothing.
    EXPECT_EQ(r->collision_filter("water").collides_with, 0u);
  }
  unload(r);

  // Filled by hand without a call to sort, the map must refuse a lookup even for a key it holds.
  PhysicsProperties unsorted(allocator);
  unsorted._material_properties.insert(IdString32("b"), MaterialProperties());
  unsorted._material_properties.insert(IdString32("a"), MaterialProperties());
  EXPECT_FATAL(unsorted.material_properties("a"), "Assertion failed: _is_sorted\nSortMap not sorted");
}

// Damaged files are refused naming the resource, with nothing left allocated, in both modes.
TEST_F(PhysicsPropertiesTest, DamagedFilesAreRefused) {
  const std::string good = compile(FULL_SOURCE);
  const std::string corrupt = std::string("Corrupt physics properties ") + RESOURCE + ": ";
  // Compares the start of the message alone, so the truncated files can share the common prefix
  // while other cases spell out their reason. The bytes are loaded twice, first where the error is
  // fatal and then where it returns null, and the allocation count must be zero after both.
  auto refused = [&](const std::string& bytes, const std::string& message, const std::string& what) {
    EXPECT_EQ(fatal_message([&] { unload(load(bytes)); }).substr(0, message.size()), message) << what;
    ReturningErrors returning;
    EXPECT_EQ(load(bytes), nullptr) << what;
    EXPECT_EQ(allocator.allocations(), 0u) << what;
  };
  // Cuts the file at each length from 0 up to one byte short of the whole, so the end falls inside
  // every field and on every section boundary once.
  for (size_t size = 0; size < good.size(); ++size)
    refused(good.substr(0, size), corrupt, "cut at " + std::to_string(size));

  std::string v7 = good;
  // The version is the first field, and changing its lowest byte is enough to make it read as 7.
  v7[0] = 7;
  refused(v7, "Assertion failed: version == VERSION\nversion error: physics properties core/physics is "
              "version 7, not " + std::to_string(physics_properties::VERSION), "version 7");

  // Materials are the first section: entries 0 and 1 at 8 and 36.
  const size_t m0 = 8, m1 = 8 + pp::MATERIAL_ENTRY_SIZE;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
  const Case cases[] = {
      {"a swapped pair of entries",
       [&](std::string& b) {
         // The ids of a good file ascend strictly, so exchanging two neighbours is sure to break
         // the order, whichever names they belong to. The first entry is saved because the next
         // line overwrites it.
         std::string first = b.substr(m0, pp::MATERIAL_ENTRY_SIZE);
         b.replace(m0, pp::MATERIAL_ENTRY_SIZE, b.substr(m1, pp::MATERIAL_ENTRY_SIZE));
         b.replace(m1, pp::MATERIAL_ENTRY_SIZE, first);
       },
       corrupt + "materials out of order at entry 1"},
      {"an entry repeated", [&](std::string& b) { b.replace(m1, 4, b.substr(m0, 4)); },
       corrupt + "materials out of order at entry 1"},
      {"a NaN friction", [&](std::string& b) { b.replace(m0 + 4, 4, std::string(reinterpret_cast<const char*>(&nan), 4)); },
       corrupt + "a material holds a number that is not finite"},
      {"an infinite density", [&](std::string& b) { b.replace(m1 + 16, 4, std::string(reinterpret_cast<const char*>(&inf), 4)); },
       corrupt + "a material holds a number that is not finite"},
      {"combine mode 4", [&](std::string& b) { b[m1 + 24] = 4; }, corrupt + "a material holds an unknown combine mode"},
      {"a restitution of 5",
       [&](std::string& b) {
         const f32 five = 5.0f;
         b.replace(m0 + 12, 4, std::string(reinterpret_cast<const char*>(&five), 4));
       },
       corrupt + "an entry of a material holds \"restitution\" outside its range (a number from 0 to 1)"},
      {"an infinite actor mass",
       [&](std::string& b) {
         // Steps over the version and material count, two materials, the shape count, two shapes
         // and the actor count: 8 + 56 + 4 + 48 + 4 = 120. The mass of the first actor is then at
         // 128.
         const size_t actors = 8 + 2 * pp::MATERIAL_ENTRY_SIZE + 4 + 2 * pp::SHAPE_ENTRY_SIZE + 4;
         b.replace(actors + 8, 4, std::string(reinterpret_cast<const char*>(&inf), 4));
       },
       corrupt + "an actor holds a number that is not finite"},
      {"a count far past the end", [&](std::string& b) { b.replace(4, 4, std::string("\xff\xff\xff\xff", 4)); },
       corrupt + "4294967295 materials run past the end"},
      {"a byte after the filters", [&](std::string& b) { b += '\0'; }, corrupt + "bytes follow the last section"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one kind of damage cannot hide the next.
    std::string bytes = good;
    c.damage(bytes);
    refused(bytes, c.message, c.what);
  }
}

// The global is the newest resource online: when it goes, whichever of the others came online
// last is the global again, and a resource going offline or unloaded leaves none pointing at it,
// in whatever order two packages with properties of their own go.
TEST_F(PhysicsPropertiesTest, TheNewestOnlineIsTheGlobalAndTheOneBeforeItComesBack) {
  const std::string none = "Assertion failed: _global != nullptr\nNo physics properties file has been loaded";
  EXPECT_FATAL(pp::global(), none);
  PhysicsProperties* a = load(compile(FULL_SOURCE));
  PhysicsProperties* b = load(compile(with_sections("materials = { stone = { density = 9 } }")));
  // Loading alone does not make a resource the global: b is already loaded here, yet a is the one
  // found.
  pp::online(nullptr, a);
  EXPECT_EQ(&pp::global(), a);
  {
    // A second resource replaces the first, with a line in the log.
    LogCapture log;
    pp::online(nullptr, b);
    // The replacement must be logged, because from here on lookups through the global give other
    // values without any error.
    EXPECT_NE(log.text().find("Physics properties replaced"), std::string::npos) << log.text();
  }
  EXPECT_EQ(pp::global().material_properties("stone").density, 9.0f);
  pp::online(nullptr, nullptr);  // a refused load changes nothing
  EXPECT_EQ(&pp::global(), b);
  pp::offline(nullptr, a);  // the older goes first: the global stays
  EXPECT_EQ(&pp::global(), b);
  pp::offline(nullptr, b);
  EXPECT_FATAL(pp::global(), none);
  // The newer goes first: the older is the global again.
  pp::online(nullptr, a);
  pp::online(nullptr, b);
  {
    LogCapture log;
    pp::offline(nullptr, b);
    EXPECT_NE(log.text().find("replaced by the ones loaded before them"), std::string::npos) << log.text();
  }
  EXPECT_EQ(&pp::global(), a);
  // One brought online again (a refused reload puts the old back) moves to the front, once.
  pp::online(nullptr, b);
  pp::online(nullptr, a);
  EXPECT_EQ(&pp::global(), a);
  pp::offline(nullptr, a);
  EXPECT_EQ(&pp::global(), b);
  // If bringing a online twice had listed it twice, it would come back as the global here instead
  // of leaving none.
  pp::offline(nullptr, b);
  EXPECT_FATAL(pp::global(), none);
  // Offline twice, or never online: refused, nothing changes.
  EXPECT_FATAL(pp::offline(nullptr, a), "Assertion failed: take_offline(r)\n");
  // Unloaded while online, the global or not: none left dangling.
  pp::online(nullptr, a);
  pp::online(nullptr, b);
  // Here a is not the global, but it is still in the list behind b. Unloading has to take it out,
  // or the next unload would make freed memory the global.
  unload(a);
  EXPECT_EQ(&pp::global(), b);
  unload(b);
  EXPECT_FATAL(pp::global(), none);
}

// The resource manager's reload brings the new resource online without taking the old one
// offline, and unload_autoloaded calls no offline at all.
TEST_F(PhysicsPropertiesTest, ReloadReplacesTheGlobalAndUnloadAutoloadedLeavesNone) {
  ensure_thread_allocator();
  ResourceData data(allocator);
  data.add("physics_properties", RESOURCE, compile(with_sections("materials = { stone = { density = 2 } }")));
  data.write_database();
  ThreadRegistry registry("main");
  {
    // Declared in this order so that they are destroyed in reverse: the manager before the loader
    // it uses, and the loader before the database it reads.
    ExplodedDatabase database(data.data_fs, allocator);
    ResourceLoader loader(registry, &database, allocator);
    ResourceManager manager(loader, allocator);
    manager.register_type("physics_properties", {nullptr, pp::load, pp::unload, pp::online, pp::offline, nullptr});
    manager.set_autoload_enabled(true);
    void* first = manager.autoload("physics_properties", RESOURCE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(&pp::global(), first);
    EXPECT_EQ(pp::global().material_properties("stone").density, 2.0f);

    // Replaces the stored bytes of the first resource added, so a reload under the same name finds
    // a density of 3 instead of 2.
    data.recompile(0, compile(with_sections("materials = { stone = { density = 3 } }")));
    Vector<ReloadEntry> list(allocator);
    manager.reload("physics_properties", RESOURCE, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].old_resource, first);
    // The old resource is still alive in the list, so the new one cannot have its address and
    // comparing pointers is a sound test.
    EXPECT_NE(&pp::global(), first);
    EXPECT_EQ(pp::global().material_properties("stone").density, 3.0f);
    // Unloads the old resource, which is still listed as online behind the new one, so taking it
    // out must leave the global alone.
    manager.destroy_reloaded(list);  // the old one goes; the new one stays the global
    EXPECT_EQ(pp::global().material_properties("stone").density, 3.0f);

    // With no offline call made, the unload callback itself has to clear the global.
    manager.unload_autoloaded();
    EXPECT_FATAL(pp::global(), "Assertion failed: _global != nullptr\nNo physics properties file has been loaded");
  }
}

}  // namespace
}  // namespace tundra::test
