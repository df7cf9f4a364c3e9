/*
 * Exercises the builder that gives resources their numbered files and records what each was made
 * from, by running several builders one after another on the same data directory. A full run
 * constructs a builder, which loads the saved state, compiles or keeps resources, saves, and then
 * deletes the files that nothing uses. A resource that is neither compiled nor kept is dropped by
 * that save. Other tests write the saved state or stray files by hand and watch what the next
 * builder makes of them.
 */
#include "foundation/resource/exploded_database_builder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/collection/string_stream.h"
#include "foundation/config/simplified_json.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/file_replacement.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class BuilderTest : public test::TracedTest {
protected:
  test::TempDirectory data;
  test::TempDirectory source;
  FileSystem data_fs{String(data.path().c_str())};
  FileSystem source_fs{String(source.path().c_str())};

  // Compiles a resource the way the data compiler does: the numbered file, then the records.
  void compile(ExplodedDatabaseBuilder& builder, const char* name, const std::string& bytes,
               std::vector<const char*> dependencies = {}, std::vector<const char*> missing = {}) {
    FileReplacement file;
    builder.open_output(name, allocator, file);
    OutputBuffer& out = *file.stream();
    // Nothing here asks for room, so the bytes must fit in what is free at the cursor. The cursor
    // has to be moved by hand, since the copy alone does not count as written.
    memcpy(out._cursor, bytes.data(), bytes.size());
    out._cursor += bytes.size();
    // Without the commit the temporary would be discarded and the numbered file would stay as it
    // was.
    file.commit();
    Vector<String> d(allocator), m(allocator);
    for (const char* p : dependencies)
      d.push_back(p);
    for (const char* p : missing)
      m.push_back(p);
    builder.set_dependencies(name, d, m, source_fs);
  }

  // Returns the number that an entry holds, or ~0u when there is none. make_key adds properties it
  // has not met to the builder's table, so asking about a new variant changes the builder.
  u32 number_of(ExplodedDatabaseBuilder& builder, const char* name) {
    const auto it = builder.file_numbers().find(builder.make_key(name));
    return it == builder.file_numbers().end() ? ~0u : it->value;
  }

  // Sets a file's last-write time to whole seconds.
  static void set_time(const std::string& path, long seconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Saving comes first: a stop between the two steps leaves files that no entry holds, which a
  // later run deletes. The other way round, the saved index could name files that are already
  // gone.
  void save(ExplodedDatabaseBuilder& builder) {
    builder.save();
    builder.delete_stale_files();
  }
};

TEST_F(BuilderTest, KeysTakePropertiesFromTheFileNameOnly) {
  ExplodedDatabaseBuilder builder(&data_fs, allocator);
  const struct {
    const char* resource;
    const char* type;
    const char* name;
    u32 mask;
  } cases[] = {
      {"textures/sky.dx11.texture", "texture", "textures/sky", 1},
      {"textures/sky.texture", "texture", "textures/sky", 0},
      {"dir.old/file.texture", "texture", "dir.old/file", 0},
      {"a.p1.p2.texture", "texture", "a", 2 | 4},  // p2 is met first
      {"b.p1.texture", "texture", "b", 4},
      {"units/box.package", "package", "units/box", 0},
      {"readme", "", "readme", 0},
  };
  for (const auto& c : cases) {
    // Property bits are handed out at the first meeting and last across calls: dx11 gets 1, then
    // p2 gets 2 and p1 gets 4, since the parts are taken from the right. That is why b.p1 alone
    // has mask 4. The dot in dir.old belongs to a directory and adds no property.
    const ExplodedDatabaseBuilder::Key key = builder.make_key(c.resource);
    EXPECT_STREQ(key.type.c_str(), c.type) << c.resource;
    EXPECT_STREQ(key.name.c_str(), c.name) << c.resource;
    EXPECT_EQ(key.property_mask, c.mask) << c.resource;
  }
  ASSERT_EQ(builder.properties().size(), 3u);
  EXPECT_STREQ(builder.properties()[1].c_str(), "p2");

  std::string many = "x";
  // Three properties are in the table already, so 29 of these fill it to 32, one for each bit of
  // the mask, and the thirtieth breaks the assertion.
  for (int i = 0; i < 32; ++i)
    many += ".q" + std::to_string(i);
  EXPECT_FATAL(builder.make_key((many + ".texture").c_str()),
               "Assertion failed: _properties.size() < 32\n");
}

TEST_F(BuilderTest, DebugIndexNamesEveryNumberedFile) {
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    compile(builder, "textures/sky.dx11.texture", "1");
    compile(builder, "textures/sky.texture", "0");
    compile(builder, "a.p1.p2.texture", "a");
    compile(builder, "odd \"name\".x.y", "odd");
    for (int i = 0; i < 8; ++i)  // numbers up to 11: "0/10" sorts before "0/2"
      compile(builder, ("f" + std::to_string(i) + ".res").c_str(), "f");
    save(builder);
  }
  const std::string text = data.read("debug_file_index.sjson");
  DynamicConfigValue index(allocator);
  parse_simplified_json(text.data(), text.data() + text.size(), index);
  EXPECT_STREQ(index["0/0"].to_string().c_str(), "textures/sky.dx11.texture");
  EXPECT_STREQ(index["0/1"].to_string().c_str(), "textures/sky.texture");
  // The name is rebuilt from the key, so the properties stand in the order of their bits, p2
  // before p1, and not as they were given.
  EXPECT_STREQ(index["0/2"].to_string().c_str(), "a.p2.p1.texture");
  EXPECT_STREQ(index["0/3"].to_string().c_str(), "odd \"name\".x.y");
  EXPECT_STREQ(index["0/11"].to_string().c_str(), "f7.res");
  // Byte for byte what the simplified-JSON writer makes of the same object.
  StringStream written(allocator);
  write_simplified_json(index, written);
  EXPECT_EQ(text, std::string(written.buffer().data(), written.buffer().size()));

  ExplodedDatabase db(data_fs, allocator);
  Vector<const ExplodedDatabase::Entry*> variants(allocator);
  // The variant without properties comes first although it was compiled second, and a plain find
  // picks it as well: number 1, not 0.
  db.find_all("texture", "textures/sky", variants);
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(variants[0]->property_mask, 0u);
  EXPECT_EQ(variants[0]->file_number, 1u);
  EXPECT_EQ(variants[1]->property_mask, 1u);
  EXPECT_EQ(db.find("texture", "textures/sky"), 1u);
}

TEST_F(BuilderTest, NumbersCountUpAndTheHighestFreeIsReusedFirst) {
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    // Enough resources to pass number 100. A directory covers a hundred numbers: the path is the
    // number divided by 100, then the whole number, as in 1/104.
    for (int i = 0; i < 105; ++i)
      compile(builder, ("r" + std::to_string(i) + ".res").c_str(), std::to_string(i), {"dep.src"});
    EXPECT_EQ(number_of(builder, "r0.res"), 0u);
    EXPECT_EQ(number_of(builder, "r1.res"), 1u);
    EXPECT_EQ(number_of(builder, "r104.res"), 104u);
    save(builder);
  }
  EXPECT_EQ(data.read("0/99"), "99");
  EXPECT_EQ(data.read("1/100"), "100");
  EXPECT_EQ(data.read("1/104"), "104");
  {
    // r1 and r2 are no longer produced: their files and records go.
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    // Keeping a resource carries its entry and number over to the save without compiling it; the
    // two left out are dropped.
    for (int i = 0; i < 105; ++i)
      if (i != 1 && i != 2)
        builder.keep(("r" + std::to_string(i) + ".res").c_str());
    save(builder);
    EXPECT_FALSE(builder.has_entry("r1.res"));
    EXPECT_EQ(builder.dependencies().size(), 105u);  // in memory until the next run
  }
  EXPECT_FALSE(std::filesystem::exists(data / "0/1"));
  EXPECT_FALSE(std::filesystem::exists(data / "0/2"));
  EXPECT_TRUE(std::filesystem::exists(data / "0/3"));
  {
    ExplodedDatabase db(data_fs, allocator);
    EXPECT_EQ(db.entries().size(), 103u);
    EXPECT_FALSE(db.has("res", "r1"));
  }
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_EQ(builder.dependencies().size(), 103u);  // the records went with their numbers
    // The gaps below the highest number are used up from the top, 2 and then 1. After that the
    // count goes on at 105, just above r104.
    EXPECT_EQ(builder.allocate_file_number(), 2u);
    EXPECT_EQ(builder.allocate_file_number(), 1u);
    EXPECT_EQ(builder.allocate_file_number(), 105u);
    EXPECT_EQ(builder.allocate_file_number(), 106u);
  }
}

// Numbered files that no entry holds (a run dropped their resources and was stopped before it
// deleted them) go at the end of the next run, unless that run gave their number to a resource.
TEST_F(BuilderTest, NumberedFilesThatNoEntryHoldsGoAtTheEndOfTheNextRun) {
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    for (int i = 0; i < 4; ++i)
      compile(builder, ("r" + std::to_string(i) + ".res").c_str(), "kept");
    save(builder);
  }
  // This is still r1's file. It becomes an orphan when the next builder does not keep r1.
  data.write("0/1", "orphan below the highest number");
  std::filesystem::create_directories(data / "1");
  data.write("0/2", "kept");
  data.write("0/7", "orphan above the highest number");
  // Number 150 belongs in directory 1, where no entry of this test has a file, so looking only
  // through the directories in use would miss it.
  data.write("1/150", "orphan in a directory of its own");
  // A name that is not a number is left alone, even inside a numbered directory.
  data.write("0/notes", "no numbered file");
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    builder.keep("r0.res");
    builder.keep("r2.res");
    builder.keep("r3.res");
    save(builder);
  }
  EXPECT_FALSE(std::filesystem::exists(data / "0/1"));
  EXPECT_FALSE(std::filesystem::exists(data / "0/7"));
  EXPECT_FALSE(std::filesystem::exists(data / "1/150"));
  EXPECT_EQ(data.read("0/notes"), "no numbered file");
  // These two lie where the next numbers go: 1 is a gap and 4 is the first above r3. Once a number
  // is handed out, its file must no longer be deleted as an orphan, or the new contents would be
  // lost.
  data.write("0/1", "orphan below the highest number, taken over");
  data.write("0/4", "orphan above the highest number, taken over");
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    for (int i : {0, 2, 3})
      builder.keep(("r" + std::to_string(i) + ".res").c_str());
    compile(builder, "new.res", "new");  // takes number 1, then 4
    compile(builder, "newer.res", "newer");
    save(builder);
  }
  EXPECT_EQ(data.read("0/1"), "new");
  EXPECT_EQ(data.read("0/4"), "newer");
}

TEST_F(BuilderTest, ChangeDetection) {
  source.write("a.src", "a");
  source.write("b.src", "b");
  // The compile reads the sources as they are at 90 s.
  set_time(source / "a.src", 90);
  set_time(source / "b.src", 90);
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_TRUE(builder.needs_compile("a.res", source_fs));  // no number yet
    // a.src stands twice, as a compile that reads it twice would record it, and a.material is
    // noted as looked for but not found.
    compile(builder, "a.res", "A", {"a.src", "b.src", "a.src"}, {"a.material"});
    save(builder);
  }
  // Times in seconds: numbered file 100, builder data 200.
  auto stamp = [&](long src_a, long src_b, long numbered, long state) {
    // All four times are set together because the answer depends on how they compare; a file just
    // written would otherwise carry the present time.
    set_time(source / "a.src", src_a);
    set_time(source / "b.src", src_b);
    set_time(data / "0/0", numbered);
    set_time(data / "exploded_database_builder.data", state);
  };
  const struct {
    const char* what;
    long a, b, numbered, state;
    bool expected;
  } cases[] = {
      {"all older", 90, 90, 100, 200, false},
      {"equal time stamps", 100, 90, 100, 200, true},
      {"a dependency is newer", 90, 150, 100, 200, true},
      {"written by a run that never saved", 90, 90, 300, 200, true},
      {"a dependency put back with an older time stamp", 80, 90, 100, 200, true},
  };
  // The answer is no only while the sources keep their recorded 90 s and the order source,
  // numbered file, builder data holds strictly. In the second case 100 against 100 counts as
  // changed, since equal times cannot tell which was written first. A new builder for each case
  // loads the saved records afresh.
  for (const auto& c : cases) {
    stamp(c.a, c.b, c.numbered, c.state);
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_EQ(builder.needs_compile("a.res", source_fs), c.expected) << c.what;
  }
  // Other bytes of another size at the recorded time.
  source.write("b.src", "bb");
  // The times are again those of the case that needs no compile, so the size, 2 against the
  // recorded 1, is the only difference.
  stamp(90, 90, 100, 200);
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_TRUE(builder.needs_compile("a.res", source_fs));
  }
  source.write("b.src", "b");
  // Back to the unchanged state, so that the next check turns on a.material alone.
  stamp(90, 90, 100, 200);
  {
    source.write("a.material", "m");  // looked for in vain before
    // Far older than the numbered file: it is enough that the file now exists, whatever its time.
    set_time(source / "a.material", 10);
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_TRUE(builder.needs_compile("a.res", source_fs));
  }
  // Taken away again so that it cannot be the reason for the next answer.
  std::filesystem::remove(source / "a.material");
  std::filesystem::remove(source / "b.src");
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_TRUE(builder.needs_compile("a.res", source_fs));  // a dependency is gone
  }
  source.write("b.src", "b");
  set_time(source / "b.src", 90);
  // b.src is back with its recorded time and size, which leaves the missing numbered file as the
  // only reason to compile.
  std::filesystem::remove(data / "0/0");
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_TRUE(builder.needs_compile("a.res", source_fs));  // the numbered file is gone
  }
}

// Builder data bytes of a small state, as documented in the header.
std::string state_bytes(u32 version, bool with_flag) {
  std::string s;
  // Copies four bytes in the machine's own order. The tests that patch these bytes by offset count
  // on that width.
  auto u32v = [&](u32 v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto str = [&](const std::string& t) {
    u32v(u32(t.size()));
    s += t;
  };
  auto key = [&](const char* type, const char* name, u32 mask) {
    str(type);
    str(name);
    u32v(mask);
  };
  u32v(version);
  u32v(1);
  // The only property in the table; the sky key's mask of 1 refers to it as bit 0.
  str("dx11");
  u32v(2);
  key("texture", "sky", 1);
  u32v(0);
  u32v(7);  // the numbered file's size and checksum
  u32v(0x1234567);
  key("unit", "box", 0);
  u32v(1);
  u32v(12);
  u32v(0x89abcdef);
  auto stamp = [&](u32 seconds, u32 size) {
    // Ten million ticks to the second: 1000 s gives 10,000,000,000, more than 32 bits hold, so the
    // value is widened before it is multiplied.
    const u64 time = u64(seconds) * 10000000;
    s.append(reinterpret_cast<const char*>(&time), 8);
    u32v(size);
  };
  u32v(2);  // dependencies, each with its time and size
  key("texture", "sky", 1);
  u32v(1);
  str("sky.dx11.texture");
  stamp(1000, 7);
  key("unit", "box", 0);
  // The same file is listed twice, so the round trip also shows that repeats are written back.
  u32v(2);
  str("box.unit");
  stamp(1000, 12);
  str("box.unit");
  stamp(1000, 12);
  u32v(1);  // missing files
  key("unit", "box", 0);
  u32v(1);
  str("box.material");
  // This section starts with a count like the others, so even without a record it takes up four
  // bytes of zero.
  if (with_flag) {
    u32v(1);
    key("unit", "box", 0);
    s += '\x07';
  } else {
    u32v(0);
  }
  return s;
}

TEST_F(BuilderTest, BuilderDataRoundTripsByteForByte) {
  for (bool with_flag : {false, true}) {
    const std::string bytes = state_bytes(12, with_flag);
    // Only the state file is written: keeping and saving work from the loaded records and need no
    // numbered files on disk.
    data.write("exploded_database_builder.data", bytes);
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_EQ(builder.file_numbers().size(), 2u);
    EXPECT_TRUE(builder.has_entry("sky.dx11.texture"));
    // Both must be kept, or the save would drop their records and the bytes would differ.
    builder.keep("sky.dx11.texture");
    builder.keep("box.unit");
    save(builder);
    EXPECT_TRUE(test::same_bytes(data.read("exploded_database_builder.data"), bytes));
  }
}

TEST_F(BuilderTest, ForeignOrDamagedBuilderDataMeansEverythingIsNew) {
  const std::string good = state_bytes(12, true);
  std::string bad_mask = good;
  // Byte 38 is the lowest of the mask: before it come 4 bytes of version, 4 of property count, 8
  // for dx11, 4 of entry count, 11 for texture and 7 for sky.
  bad_mask[38] = 2;  // the sky texture's mask names property 1 of a table of 1
  // The box unit's file number (bytes 73 to 76, 1) made the sky texture's, and made huge.
  std::string shared_number = good;
  // Both entries would then hold number 0 and share a single file.
  shared_number[73] = 0;
  std::string huge_number = good;
  // Reads as 2147483647, far above the highest number that builder data may name, (1 << 24) - 1.
  huge_number.replace(73, 4, "\xff\xff\xff\x7f");
  const struct {
    std::string bytes;
    bool warns;
  } cases[] = {
      {state_bytes(9, true), false},
      {good.substr(0, good.size() - 1), true},
      {good + "x", true},
      {good.substr(0, 2), true},
      {bad_mask, true},
      {shared_number, true},
      {huge_number, true},
      {std::string("\x0c\0\0\0\xff\xff\xff\x0f", 8), true},  // a count far past the end
  };
  for (const auto& c : cases) {
    data.write("exploded_database_builder.data", c.bytes);
    test::LogCapture log;
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    // Refusal is all or nothing: not even the intact entries or properties of a damaged file
    // remain, and numbering starts at 0 again. Data of another version is dropped the same way but
    // without a warning.
    EXPECT_EQ(builder.file_numbers().size(), 0u);
    EXPECT_EQ(builder.properties().size(), 0u);
    EXPECT_EQ(builder.allocate_file_number(), 0u);
    EXPECT_EQ(log.text(), c.warns ? "warning [Compiler] Ignoring damaged "
                                    "exploded_database_builder.data: everything is compiled again\n"
                                  : "");
  }
}

// Builder data whose highest number is the highest it may name: the sixteen million numbers below
// it are free and handed out from the top, without a list of them (which cost seconds and a
// hundred megabytes), and the orphans among them are still found.
TEST_F(BuilderTest, AHighNumberLeavesTheNumbersBelowFreeAndTheirOrphansFound) {
  std::string high = state_bytes(12, true);
  // This is 16777215. Divided by 100 it falls in directory 167772, the same one as orphan
  // 16777200.
  const u32 number = (1u << 24) - 1;
  high.replace(73, 4, std::string(reinterpret_cast<const char*>(&number), 4));
  data.write("exploded_database_builder.data", high);
  std::filesystem::create_directories(data / "167772");
  data.write("0/5", "orphan");
  data.write("167772/16777200", "orphan near the top");
  {
    ExplodedDatabaseBuilder builder(&data_fs, allocator);
    EXPECT_EQ(number_of(builder, "box.unit"), number);
    EXPECT_EQ(builder.allocate_file_number(), number - 1);
    EXPECT_EQ(builder.allocate_file_number(), number - 2);
    // The limit is one mebibyte; sixteen million numbers of four bytes each would take about 64.
    EXPECT_LT(allocator.peak_size(), 1u << 20);
    builder.keep("sky.dx11.texture");
    builder.keep("box.unit");
    save(builder);
  }
  EXPECT_FALSE(std::filesystem::exists(data / "0/5"));
  EXPECT_FALSE(std::filesystem::exists(data / "167772/16777200"));
}

TEST_F(BuilderTest, LeftoverTemporariesAreRemovedAtTheStart) {
  std::filesystem::create_directories(data / "0");
  std::filesystem::create_directories(data / "config/deep");
  for (const char* p : {".partial", "0/.partial", "config/deep/.partial"})
    data.write(p, "half");
  data.write("config/deep/keep.ini", "k");
  // The constructor does the cleaning, at every depth, and goes by the file name: keep.ini beside
  // a leftover stays.
  ExplodedDatabaseBuilder builder(&data_fs, allocator);
  for (const char* p : {".partial", "0/.partial", "config/deep/.partial"})
    EXPECT_FALSE(std::filesystem::exists(data / p)) << p;
  EXPECT_EQ(data.read("config/deep/keep.ini"), "k");
}

TEST_F(BuilderTest, AnUncommittedReplacementLeavesTheTargetAlone) {
  data.write("target", "old");
  {
    FileReplacement file;
    file.open(data_fs, "target", allocator);
    OutputBuffer& out = *file.stream();
    memcpy(out._cursor, "new", 3);
    out._cursor += 3;
    // The new bytes go to .partial in the target's directory, so the target itself is not touched
    // before a commit. Leaving this block without one removes the temporary.
    EXPECT_TRUE(std::filesystem::exists(data / ".partial"));
  }
  EXPECT_EQ(data.read("target"), "old");
  EXPECT_FALSE(std::filesystem::exists(data / ".partial"));
  replace_file(data_fs, "target", "new", 3, allocator);
  EXPECT_EQ(data.read("target"), "new");
  EXPECT_FALSE(std::filesystem::exists(data / ".partial"));
}

}  // namespace
}  // namespace tundra
