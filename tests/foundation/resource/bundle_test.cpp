#include "foundation/resource/bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/io/compressed_buffers.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/package_resource.h"
#include "tests/foundation/resource/resource_test_support.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class BundleTest : public test::TracedTest {
protected:
  test::TempDirectory source;
  test::TempDirectory out;
  const std::string bundles_path = out / "bundles";
  FileSystem bundles{String(bundles_path.c_str())};

  void put(const std::string& path, const std::string& text) { test::put(source, path, text); }

  void compile() {
    DataCompiler compiler(source.path().c_str(), (out / "data").c_str(),
                          (out / "bundles").c_str(), "win32", allocator);
    compiler.add_compiler("config", 2, 0, config_resource::compile);
    compiler.add_compiler("package", 6, 0, package_resource::compile);
    compiler.compile();
  }

  static std::string read_all(InputArchive in) {
    std::string s(in.size(), 0);
    in.read(s.data(), u32(s.size()));
    return s;
  }
  // The numbered file of a resource variant, by its debug-index value.
  std::string numbered(const std::string& resource) {
    const std::string index = out.read("data/debug_file_index.sjson");
    const size_t at = index.find(" = \"" + resource + "\"");
    const size_t start = index.rfind('\n', at) + 1;
    return out.read("data/" + index.substr(start, at - start));
  }

  // Writes bundle contents as the compressed stream of a bundle file.
  void write_bundle_contents(const char* file, const std::string& contents) {
    OutputArchive target(bundles.open_output(file, allocator, false), allocator);
    const SharedPtr<OutputBuffer> stream(
        allocator.make_new<CompressedFileOutputBuffer>(target, allocator), allocator);
    OutputArchive archive(stream, allocator);
    archive.write(contents.data(), u32(contents.size()));
  }
};

TEST_F(BundleTest, ResourcesReadBackAsTheirNumberedFiles) {
  put("settings.ini", "");
  put("packages/boot.package", "config = [\"b\" \"a\"]");
  put("a.config", "a = 1");
  put("a.x.config", "a = 2");  // a variant with the property x
  put("b.config", "b = \"bee\"");
  put("packages/empty.package", "");
  compile();

  const IdString64 boot("packages/boot");
  Bundle bundle(&bundles, boot, allocator);
  Vector<ResourcePair> list(allocator);
  bundle.open(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, IdString64("b"));
  EXPECT_EQ(read_all(bundle.read_resource("config", "b", allocator)), numbered("b.config"));
  // Two variants are stored; the one without properties is served.
  EXPECT_EQ(read_all(bundle.read_resource("config", "a", allocator)), numbered("a.config"));
  bundle.close();

  // What a reader leaves unread is passed over.
  bundle.open(list);
  bundle.read_resource("config", "b", allocator);
  EXPECT_EQ(read_all(bundle.read_resource("config", "a", allocator)), numbered("a.config"));
  bundle.close();

  bundle.open(list);
  EXPECT_FATAL(bundle.read_resource("config", "a", allocator),
               "Assertion failed: type == t && name == n\n");
  bundle.close();

  // An empty package: the count 4, then a zlib stream of four zero bytes.
  Bundle empty(&bundles, IdString64("packages/empty"), allocator);
  Vector<ResourcePair> none(allocator);
  empty.open(none);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(empty.resource_count(), 0u);
  empty.close();
  char name[24];
  snprintf(name, sizeof name, "%llx", (unsigned long long)IdString64("packages/empty").id());
  EXPECT_EQ(out.read("bundles/" + std::string(name)).substr(0, 8), std::string("\4\0\0\0\0\0\0\0", 8));
}

TEST_F(BundleTest, DamagedContentsAreFatal) {
  std::string header;
  auto u32v = [](std::string& s, u32 v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64v = [](std::string& s, u64 v) { s.append(reinterpret_cast<const char*>(&v), 8); };
  std::string one;  // one resource listed
  u32v(one, 1);
  u64v(one, 7);
  u64v(one, 8);
  std::string many_variants = one;
  u64v(many_variants, 7);
  u64v(many_variants, 8);
  u32v(many_variants, 1000);
  std::string big_variant = one;
  u64v(big_variant, 7);
  u64v(big_variant, 8);
  u32v(big_variant, 1);
  u32v(big_variant, 0);
  u32v(big_variant, 1000);
  std::string count_only;
  u32v(count_only, 1000000);
  const struct {
    std::string contents;
    bool fails_on_open;
    const char* message;
  } cases[] = {
      {count_only, true, "the resource count runs past the end"},
      {one, false, "a record runs past the end"},
      {many_variants, false, "the variant count runs past the end"},
      {big_variant, false, "the variants run past the end"},
  };
  std::filesystem::create_directories(out / "bundles");
  for (const auto& c : cases) {
    Bundle bundle(&bundles, IdString64(u64(0xab)), allocator);
    write_bundle_contents("ab", c.contents);
    Vector<ResourcePair> list(allocator);
    const std::string message = std::string("Corrupt bundle ab: ") + c.message;
    if (c.fails_on_open) {
      EXPECT_FATAL(bundle.open(list), message);
    } else {
      bundle.open(list);
      EXPECT_FATAL(bundle.read_resource(IdString64(u64(7)), IdString64(u64(8)), allocator), message);
    }
    if (bundle.is_open())
      bundle.close();
  }
}

}  // namespace
}  // namespace tundra
