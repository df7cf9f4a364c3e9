#include "foundation/resource/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/io/checksum.h"
#include "foundation/io/compressed_buffers.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/package_resource.h"
#include "tests/foundation/resource/resource_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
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

  // Writes bundle contents as the compressed stream of a bundle file and its checksum.
  void write_bundle_contents(const char* file, const std::string& contents) {
    OutputArchive target(bundles.open_output(file, allocator, false), allocator);
    u32 sum = 0;
    {
      const SharedPtr<OutputBuffer> stream(
          allocator.make_new<CompressedFileOutputBuffer>(target, allocator, &sum), allocator);
      OutputArchive archive(stream, allocator);
      archive.write(contents.data(), u32(contents.size()));
    }
    target.write_value(sum);
  }
  // The file's last four bytes made the checksum of the bytes before them.
  static std::string resealed(std::string file) {
    const u32 sum = checksum(file.data(), file.size() - 4);
    file.replace(file.size() - 4, 4, std::string(reinterpret_cast<const char*>(&sum), 4));
    return file;
  }
};

TEST_F(BundleTest, ResourcesReadBackAsTheirNumberedFiles) {
  put("settings.ini", "");
  put("packages/boot.package", "config = [\"b\" \"a\"]");
  put("a.config", "a = 1");
  put("a.x.config", "a = 2");  // a variant with the property x
  put("b.config", "b = \"bee\"");
  put("packages/empty.package", "");
  put("packages/variants_first.package", "config = [\"a\" \"b\"]");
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
  char boot_file[BUNDLE_FILE_NAME_SIZE];
  bundle_file_name(boot, boot_file);
  EXPECT_FATAL(bundle.read_resource("config", "a", allocator),
               "Corrupt bundle " + std::string(boot_file) + ": a record is not the resource its list names there");
  bundle.close();

  // The other variant stored after the one served is passed over: what follows reads whole.
  Bundle first(&bundles, IdString64("packages/variants_first"), allocator);
  Vector<ResourcePair> first_list(allocator);
  first.open(first_list);
  ASSERT_EQ(first_list.size(), 2u);
  EXPECT_EQ(first_list[0].name, IdString64("a"));
  EXPECT_EQ(read_all(first.read_resource("config", "a", allocator)), numbered("a.config"));
  EXPECT_EQ(read_all(first.read_resource("config", "b", allocator)), numbered("b.config"));
  first.close();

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
  // One variant of four bytes whose property (bit 0) is not active: nothing may be served.
  std::string no_match = one;
  u64v(no_match, 7);
  u64v(no_match, 8);
  u32v(no_match, 1);
  u32v(no_match, 1);
  u32v(no_match, 4);
  no_match += "abcd";
  std::string other_record = one;
  u64v(other_record, 7);
  u64v(other_record, 9);
  u32v(other_record, 0);
  const struct {
    std::string contents;
    bool fails_on_open;
    const char* message;
  } cases[] = {
      {count_only, true, "the resource count runs past the end"},
      {one, false, "a record runs past the end"},
      {many_variants, false, "the variant count runs past the end"},
      {big_variant, false, "the variants run past the end"},
      {no_match, false, "no variant of the resource suits the active properties"},
      {other_record, false, "a record is not the resource its list names there"},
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
    // Where the reporter returns, nothing is read on from the damage: the list stays empty, the
    // resource is served empty.
    test::ReturningErrors returning;
    Bundle refused(&bundles, IdString64(u64(0xab)), allocator);
    Vector<ResourcePair> listed(allocator);
    refused.open(listed);
    if (c.fails_on_open)
      EXPECT_TRUE(listed.empty()) << c.message;
    else
      EXPECT_EQ(refused.read_resource(IdString64(u64(7)), IdString64(u64(8)), allocator).size(), 0u) << c.message;
    refused.close();
  }
}

// A file that fails while its stream is being opened leaves the bundle part-way open: it can be
// closed, and gives back everything it took.
TEST_F(BundleTest, AFileThatFailsWhileOpeningIsClosedWhole) {
  std::filesystem::create_directories(bundles_path);
  const std::string damaged =
      "Damaged bundle " + out / "bundles/ab" +
      " of package #ID[ab]: its checksum does not match its contents; compile the bundles again";
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"", damaged},
      {std::string("\x10\0\0\0\0\0\0\0not a zlib stream", 25), damaged},
      {resealed(std::string("\x10\0\0\0\0\0\0\0not a zlib stream....", 29)), "corrupt stream"},
  };
  for (const auto& c : cases) {
    out.write("bundles/ab", c.file);
    Bundle bundle(&bundles, IdString64(u64(0xab)), allocator);
    Vector<ResourcePair> list(allocator);
    EXPECT_FATAL(bundle.open(list), c.message);
    // Refused by its checksum, it was never opened.
    EXPECT_EQ(bundle.is_open(), c.message == "corrupt stream");
    if (bundle.is_open())
      bundle.close();
    EXPECT_EQ(bundle.allocations(), 0u) << c.message;
  }
}

// A stream that ends long before the byte count its file claims: refused, and where the
// reporter returns, reading stops at the failure instead of asking the failed stream again for
// every listed resource.
TEST_F(BundleTest, AStreamShorterThanItsCountStopsTheReading) {
  std::filesystem::create_directories(bundles_path);
  std::string contents;
  const u32 listed = 1000000;
  const u64 ids[2] = {7, 8};
  contents.append(reinterpret_cast<const char*>(&listed), 4);
  contents.append(reinterpret_cast<const char*>(ids), 16);
  write_bundle_contents("ab", contents);
  std::string file = out.read("bundles/ab");
  const u64 claimed = u64(1) << 40;
  file.replace(0, 8, std::string(reinterpret_cast<const char*>(&claimed), 8));
  out.write("bundles/ab", resealed(file));
  {
    Bundle bundle(&bundles, IdString64(u64(0xab)), allocator);
    Vector<ResourcePair> list(allocator);
    EXPECT_FATAL(bundle.open(list), "corrupt stream");
    bundle.close();
  }
  test::ReturningErrors returning;
  Bundle bundle(&bundles, IdString64(u64(0xab)), allocator);
  Vector<ResourcePair> list(allocator);
  bundle.open(list);
  EXPECT_LE(list.size(), 1u);
  bundle.close();
}

// A bundle damaged after it was made is made again by the next compile, however new its time
// stamp, and a reader refuses it rather than serving it. The runtime cannot tell a whole bundle of
// another package: its records never name the package they belong to.
TEST_F(BundleTest, DamagedBundlesAreMadeAgainAndNotServed) {
  put("settings.ini", "");
  std::string big;
  for (int k = 0; k < 20; ++k) {
    big += "m" + std::to_string(k) + " = \"";
    for (int i = 0; i < 500; ++i)
      big += char('a' + (k * 500 + i) * 7919 % 26);
    big += "\"\n";
  }
  put("a.config", big);
  put("b.config", "b = 2");
  put("packages/boot.package", "config = [\"a\" \"b\"]");
  put("packages/other.package", "config = [\"b\"]");
  compile();
  char boot_name[24], other_name[24];
  snprintf(boot_name, sizeof boot_name, "%llx", (unsigned long long)IdString64("packages/boot").id());
  snprintf(other_name, sizeof other_name, "%llx", (unsigned long long)IdString64("packages/other").id());
  const std::string boot_file = "bundles/" + std::string(boot_name);
  const std::string clean = out.read(boot_file);
  const std::string other = out.read("bundles/" + std::string(other_name));
  ASSERT_GT(clean.size(), 200u);

  auto with_byte = [&](size_t at, char flip) {
    std::string s = clean;
    s[at] = char(s[at] ^ flip);
    return s;
  };
  const struct {
    const char* what;
    std::string bytes;
    bool refused_at_run_time;
  } cases[] = {
      {"truncated", clean.substr(0, clean.size() / 2), true},
      {"altered in its head", with_byte(12, 0x10), true},
      {"altered in the middle", with_byte(clean.size() / 2, 0x10), true},
      {"altered near its end", with_byte(clean.size() - 6, 0x10), true},
      {"its checksum altered", with_byte(clean.size() - 1, 0x10), true},
      {"size count changed", with_byte(0, 0x01), true},
      {"a byte after the stream", clean + "x", true},
      {"another package's bundle", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out.write(boot_file, c.bytes);
    if (c.refused_at_run_time) {
      const std::string message = test::fatal_message([&] {
        Bundle bundle(&bundles, IdString64("packages/boot"), allocator);
        Vector<ResourcePair> list(allocator);
        try {
          bundle.open(list);
          read_all(bundle.read_resource("config", "a", allocator));
          read_all(bundle.read_resource("config", "b", allocator));
        } catch (...) {
          if (bundle.is_open())
            bundle.close();
          throw;
        }
        bundle.close();
      });
      EXPECT_EQ(message, "Damaged bundle " + out / boot_file +
                             " of package packages/boot: its checksum does not match its contents; compile the "
                             "bundles again");
    }
    test::LogCapture log;
    compile();
    EXPECT_NE(log.text().find("warning [Compiler] Bundle " + std::string(boot_name) +
                              " does not hold what package packages/boot lists: it is made again"),
              std::string::npos);
    EXPECT_NE(log.text().find("Skipping unmodified bundle packages/other"), std::string::npos);
    EXPECT_TRUE(test::same_bytes(out.read(boot_file), clean));
  }
}

}  // namespace
}  // namespace tundra
