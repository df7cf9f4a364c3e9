/*
 * Runs FileSystem and the helpers list_files_recursive and make_path against a real temporary
 * directory and checks both what they return and what they leave on disk. Files are mostly set up
 * and inspected by other means than the class under test, so it does not vouch for itself. Calls
 * that must be refused are checked by the text of their fatal report, so a changed condition or
 * wording in the code needs a matching change here. The last test adds a second directory, reached
 * by links, to show that writes stay below the root.
 */
#include "foundation/filesystem/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/memory/system_allocator.h"
#include "platform/os/file.h"
#include "tests/support/temp_directory.h"
#include "tests/support/string_texts.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using test::texts;

class FileSystemTest : public test::TracedTest {
protected:
  test::TempDirectory dir;
  // Rooted at dir, so dir must be declared first: members are initialised in the order of their
  // declaration.
  FileSystem fs{String(dir.path().c_str())};
};

TEST_F(FileSystemTest, EntriesAndTheirProperties) {
  dir.write("a.txt", "hello");
  std::filesystem::create_directory(dir / "sub");
  // A known last-write time: one second and 500 ns after 1970-01-01.
  const timespec times[2] = {{0, UTIME_OMIT}, {1, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);

  EXPECT_TRUE(fs.exists("a.txt"));
  EXPECT_TRUE(fs.exists("sub"));
  EXPECT_TRUE(fs.exists(""));  // the root itself
  EXPECT_FALSE(fs.exists("missing"));
  EXPECT_FALSE(fs.is_directory("a.txt"));
  EXPECT_TRUE(fs.is_directory("sub"));
  EXPECT_EQ(fs.size("a.txt"), 5u);
  // Times count units of 100 ns from the start of 1601, which is 11,644,473,600 seconds before
  // 1970: the one second adds 10,000,000 units and the 500 ns add 5.
  EXPECT_EQ(fs.last_modified("a.txt"), (11644473600ull + 1) * 10000000ull + 5);

  // The report names the full path, root included.
  const std::string missing = "Assertion failed: found\nFile does not exist " + dir / "missing";
  EXPECT_FATAL(fs.is_directory("missing"), missing);
  EXPECT_FATAL(fs.size("missing"), missing);
  EXPECT_FATAL(fs.last_modified("missing"), missing);
}

TEST_F(FileSystemTest, BackslashesBecomeTheSystemsSeparator) {
  std::filesystem::create_directories(dir / "a/b");
  dir.write("a/b/c.txt", "x");
  EXPECT_TRUE(fs.exists("a\\b\\c.txt"));
  EXPECT_TRUE(fs.exists("a/b\\c.txt"));
  // No drive-root shortcut: a two-character path is looked up like any other.
  FileSystem no_root{String()};
  EXPECT_FALSE(no_root.exists("Q:"));
  EXPECT_FALSE(no_root.exists("Q:\\."));
}

TEST_F(FileSystemTest, PathsCannotClimbOutOfTheRoot) {
  EXPECT_FATAL(fs.exists("../x"), "Assertion failed: root.empty() || stays_below_root(path.c_str())\n"
                                  "Path outside the root ../x");
  // The second .. is the one that leaves the root: a goes one level down and the first .. comes
  // back up. Backslashes count as separators here, and the report keeps the path as it was given.
  EXPECT_FATAL(fs.size("a\\..\\..\\etc"), "Assertion failed: root.empty() || stays_below_root(path.c_str())\n"
                                           "Path outside the root a\\..\\..\\etc");
  EXPECT_FALSE(fs.exists("a..b/..c"));  // points inside names are fine
}

TEST_F(FileSystemTest, OverlongPathIsRejected) {
  const std::string name(MAX_SYSTEM_PATH, 'n');
  // The report itself is cut to its 1,024-byte limit.
  const std::string message = test::fatal_message([&] { fs.exists(name.c_str()); });
  // The fixed text takes 52 of the 60 characters, so 8 of the name are compared.
  EXPECT_EQ(message.substr(0, 60), ("Assertion failed: n < MAX_SYSTEM_PATH\nPath too long " + name).substr(0, 60));
  // The root, one separator and this name make MAX_SYSTEM_PATH - 1 characters, the largest n that
  // passes n < MAX_SYSTEM_PATH.
  const std::string fits(MAX_SYSTEM_PATH - 2 - dir.path().size(), 'n');
  EXPECT_FALSE(fs.exists(fits.c_str()));  // the longest full path is still looked up
}

TEST_F(FileSystemTest, FileOf5GiBIsASizeOverflow) {
  const int fd = ::open((dir / "huge").c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_EQ(::ftruncate(fd, 5ll << 30), 0);  // sparse: no blocks are written
  ::close(fd);
  // 5 GiB is 5,368,709,120 bytes; shifted right by 32 bits it leaves 1, not 0.
  EXPECT_FATAL(fs.size("huge"), "Assertion failed: (size >> 32) == 0\nFile size overflow");
}

TEST_F(FileSystemTest, ListIsSortedAndSkipsHiddenNames) {
  for (const char* name : {"b.txt", "a.txt", "C.txt", ".hidden", "a0"})
    dir.write(name, "");
  std::filesystem::create_directory(dir / "dir");
  Vector<String> names(allocator);
  names.resize(1);
  names[0] = "kept";
  fs.list("", names);
  // list appends and sorts only what it adds, by character code: C comes before a, and a.txt
  // before a0 because a dot is lower than a digit. Folders are listed with the files.
  EXPECT_EQ(texts(names), (std::vector<std::string>{"kept", "C.txt", "a.txt", "a0", "b.txt", "dir"}));
  EXPECT_TRUE(names[1].is_dynamic());
  EXPECT_EQ(names[1].allocator(), &allocator);

  Vector<String> paths(allocator);
  fs.list_paths("dir", paths);
  EXPECT_TRUE(paths.empty());
  dir.write("dir/z", "");
  dir.write("dir/y", "");
  fs.list_paths("dir", paths);
  EXPECT_EQ(texts(paths), (std::vector<std::string>{"dir\\y", "dir\\z"}));

  EXPECT_FATAL(fs.list("nope", names), "Assertion failed: listed\nCannot list dir " + dir / "nope");
}

TEST_F(FileSystemTest, RecursiveListingIsDepthFirstInNameOrder) {
  std::filesystem::create_directories(dir / "src/b/c");
  for (const char* name : {"src/z.lua", "src/b/c/deep.unit", "src/b/a.unit", "src/a.unit", "src/.git"})
    dir.write(name, "");
  Vector<String> files(allocator);
  list_files_recursive(fs, "src", files);
  // A folder is entered where its name falls in the order, so all of b comes between a.unit and
  // z.lua. Folders themselves are not listed, and .git is skipped as a hidden name.
  EXPECT_EQ(texts(files), (std::vector<std::string>{"src\\a.unit", "src\\b\\a.unit",
                                                    "src\\b\\c\\deep.unit", "src\\z.lua"}));
  files.clear();
  list_files_recursive(fs, "src/z.lua", files);  // a file stands for itself
  EXPECT_EQ(texts(files), (std::vector<std::string>{"src/z.lua"}));
}

TEST_F(FileSystemTest, MakePathCreatesWhatIsMissing) {
  std::filesystem::create_directory(dir / "a");
  make_path(fs, "a/b\\c");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  make_path(fs, "a/b/c");  // all there already

  dir.write("f", "");
  // make_path goes piece by piece and stops at the first piece that exists but is no directory;
  // the report names the path built so far, f, without the root.
  EXPECT_FATAL(make_path(fs, "f/b/c"), "Assertion failed: fs.is_directory(built_path)\nNot a directory f");
  EXPECT_FALSE(std::filesystem::exists(dir / "f/b"));
}

TEST_F(FileSystemTest, CreateAndDeleteFile) {
  fs.create_directory("new");
  EXPECT_TRUE(fs.is_directory("new"));
  const std::string message = test::fatal_message([&] { fs.create_directory("new"); });
  EXPECT_EQ(message, "Assertion failed: res\nCannot create directory " + (dir / "new") + ": File exists");

  dir.write("gone", "x");
  fs.delete_file("gone");
  EXPECT_FALSE(fs.exists("gone"));
  fs.delete_file("gone");  // a missing file is ignored
}

// A folder below the root that is a link to a folder outside: every write through it (a folder
// made, a file opened for writing, either end of a move) is refused naming the link, a removal
// through it does nothing, and a file opened for writing that is a link is refused; outside, the
// file stays as it was. Reads follow links.
TEST_F(FileSystemTest, NothingIsWrittenThroughALinkBelowTheRoot) {
  test::TempDirectory outside;
  outside.write("f", "outside");
  std::filesystem::create_directory_symlink(outside.path(), dir / "lnk");
  std::filesystem::create_symlink(outside / "f", dir / "linked_file");
  dir.write("here", "here");
  const std::string refused = "Cannot write " + (dir / "lnk/f") + ": " + (dir / "lnk") +
                              " is a link, and nothing is written through a link";
  SystemAllocator a(nullptr);
  // Each write is held in a function until the loop runs it, because fatal_message must be around
  // the call to catch its report.
  const struct {
    const char* what;
    std::function<void()> write;
    std::string report;
  } cases[] = {
      {"open for writing", [&] { fs.open_output("lnk/f", a, false); }, refused},
      {"open for appending", [&] { fs.open_output("lnk/f", a, true); }, refused},
      {"move from", [&] { fs.rename("lnk/f", "here"); }, refused},
      {"move to", [&] { fs.rename("here", "lnk/f"); }, refused},
      {"make a folder", [&] { fs.create_directory("lnk/f"); }, refused},
      {"make a path", [&] { make_path(fs, "lnk/new/deeper"); },
       "Cannot make the folder " + (dir / "lnk") + ": it is a link, and nothing is written through a link"},
      {"open a link for writing", [&] { fs.open_output("linked_file", a, false); },
       "Assertion failed: h != INVALID_FILE_HANDLE\nCannot open linked_file: Too many levels of symbolic links"},
      {"remove", [&] { fs.delete_file("lnk/f"); }, "no fatal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The removal is expected to return normally, which fatal_message gives as "no fatal error";
    // the checks on the outside folder show that it did nothing.
    EXPECT_EQ(test::fatal_message(c.write), c.report);
    EXPECT_EQ(outside.read("f"), "outside");
    // f must be the only entry: this catches a file or folder made through the link, which reading
    // f alone would miss.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1) << "a file made outside";
  }
  EXPECT_EQ(dir.read("here"), "here");
  String link(a);
  EXPECT_TRUE(fs.link_along("lnk/f", link));
  EXPECT_EQ(std::string(link.c_str()), dir / "lnk");
  // Only the folders on the way to the last name are looked at, so a path that is itself a link
  // reports none; writing to it is refused when the file is opened.
  EXPECT_FALSE(fs.link_along("linked_file", link));
  EXPECT_TRUE(fs.exists("lnk/f"));
  // 7 is the length of "outside", so the size is that of the file behind the link.
  EXPECT_EQ(fs.size("lnk/f"), 7u);
}

}  // namespace
}  // namespace tundra
