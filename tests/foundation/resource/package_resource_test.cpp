/*
 * Runs small package, unit and config sources through their collect and compile functions and
 * checks the resource lists, the bytes and the fatal messages that come out. A test first writes
 * its sources into a temporary directory, because references are followed through the files there.
 * It then hands a source path to a compiler made for that one call. The package text under test
 * goes into p.package, which is overwritten from case to case, while the other sources stay for
 * the whole test.
 */
#include "foundation/resource/package_resource.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/config/const_config.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "tests/foundation/resource/resource_test_support.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class PackageTest : public test::TracedTest {
protected:
  test::TempDirectory source;
  // Passed to the compiler as its data directory; the tests look at results in memory, not at
  // files in here.
  test::TempDirectory data;

  void put(const std::string& path, const std::string& text) { test::put(source, path, text); }

  // The package list of a package source, as "type name" lines.
  std::string list_of(const std::string& package_text) {
    put("p.package", package_text);
    DataCompiler compiler(source.path().c_str(), data.path().c_str(), "", "win32", allocator);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("p.package");
    // The compiler doubles as the allocator here, so the list is declared after it and destroyed
    // before it.
    Vector<ResourcePair> list(compiler);
    package_resource::collect(params, list);
    std::string s;
    // One line per pair in list order, so comparing the text checks order and duplicates as well
    // as membership.
    for (const ResourcePair& p : list)
      s += std::string(p.type.text()) + " " + p.name.text() + "\n";
    return s;
  }

  // The compiled bytes of a source with a compiler.
  std::string compiled(const char* path, CompileFunction compile) {
    DataCompiler compiler(source.path().c_str(), data.path().c_str(), "", "win32", allocator);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path(path);
    CompileOutput out;
    compile(params, out);
    // The size is given explicitly because compiled bytes may contain zeros. The copy is made
    // before the block goes back to the compiler that allocated it.
    std::string bytes(static_cast<const char*>(out.data), out.size);
    compiler.deallocate(out.data);
    return bytes;
  }
};

// A resource comes before what it refers to, and its references are finished before the next entry
// starts. Unit u/b brings in its material, which brings in t/a; where t/a is already listed it is
// not repeated. The first two cases differ only in key order and give the same list.
TEST_F(PackageTest, ListOrderFollowsTypesAndReferencesDepthFirst) {
  put("u/b.unit", "");
  put("u/b.material", "base = { textures = { diffuse = \"t/a\" } }");
  put("u/s.unit", "animation_blender_bones = \"u/s\"\nanimation_state_machine = \"u/s\"");
  // Slot b is written first, yet the expected list has slot a's t/c before t/b.
  put("u/s.material", "m = { textures = { b = \"t/b\" a = \"t/c\" } }\nn = {}");
  // The empty animation name adds nothing, and a/walk, used in both layers, is listed once.
  put("u/s.state_machine",
      "layers = [ { states = [ { animation = \"a/walk\" } { animation = \"\" } "
      "{ animation = \"a/run\" } ] } { states = [ { animation = \"a/walk\" } ] } ]");
  put("cfg/r.config",
      "shader_libraries = [\"shaders/base\"]\n"
      "resource_generators = { lights = { modifiers = [ { proxy_geometry = \"u/b\" } ] } }");
  // No particles, texture or wav source is written, yet the lists contain such entries: collecting
  // them does not need the file. The material is listed for fx/spark only, as fx/smoke has none.
  put("fx/spark.material", "");
  const struct {
    const char* package;
    const char* list;
  } cases[] = {
      {"texture = [\"t/a\"]\nunit = [\"u/b\"]", "texture t/a\nunit u/b\nmaterial u/b\n"},
      {"unit = [\"u/b\"]\ntexture = [\"t/a\"]", "texture t/a\nunit u/b\nmaterial u/b\n"},
      {"", ""},
      {"unit = [\"u/s\"]",
       "unit u/s\nmaterial u/s\ntexture t/c\ntexture t/b\nbones u/s\nstate_machine u/s\n"
       "animation a/walk\nanimation a/run\n"},
      {"config = [\"cfg/r\"]",
       "config cfg/r\nshader_library shaders/base\nunit u/b\nmaterial u/b\ntexture t/a\n"},
      {"particles = [\"fx/spark\" \"fx/smoke\"]\nwav = [\"s/x\"]",
       "particles fx/spark\nmaterial fx/spark\nparticles fx/smoke\nwav s/x\n"},
      {"unit = [\"u/b\" \"u/b\"]", "unit u/b\nmaterial u/b\ntexture t/a\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_of(c.package), c.list) << c.package;
}

// The message names the source at fault, which may be one the package only refers to. Positions
// count from 1, so the sole element of unit = [3] is reported as unit[1].
TEST_F(PackageTest, BadDescriptionsAreFatal) {
  put("u/b.unit", "");
  put("m/x.material", "m = { textures = [\"t/a\"] }");
  put("m/y.material", "m = 3");
  // A missing animation is fatal, unlike the empty one accepted in the test above.
  put("sm/x.state_machine", "layers = [ { states = [ { name = \"idle\" } ] } ]");
  put("sm/y.state_machine", "layers = { }");
  const struct {
    const char* package;
    std::string message;
  } cases[] = {
      {"unit = \"u/b\"", "p.package: unit is the string \"u/b\", where an array of strings is wanted\nAssertion failed: "
       "fits(*key, m.value)\n"},
      {"unit = [3]", "p.package: unit[1] is the number 3, where a string is wanted\nAssertion failed: "
       "fits(*key, m.value)\n"},
      {"material = [\"m/x\"]",
       "m/x.material: m.textures is an array, where an object is wanted\nAssertion failed: is_object() || is_nil()\n"},
      {"material = [\"m/y\"]", "m/y.material: m is the number 3, where an object is wanted\nAssertion failed: v.is_nil()\n"},
      {"state_machine = [\"sm/x\"]",
       "sm/x.state_machine: layers[1].states[1] has no \"animation\"\nAssertion failed: m != nullptr\n"},
      {"state_machine = [\"sm/y\"]",
       "sm/y.state_machine: layers is an object, where an array is wanted\nAssertion failed: v->is_nil()\n"},
      {"unit = [\"u/none\"]", "p.package lists the source u/none.unit, which does not exist"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(list_of(c.package), c.message) << c.package;
}

// No unit source is written here, so the expected message also shows that the path is checked
// before the file is looked for. The check sees the path with its extension added. A doubled slash
// is refused too, although it would not lead out of the tree.
TEST_F(PackageTest, PathsFromDataStayInsideTheSourceTree) {
  const struct {
    const char* entry;
    const char* path;
  } cases[] = {
      {"/etc/passwd", "/etc/passwd.unit"},
      {"../outside", "../outside.unit"},
      {"u/../../outside", "u/../../outside.unit"},
      {"u\\\\b", "u\\b.unit"},
      {"u//b", "u//b.unit"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(list_of(std::string("unit = [\"") + c.entry + "\"]"),
                 std::string("Assertion failed: is_source_path(path.c_str())\n"
                             "Path outside the source tree: '") + c.path + "'")
        << c.entry;
  // The NUL is appended on its own because building the string from one literal would stop at it
  // and lose the rest.
  std::string with_nul = "unit = [\"u/b";
  with_nul += '\0';
  with_nul += "x\"]";
  put("p.package", with_nul);
  EXPECT_FATAL(compiled("p.package", package_resource::compile),
               "Source holds a NUL byte: 'p.package'");
}

TEST_F(PackageTest, CompiledPackagesAndConfigs) {
  put("empty.package", "");
  // An empty list is only its u32 count of zero, hence four zero bytes.
  EXPECT_EQ(compiled("empty.package", package_resource::compile), std::string(4, '\0'));
  put("u/b.unit", "");
  const std::string unit_package = compiled("u/b.unit", package_resource::compile_from_unit);
  // 4 bytes of count plus 16 for one pair of ids; u/b has no material in this test, so the unit is
  // alone. The copies below read all 20 bytes, so a wrong size must end the test here.
  ASSERT_EQ(unit_package.size(), 20u);
  u32 count;
  u64 ids[2];
  memcpy(&count, unit_package.data(), 4);
  memcpy(ids, unit_package.data() + 4, 16);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ids[0], IdString64("unit").id());
  EXPECT_EQ(ids[1], IdString64("u/b").id());

  put("c.config", "a = 1\nb = { c = \"text\" }");
  const std::string blob = compiled("c.config", config_resource::compile);
  // Made with the same allocator that the SharedPtr is given to release it.
  MemoryInputBuffer* stream = allocator.make_new<MemoryInputBuffer>(blob.data(), u32(blob.size()));
  InputArchive in(SharedPtr<InputBuffer>(stream, allocator), allocator);
  const IdString64 name("c");
  void* loaded = config_resource::load(nullptr, &name, in, allocator, nullptr);
  const ConstConfigValue root(loaded);
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root["a"].to_integer(), 1);
  // Comes after the last read through root, which was built on the loaded block, and uses the
  // allocator that load was given.
  config_resource::unload(nullptr, loaded, allocator, nullptr);
}

}  // namespace
}  // namespace tundra
