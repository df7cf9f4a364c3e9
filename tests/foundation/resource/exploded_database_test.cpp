#include "foundation/resource/exploded_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/io/archive.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "tests/support/temp_directory.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using Entry = ExplodedDatabase::Entry;

// The index bytes of a table of entries and property ids, as the builder writes them.
std::string index_bytes(u32 version, const std::vector<Entry>& entries,
                        const std::vector<u64>& properties) {
  std::string s;
  auto put = [&](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
  put(&version, 4);
  const u32 n = u32(entries.size());
  put(&n, 4);
  for (const Entry& e : entries) {
    const u64 type = e.type.id(), name = e.name.id();
    put(&type, 8);
    put(&name, 8);
    put(&e.property_mask, 4);
    put(&e.file_number, 4);
  }
  const u32 m = u32(properties.size());
  put(&m, 4);
  for (u64 p : properties)
    put(&p, 8);
  return s;
}

class ExplodedDatabaseTest : public test::TracedTest {
protected:
  test::TempDirectory dir;
  FileSystem fs{String(dir.path().c_str())};
};

TEST_F(ExplodedDatabaseTest, NumberedFilePaths) {
  const struct {
    u32 number;
    const char* path;
  } cases[] = {{0, "0/0"}, {5, "0/5"}, {99, "0/99"}, {100, "1/100"}, {345, "3/345"},
               {4294967295u, "42949672/4294967295"}};
  for (const auto& c : cases) {
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(c.number, path);
    EXPECT_STREQ(path, c.path);
  }
}

TEST_F(ExplodedDatabaseTest, EmptyIndexIsTwelveBytesAndFindsNothing) {
  ExplodedDatabase empty(allocator);
  {
    OutputArchive out(fs.open_output("exploded_database.db", allocator, false), allocator);
    out.write_value<u32>(EXPLODED_DATABASE_VERSION);
    empty.write(out);
  }
  EXPECT_EQ(dir.read("exploded_database.db"), std::string("\2\0\0\0\0\0\0\0\0\0\0\0", 12));

  ExplodedDatabase db(fs, allocator);
  EXPECT_EQ(db.entries().size(), 0u);
  EXPECT_FALSE(db.has("texture", "textures/sky"));
  EXPECT_FATAL(db.find("texture", "textures/sky"),
               "Assertion failed: hi - lo >= 1\nNo matching file found for texture textures/sky");
  // Ids read back have no text.
  EXPECT_FATAL(db.open(IdString64(u64(255)), IdString64(u64(1)), allocator),
               "Assertion failed: hi - lo >= 1\nNo matching file found for #ID[ff] #ID[1]");
}

TEST_F(ExplodedDatabaseTest, IndexIsReadBackAndOpensNumberedFiles) {
  std::vector<Entry> entries = {{"texture", "a", 0, 7}, {"texture", "a", 1, 9}, {"unit", "b", 0, 100}};
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return x.type.id() != y.type.id() ? x.type.id() < y.type.id()
                                      : x.name.id() != y.name.id() ? x.name.id() < y.name.id()
                                                                   : x.property_mask < y.property_mask;
  });
  dir.write("exploded_database.db",
            index_bytes(2, entries, {IdString64("dx11").id(), IdString64("x").id()}));
  std::filesystem::create_directories(dir / "0");
  std::filesystem::create_directories(dir / "1");
  dir.write("0/7", "plain");
  dir.write("0/9", "dx11 variant");
  dir.write("1/100", "unit");

  ExplodedDatabase db(fs, allocator);
  EXPECT_EQ(db.entries().size(), 3u);
  EXPECT_EQ(db.properties().size(), 2u);
  auto read_all = [&](const IdString64& type, const IdString64& name) {
    InputArchive in(db.open(type, name, allocator), allocator);
    std::string s(in.size(), 0);
    in.read(s.data(), u32(s.size()));
    return s;
  };
  EXPECT_EQ(read_all("texture", "a"), "plain");
  EXPECT_EQ(read_all("unit", "b"), "unit");
  Vector<const Entry*> all(allocator);
  db.find_all("texture", "a", all);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->file_number, 7u);
  EXPECT_EQ(all[1]->file_number, 9u);
  Vector<IdString64> active(allocator);
  active.push_back("dx11");
  db.set_properties(active);
  EXPECT_EQ(read_all("texture", "a"), "dx11 variant");
  EXPECT_EQ(db.last_modified(*all[1]), fs.last_modified("0/9"));

  // Where the reporter returns from a resource the index lacks, nothing of a neighbour (or of
  // the bytes past the table) is served: the resource reads empty.
  test::ReturningErrors returning;
  for (const char* name : {"0", "b", "zzzz"}) {
    EXPECT_EQ(read_all("texture", name), "") << name;
    EXPECT_EQ(db.find("texture", name), ExplodedDatabase::NO_ENTRY) << name;
  }
  EXPECT_EQ(read_all("zzzz", "a"), "");
}

// Variants of one resource by mask; the property table is {a, b, c} (bits 1, 2, 4).
TEST_F(ExplodedDatabaseTest, PropertyVariantChoice) {
  const struct {
    std::vector<u32> masks;               // the resource's variants, file number = index
    std::vector<const char*> active;      // most important first
    i32 expected;                         // file number, or -1 for "No property match"
  } cases[] = {
      {{0, 1}, {}, 0},
      {{0, 1}, {"a"}, 1},
      {{0, 1}, {"b"}, 0},          // a variant with a property outside the set is never served
      {{1}, {}, -1},               // only a property variant, none active
      {{1, 2}, {"a", "b"}, 0},     // a is more important than b
      {{1, 2}, {"b", "a"}, 1},
      {{0, 1, 2, 3}, {"a", "b"}, 3},  // both beat either
      {{0, 4}, {"a", "b"}, 0},     // c is not active
      {{0, 1}, {"a", "a"}, 1},
  };
  const IdString64 properties[] = {"a", "b", "c"};
  for (const auto& c : cases) {
    ExplodedDatabase db(allocator);
    for (const IdString64& p : properties)
      db.add_property(p);
    for (u32 i = 0; i < c.masks.size(); ++i)
      db.add_entry({"texture", "sky", c.masks[i], i});
    db.add_entry({"texture", "other", 0, 99});
    db.sort_entries();
    Vector<IdString64> active(allocator);
    for (const char* a : c.active)
      active.push_back(a);
    db.set_properties(active);
    db.set_properties(active);  // twice: the same weights as once
    if (c.expected >= 0) {
      EXPECT_TRUE(db.has("texture", "sky"));
      EXPECT_EQ(db.find("texture", "sky"), u32(c.expected));
    } else {
      EXPECT_FALSE(db.has("texture", "sky"));
      EXPECT_FATAL(db.find("texture", "sky"),
                   "Assertion failed: best_score >= 0\nNo property match for texture sky");
    }
  }
}

TEST_F(ExplodedDatabaseTest, UnknownActivePropertyIsFatal) {
  ExplodedDatabase db(allocator);
  db.add_property("a");
  Vector<IdString64> active(allocator);
  active.push_back("b");
  EXPECT_FATAL(db.set_properties(active), "Property not found");
}

TEST_F(ExplodedDatabaseTest, BadIndexesAreRejected) {
  const std::vector<Entry> two = {{IdString64(u64(1)), IdString64(u64(1)), 0, 0},
                                  {IdString64(u64(1)), IdString64(u64(2)), 0, 1}};
  const std::vector<Entry> unsorted = {two[1], two[0]};
  const std::vector<Entry> twice = {two[0], two[0]};
  const std::vector<Entry> one_file = {two[0], {IdString64(u64(1)), IdString64(u64(2)), 0, 0}};
  std::string cut = index_bytes(2, two, {});
  cut.resize(cut.size() - 10);
  std::string trailing = index_bytes(2, two, {}) + "x";
  std::string huge_names = index_bytes(2, two, {});
  huge_names.replace(huge_names.size() - 4, 4, "\xff\xff\xff\xff");
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {index_bytes(3, {}, {}), "Assertion failed: _wanted_version == _actual_version\nversion error"},
      {std::string("\2\0", 2), "Corrupt file exploded_database.db: no version"},
      {std::string("\2\0\0\0", 4), "Corrupt file exploded_database.db: no entry count"},
      {cut, "Corrupt file exploded_database.db: 2 entries do not fit"},
      {index_bytes(2, unsorted, {}), "Corrupt file exploded_database.db: entry 1 out of order"},
      {index_bytes(2, twice, {}), "Corrupt file exploded_database.db: entry 1 out of order"},
      {index_bytes(2, one_file, {}),
       "Corrupt file exploded_database.db: entry 1 shares numbered file 0"},
      {trailing, "Corrupt file exploded_database.db: 0 property names do not match the size"},
      {index_bytes(2, {}, std::vector<u64>(33, 5)),
       "Corrupt file exploded_database.db: 33 property names do not match the size"},
      {huge_names, "Corrupt file exploded_database.db: 4294967295 property names do not match the size"},
  };
  for (const auto& c : cases) {
    dir.write("exploded_database.db", c.bytes);
    EXPECT_FATAL(ExplodedDatabase(fs, allocator), c.message);
    // Where the reporter returns, the refused index is empty rather than read on from the damage.
    test::ReturningErrors returning;
    const ExplodedDatabase refused(fs, allocator);
    EXPECT_TRUE(refused.entries().empty()) << c.message;
    EXPECT_TRUE(refused.properties().empty()) << c.message;
  }
  EXPECT_FATAL(ExplodedDatabase(FileSystem(String((dir / "none").c_str())), allocator),
               "Assertion failed: exists(file)\nFile does not exist " + dir / "none/exploded_database.db");
}

// A compile may replace the data directory while a program reads it. A resource that the index
// read at start lacks is looked for again in the index once a compile holding the lock is done,
// and a numbered file that a compile removed sends the reader to the index the compile wrote.
TEST_F(ExplodedDatabaseTest, WhatTheIndexLacksIsLookedForInTheIndexACompileWroteSince) {
  const auto sorted = [](std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      return x.type.id() != y.type.id() ? x.type.id() < y.type.id() : x.name.id() < y.name.id();
    });
    return entries;
  };
  std::filesystem::create_directories(dir / "0");
  dir.write("exploded_database.db", index_bytes(2, {{"texture", "a", 0, 1}}, {}));
  dir.write("0/1", "a");
  ExplodedDatabase db(fs, allocator);
  const auto read_all = [&](const char* name) {
    InputArchive in(db.open("texture", name, allocator), allocator);
    std::string s(in.size(), 0);
    in.read(s.data(), u32(s.size()));
    return s;
  };
  EXPECT_FALSE(db.has("texture", "b"));

  // A compile under way: its numbered file is in place, its index not yet. The reader that misses
  // b waits for the compile, and then finds b in the index it wrote.
  const FileHandle lock = lock_file((dir / DATA_REPLACEMENT_LOCK_FILE_NAME).c_str());
  ASSERT_NE(lock, INVALID_FILE_HANDLE);
  dir.write("0/2", "b");
  bool found = false;
  std::thread reader([&] { found = db.has("texture", "b"); });
  sleep_milliseconds(200);
  dir.write("exploded_database.db", index_bytes(2, sorted({{"texture", "a", 0, 1}, {"texture", "b", 0, 2}}), {}));
  std::filesystem::remove(dir / DATA_REPLACEMENT_LOCK_FILE_NAME);
  close_file(lock);
  reader.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(read_all("b"), "b");

  // The next compile moved a to another numbered file and removed the old one.
  dir.write("0/3", "a moved");
  dir.write("exploded_database.db",
            index_bytes(2, sorted({{"texture", "a", 0, 3}, {"texture", "b", 0, 2}, {"texture", "c", 0, 4}}), {}));
  std::filesystem::remove(dir / "0/1");
  // c, made by that compile, is opened by a reader that did not ask has() first (a package's
  // loader): the index is read again for it.
  dir.write("0/4", "c");
  EXPECT_EQ(read_all("c"), "c");
  EXPECT_EQ(read_all("a"), "a moved");
  // What no index holds is still missing.
  EXPECT_FALSE(db.has("texture", "d"));
  EXPECT_FATAL(db.open("texture", "d", allocator), "Assertion failed: hi - lo >= 1\nNo matching file found for texture d");
}

}  // namespace
}  // namespace tundra
