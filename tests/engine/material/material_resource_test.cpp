#include <algorithm>

#include "foundation/error/error_context.h"
#include "material_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

// The compiled form written out by hand, to compare the compiler's bytes with.
class Expected {
public:
  Expected& u32v(u32 v) { return put(&v, 4); }
  Expected& u64v(u64 v) { return put(&v, 8); }
  Expected& f32v(f32 v) { return put(&v, 4); }
  Expected& id(const char* text) { return u32v(IdString32(text).id()); }
  Expected& variable(u32 type, const char* name, u32 offset) { return u32v(type).u32v(0).id(name).u32v(offset); }
  std::string bytes;

private:
  Expected& put(const void* p, size_t n) {
    bytes.append(static_cast<const char*>(p), n);
    return *this;
  }
};

class MaterialResourceTest : public MaterialTest {};

TEST_F(MaterialResourceTest, CompilesToTheStoredForm) {
  struct Case {
    const char* what;
    const char* source;
    std::string expected;
  };
  const Case cases[] = {
      {"no textures and no variables", "m = { shader = \"mesh\" }",
       Expected().u32v(6).u32v(1).id("m").id("mesh").u32v(0).u32v(0).u32v(0).bytes},
      // Variables go in name order whatever the source's order; integers become floats.
      {"variables in name order",
       "m = { shader = \"mesh\" variables = { b = { type = \"scalar\" value = 3 } a = { type = \"vector2\" "
       "value = [1.5, 2] } } }",
       Expected()
           .u32v(6).u32v(1).id("m").id("mesh").u32v(0)
           .u32v(2).variable(MaterialData::VECTOR2, "a", 0).variable(MaterialData::SCALAR, "b", 8)
           .u32v(12).f32v(1.5f).f32v(2.f).f32v(3.f)
           .bytes},
      {"textures by channel",
       "m = { shader = \"mesh\" textures = { normal_map = \"t/n\" diffuse_map = \"t/d\" } }",
       Expected()
           .u32v(6).u32v(1).id("m").id("mesh")
           .u32v(2).id("diffuse_map").u64v(IdString64("t/d").id()).id("normal_map").u64v(IdString64("t/n").id())
           .u32v(0).u32v(0)
           .bytes},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compile(c.source), c.expected) << c.what;

  // Materials go in the order of their 32-bit name ids, not of their names.
  const char* names[] = {"stone", "grass", "water", "lava"};
  std::vector<u32> ids;
  for (const char* n : names)
    ids.push_back(IdString32(n).id());
  std::sort(ids.begin(), ids.end());
  const std::string bytes = compile(
      "stone = { shader = \"mesh\" } grass = { shader = \"mesh\" } water = { shader = \"mesh\" } lava = { shader = "
      "\"mesh\" }");
  ASSERT_EQ(bytes.size(), 8u + 4 * 20);
  for (u32 i = 0; i < 4; ++i) {
    u32 id;
    memcpy(&id, bytes.data() + 8 + i * 20, 4);
    EXPECT_EQ(id, ids[i]) << i;
  }
}

// Each names the file, the place of the value in it and what was wanted, then the broken rule.
TEST_F(MaterialResourceTest, MalformedSourcesAreFatal) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"m = 3", "m.material: m is the number 3, where an object is wanted\nAssertion failed: is_object()\n"},
      {"m = { textures = {} }", "m.material: m has no \"shader\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {"m = { shader = 3 }", "m.material: m.shader is the number 3, where a string is wanted\nAssertion failed: "
       "fits(*key, m.value)\n"},
      {"m = { shader = \"mesh\" textures = [\"t\"] }",
       "m.material: m.textures is an array, where an object of strings is wanted\nAssertion failed: "
       "fits(*key, m.value)\n"},
      {"m = { shader = \"mesh\" textures = { diffuse_map = 1 } }",
       "m.material: m.textures.diffuse_map is the number 1, where a string is wanted\nAssertion failed: "
       "fits(*key, m.value)\n"},
      {"m = { shader = \"mesh\" variables = { v = { value = 1 } } }",
       "m.material: m.variables.v has no \"type\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {"m = { shader = \"mesh\" variables = { v = { type = \"scalar\" } } }",
       "m.material: m.variables.v has no \"value\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {"m = { shader = \"mesh\" variables = { v = { type = \"scalar\" value = \"x\" } } }",
       "m.material: m.variables.v.value is the string \"x\", where a number or an array of at most 3 is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
      // What the type reads: a tint of three numbers is no scalar, and a colour no type the engine has.
      {"m = { shader = \"mesh\" variables = { v = { type = \"vector3\" value = [1, 2] } } }",
       "m.material: m.variables.v.value is an array, where an array of 3 numbers (the type is \"vector3\") is "
       "wanted\nAssertion failed: value.is_array() && value.size() == count\n"},
      {"m = { shader = \"mesh\" variables = { tint = { type = \"vector3\" value = 0.5 } } }",
       "m.material: m.variables.tint.value is the number 0.5, where an array of 3 numbers (the type is \"vector3\") "
       "is wanted\nAssertion failed: value.is_array() && value.size() == count\n"},
      {"m = { shader = \"mesh\" variables = { v = { type = \"scalar\" value = [1] } } }",
       "m.material: m.variables.v.value is an array, where a number (the type is \"scalar\") is wanted\nAssertion "
       "failed: value.is_integer() || value.is_float()\n"},
      {"m = { shader = \"mesh\" variables = { tint = { type = \"color\" value = [1, 0, 0] } } }",
       "m.material: m.variables.tint.type is the string \"color\", where one of \"scalar\", \"vector2\", "
       "\"vector3\" is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"m = { shader = \"mesh\" variables = { v = { type = \"vector3\" value = [4, 5, 6, 7] } } }",
       "m.material: m.variables.v.value is an array, where a number or an array of at most 3 is wanted\nAssertion "
       "failed: fits(*key, m.value)\n"},
  };
  for (const Case& c : cases)
    EXPECT_FATAL(compile(c.source), c.message) << c.source;
}

// Loading reads every material into a default Material listed with the editor, and the resource
// under its name; unloading takes both back out.
TEST_F(MaterialResourceTest, LoadListsTheResourceAndItsMaterialsUntilUnload) {
  const u32 listed = editor().material_count();
  MaterialResource* r = load(compile(
      "b = { shader = \"glass\" } a = { shader = \"mesh\" textures = { diffuse_map = \"t/d\" } variables = { "
      "fade = { type = \"scalar\" value = 0.5 } } }"));
  ASSERT_EQ(r->materials.size(), 2u);
  EXPECT_TRUE(r->materials.is_sorted());
  EXPECT_LT(r->materials.entry(0).key.id(), r->materials.entry(1).key.id());
  EXPECT_EQ(r->allocator, &allocator);
  EXPECT_EQ(r->resolved, 0u);
  ASSERT_TRUE(r->has_material("a"));
  EXPECT_FALSE(r->has_material("c"));
  const MaterialData& a = r->materials["a"].data;
  EXPECT_EQ(a.shader, IdString32("mesh"));
  ASSERT_EQ(a.textures.size(), 1u);
  EXPECT_EQ(a.textures[0].channel, IdString32("diffuse_map"));
  EXPECT_EQ(a.textures[0].texture, IdString64("t/d"));
  ASSERT_EQ(a.variables.size(), 1u);
  EXPECT_EQ(a.variables[0].name, IdString32("fade"));
  EXPECT_EQ(a.data.size(), 4u);
  EXPECT_EQ(r->material("a").data(), nullptr);  // not brought in before resolve
  EXPECT_EQ(editor().material_count(), listed + 2);
  EXPECT_EQ(editor().resource_count(), 1u);

  unload(r);
  EXPECT_EQ(editor().material_count(), listed);
  EXPECT_EQ(editor().resource_count(), 0u);
}

TEST_F(MaterialResourceTest, OtherVersionsAndCutDataAreFatal) {
  std::string bytes = compile("m = { shader = \"mesh\" variables = { v = { type = \"scalar\" value = 1 } } }");
  std::string old = bytes;
  old[0] = 4;
  EXPECT_FATAL(load(old), "Assertion failed: _wanted_version == _actual_version\nversion error");
  for (size_t size : {size_t(2), size_t(12), bytes.size() - 1})
    EXPECT_FATAL(load(bytes.substr(0, size)), "Corrupt material resource materials/m") << size;
  EXPECT_EQ(editor().resource_count(), 0u);
}

// A compiled variable the compiler cannot have written is refused naming the resource, the
// material and the variable: the material would leave it out, and the shader draw its own default.
TEST_F(MaterialResourceTest, CompiledVariablesOfNoMaterialTypeOrPastTheValuesAreRefused) {
  const std::string bytes = compile("m = { shader = \"mesh\" variables = { v = { type = \"scalar\" value = 1 } } }");
  // The one variable's record at 24: its type, element count, name and offset; 4 bytes of values.
  const struct {
    size_t at;
    char value;
    const char* wrong;
  } cases[] = {
      {24, 3, "of no type a material sets"},   {24, char(0xff), "of no type a material sets"},
      {28, 2, "an array"},                     {36, 4, "past the material's values"},
      {36, 2, "past the material's values"},   {24, 2, "past the material's values"},
  };
  for (const auto& c : cases) {
    std::string damaged = bytes;
    damaged[c.at] = c.value;
    // Each name as the program writes a name read from compiled data: its text when the names
    // table holds it.
    EXPECT_FATAL(load(damaged), std::string("Corrupt material resource materials/m: the variable ") +
                                    IdString32(IdString32("v").id()).report_name() + " of the material " +
                                    IdString32(IdString32("m").id()).report_name() + " is " + c.wrong)
        << c.at;
  }
  ReturningErrors returning;
  test::LogCapture log;
  std::string damaged = bytes;
  damaged[24] = 3;
  EXPECT_EQ(load(damaged), nullptr);
  EXPECT_EQ(editor().resource_count(), 0u);
}

// Where the reporter returns (the runtime under a debugger), damaged bytes are refused after the
// report: nothing is read past their end or made for counts they cannot hold, and nothing stays.
TEST_F(MaterialResourceTest, DamagedDataIsRefusedWhereTheReporterReturns) {
  const std::string bytes = compile("m = { shader = \"mesh\" variables = { v = { type = \"scalar\" value = 1 } } }");
  std::string old = bytes, many_materials = bytes, many_textures = bytes, many_variables = bytes, big_data = bytes;
  old[0] = 4;
  // Counts at their offsets: materials at 4, then name, shader, textures at 16, variables at 20
  // and, after one 16-byte variable record, the data size at 40.
  many_materials[7] = char(0x40);
  many_textures[19] = char(0x40);
  many_variables[23] = char(0x40);
  big_data[43] = char(0x40);
  ReturningErrors returning;
  test::LogCapture log;
  for (const std::string& damaged : {old, many_materials, many_textures, many_variables, big_data, bytes.substr(0, 6),
                                     bytes.substr(0, bytes.size() - 1)}) {
    SCOPED_TRACE(::testing::PrintToString(damaged));
    log.clear();
    EXPECT_EQ(load(damaged), nullptr);
    EXPECT_NE(log.text().find("[Crash]"), std::string::npos) << log.text();
  }
  EXPECT_EQ(editor().resource_count(), 0u);
}

// Resolving brings every default in: a slot per channel, each texture at its channel's index.
TEST_F(MaterialResourceTest, ResolveLooksTheTexturesUp) {
  TextureImage* d = online_texture("t/d", 1);
  TextureImage* n = online_texture("t/n", 2);
  MaterialResource* r = load_resolved(
      "a = { shader = \"mesh\" textures = { normal_map = \"t/n\" diffuse_map = \"t/d\" } } b = { shader = \"glass\" "
      "textures = { normal_map = \"t/n\" } }");
  EXPECT_EQ(r->resolved, 1u);
  const Material& a = r->material("a");
  EXPECT_EQ(a.data(), &r->materials["a"].data);
  EXPECT_EQ(a.shader(), IdString32("mesh"));
  EXPECT_EQ(a.textures().size(), 2u);
  EXPECT_EQ(a.textures()[0], d);
  EXPECT_EQ(a.textures()[1], n);
  const Material& b = r->material("b");
  EXPECT_EQ(b.textures()[0], nullptr);
  EXPECT_EQ(b.textures()[1], n);
  unload(r);

  // A channel the table lacks is reported and its texture skipped.
  MaterialResource* bad = load(compile("a = { shader = \"mesh\" textures = { gloss_map = \"t/d\" } }"));
  EXPECT_FATAL(material_resource::resolve(nullptr, bad, *resources), "Trying to lookup unknown texture channel!");
  unload(bad);
}

// A package that comes online before a render configuration gave the channels (the boot package)
// holds materials that wait for them; once the channels are there the waiting ones are looked up,
// and a channel the table lacks is reported naming the material resource.
TEST_F(MaterialResourceTest, MaterialsResolvedBeforeTheChannelsWaitForThem) {
  const char* channels[] = {"normal_map", "diffuse_map"};
  // Render globals as they are before any configuration: no channel table.
  render_globals::shutdown();
  render_globals::init(allocator);
  ASSERT_FALSE(render_globals::texture_channels_known());
  TextureImage* d = online_texture("t/d", 1);
  MaterialResource* good = load_resolved("a = { shader = \"mesh\" textures = { diffuse_map = \"t/d\" } }", "m/good");
  EXPECT_EQ(good->resolved, 0u);
  EXPECT_TRUE(good->waiting_for_channels);
  render_globals::set_texture_channels(channels, 2);
  editor().resolve_waiting(*resources);
  EXPECT_EQ(good->resolved, 1u);
  EXPECT_FALSE(good->waiting_for_channels);
  const Material& a = good->material("a");
  ASSERT_EQ(a.textures().size(), 2u);
  EXPECT_EQ(a.textures()[0], nullptr);
  EXPECT_EQ(a.textures()[1], d);
  EXPECT_EQ(a.shader(), IdString32("mesh"));
  // Resolved once: a second configuration finds nothing waiting.
  editor().resolve_waiting(*resources);
  unload(good);

  render_globals::shutdown();
  render_globals::init(allocator);
  MaterialResource* bad = load_resolved("a = { shader = \"mesh\" textures = { gloss_map = \"t/d\" } }", "m/bad");
  EXPECT_TRUE(bad->waiting_for_channels);
  render_globals::set_texture_channels(channels, 2);
  ErrorContext::create_thread_stack(allocator);
  {
    LogCapture log;
    EXPECT_FATAL(editor().resolve_waiting(*resources), "Trying to lookup unknown texture channel!");
    EXPECT_NE(log.text().find("While resolving material: m/bad"), std::string::npos) << log.text();
  }
  ErrorContext::destroy_thread_stack(allocator);
  unload(bad);
}

}  // namespace
}  // namespace tundra::test
