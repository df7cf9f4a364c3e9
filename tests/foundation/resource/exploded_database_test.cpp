#include "foundation/resource/exploded_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/io/checksum.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using Entry = ExplodedDatabase::Entry;

// The index bytes of a table of entries and property ids as the builder writes them, without the
// checksum that closes them.
std::string index_body(u32 version, const std::vector<Entry>& entries, const std::vector<u64>& properties) {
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
    put(&e.size, 4);
    put(&e.checksum, 4);
  }
  const u32 m = u32(properties.size());
  put(&m, 4);
  for (u64 p : properties)
    put(&p, 8);
  return s;
}

// The bytes with their checksum after them.
std::string sealed(std::string bytes) {
  const u32 sum = checksum(bytes.data(), bytes.size());
  bytes.append(reinterpret_cast<const char*>(&sum), 4);
  return bytes;
}

std::string index_bytes(u32 version, const std::vector<Entry>& entries, const std::vector<u64>& properties) {
  return sealed(index_body(version, entries, properties));
}

// The entry of a numbered file that holds the bytes.
Entry holding(Entry e, const std::string& bytes) {
  e.size = u32(bytes.size());
  e.checksum = checksum(bytes.data(), bytes.size());
  return e;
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

TEST_F(ExplodedDatabaseTest, EmptyIndexIsSixteenBytesAndFindsNothing) {
  ExplodedDatabase empty(allocator);
  {
    OutputArchive out(fs.open_output("exploded_database.db", allocator, false), allocator);
    empty.write(out);
  }
  EXPECT_EQ(dir.read("exploded_database.db"), sealed(std::string("\3\0\0\0\0\0\0\0\0\0\0\0", 12)));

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
  std::vector<Entry> entries = {holding({"texture", "a", 0, 7}, "plain"), holding({"texture", "a", 1, 9}, "dx11 variant"),
                                holding({"unit", "b", 0, 100}, "unit")};
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return x.type.id() != y.type.id() ? x.type.id() < y.type.id()
                                      : x.name.id() != y.name.id() ? x.name.id() < y.name.id()
                                                                   : x.property_mask < y.property_mask;
  });
  dir.write("exploded_database.db",
            index_bytes(3, entries, {IdString64("dx11").id(), IdString64("x").id()}));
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
  std::string cut = index_body(3, two, {});
  cut.resize(cut.size() - 10);
  std::string huge_names = index_body(3, two, {});
  huge_names.replace(huge_names.size() - 4, 4, "\xff\xff\xff\xff");
  std::string flipped = index_bytes(3, two, {});
  flipped[20] ^= 0x01;
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {index_bytes(2, {}, {}), "Assertion failed: _wanted_version == _actual_version\nversion error"},
      {std::string("\3\0", 2), "Corrupt file exploded_database.db: no version"},
      {std::string("\3\0\0\0\0\0\0", 7), "Corrupt file exploded_database.db: no entry count"},
      {flipped, "Corrupt file exploded_database.db: its checksum does not match its contents"},
      {index_bytes(3, two, {}) + "x", "Corrupt file exploded_database.db: its checksum does not match its contents"},
      {sealed(cut), "Corrupt file exploded_database.db: 2 entries do not fit"},
      {index_bytes(3, unsorted, {}), "Corrupt file exploded_database.db: entry 1 out of order"},
      {index_bytes(3, twice, {}), "Corrupt file exploded_database.db: entry 1 out of order"},
      {index_bytes(3, one_file, {}),
       "Corrupt file exploded_database.db: entry 1 shares numbered file 0"},
      {sealed(index_body(3, two, {}) + "x"), "Corrupt file exploded_database.db: 0 property names do not match the size"},
      {index_bytes(3, {}, std::vector<u64>(33, 5)),
       "Corrupt file exploded_database.db: 33 property names do not match the size"},
      {sealed(huge_names), "Corrupt file exploded_database.db: 4294967295 property names do not match the size"},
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
  dir.write("exploded_database.db", index_bytes(3, {holding({"texture", "a", 0, 1}, "a")}, {}));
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
  // b waits for the compile, saying so once, and then finds b in the index it wrote.
  const FileHandle lock = lock_file((dir / DATA_REPLACEMENT_LOCK_FILE_NAME).c_str());
  ASSERT_NE(lock, INVALID_FILE_HANDLE);
  dir.write("0/2", "b");
  test::LogCapture log;
  std::atomic<bool> found{false}, done{false};
  std::thread reader([&] {
    found = db.has("texture", "b");
    done = true;
  });
  const std::string waiting = "Waiting for the compile that holds " + dir / DATA_REPLACEMENT_LOCK_FILE_NAME +
                              " to put its files in place (at most 20 s)";
  for (int i = 0; i < 6000 && log.count(waiting) == 0; ++i)
    sleep_milliseconds(10);
  EXPECT_EQ(log.count(waiting), 1u) << log.text();
  EXPECT_FALSE(done);
  dir.write("exploded_database.db",
            index_bytes(3, sorted({holding({"texture", "a", 0, 1}, "a"), holding({"texture", "b", 0, 2}, "b")}), {}));
  close_file(lock);
  reader.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(log.count(waiting), 1u) << log.text();
  EXPECT_EQ(read_all("b"), "b");

  // The next compile moved a to another numbered file and removed the old one.
  dir.write("0/3", "a moved");
  dir.write("exploded_database.db", index_bytes(3,
                                                sorted({holding({"texture", "a", 0, 3}, "a moved"),
                                                        holding({"texture", "b", 0, 2}, "b"),
                                                        holding({"texture", "c", 0, 4}, "c")}),
                                                {}));
  std::filesystem::remove(dir / "0/1");
  // c, made by that compile, is opened by a reader that did not ask has() first (a package's
  // loader): the index is read again for it.
  dir.write("0/4", "c");
  EXPECT_EQ(read_all("c"), "c");
  EXPECT_EQ(read_all("a"), "a moved");
  // What no index holds is still missing.
  EXPECT_FALSE(db.has("texture", "d"));
  EXPECT_FATAL(db.open("texture", "d", allocator), "Assertion failed: hi - lo >= 1\nNo matching file found for texture d");

  // A numbered file replaced by a compile that has not written its index yet does not match the
  // index the reader holds: it waits for the compile and reads the file by the new index.
  const FileHandle again = lock_file((dir / DATA_REPLACEMENT_LOCK_FILE_NAME).c_str());
  ASSERT_NE(again, INVALID_FILE_HANDLE);
  dir.write("0/2", "b again");
  log.clear();
  std::string read_b;
  std::thread second_reader([&] { read_b = read_all("b"); });
  for (int i = 0; i < 6000 && log.count(waiting) == 0; ++i)
    sleep_milliseconds(10);
  EXPECT_EQ(log.count(waiting), 1u) << log.text();
  dir.write("exploded_database.db", index_bytes(3,
                                                sorted({holding({"texture", "a", 0, 3}, "a moved"),
                                                        holding({"texture", "b", 0, 2}, "b again"),
                                                        holding({"texture", "c", 0, 4}, "c")}),
                                                {}));
  close_file(again);
  second_reader.join();
  EXPECT_EQ(read_b, "b again");
}

// A reader waits for a compile that holds the lock only so long: then it says so and reads the
// index as it is.
TEST_F(ExplodedDatabaseTest, AReaderGivesUpWaitingForACompileAfterItsTime) {
  std::filesystem::create_directories(dir / "0");
  dir.write("exploded_database.db", index_bytes(3, {holding({"texture", "a", 0, 1}, "a")}, {}));
  dir.write("0/1", "a");
  ExplodedDatabase db(fs, allocator, 1);
  const FileHandle lock = lock_file((dir / DATA_REPLACEMENT_LOCK_FILE_NAME).c_str());
  ASSERT_NE(lock, INVALID_FILE_HANDLE);
  test::LogCapture log;
  const u64 start = performance_counter();
  EXPECT_FALSE(db.has("texture", "b"));
  EXPECT_GE(counter_seconds(start, performance_counter()), 0.9);
  const std::string lock_path = dir / DATA_REPLACEMENT_LOCK_FILE_NAME;
  EXPECT_EQ(log.count("Waiting for the compile that holds " + lock_path + " to put its files in place (at most 1 s)"), 1u)
      << log.text();
  EXPECT_EQ(log.count("Gave up after 1 s waiting for the compile that holds " + lock_path +
                      ": the index is read as it is"),
            1u)
      << log.text();
  close_file(lock);
}

// Every byte of a numbered file counts: one flipped anywhere, a byte cut or added, and the file is
// refused naming it and the resource, nothing of it served.
TEST_F(ExplodedDatabaseTest, ANumberedFileThatDoesNotMatchItsEntryIsRefused) {
  std::string bytes(100000, 0);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = char(i * 7 + i / 13);
  std::filesystem::create_directories(dir / "0");
  dir.write("exploded_database.db", index_bytes(3, {holding({"texture", "sky", 0, 5}, bytes)}, {}));
  const std::string file = dir / "0/5";
  const std::string message = "Damaged file " + file +
                              ": texture sky does not hold what its compile wrote (its size or checksum differs); "
                              "compile the data again";
  std::vector<std::string> damaged;
  for (size_t at : {size_t(0), bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    damaged.push_back(bytes);
    damaged.back()[at] ^= 0x10;
  }
  damaged.push_back(bytes.substr(0, bytes.size() - 1));
  damaged.push_back(bytes + "x");
  ExplodedDatabase db(fs, allocator);
  for (const std::string& d : damaged) {
    dir.write("0/5", d);
    EXPECT_FATAL(db.open("texture", "sky", allocator), message);
    test::ReturningErrors returning;
    EXPECT_EQ(InputArchive(db.open("texture", "sky", allocator), allocator).size(), 0u);
  }
  dir.write("0/5", bytes);
  InputArchive in(db.open("texture", "sky", allocator), allocator);
  std::string read(in.size(), 0);
  in.read(read.data(), u32(read.size()));
  EXPECT_EQ(read, bytes);
}

}  // namespace
}  // namespace tundra
