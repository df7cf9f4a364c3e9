/*
 * Checks the path helpers as pure text work: the paths need not exist on disk. Both slashes and
 * backslashes are taken as separators on input, while joining puts in a backslash. Results go into
 * a string or vector of the caller's, often reused from call to call here, so the tests also show
 * that old contents are replaced, except by join_all, which appends.
 */
#include "foundation/filesystem/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/string_texts.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using test::texts;

class PathTest : public test::TracedTest {};

TEST_F(PathTest, Join) {
  String res(allocator);
  path::join("", "a.txt", res);
  EXPECT_STREQ(res.c_str(), "a.txt");
  path::join("C:\\data", "a/b.txt", res);
  EXPECT_STREQ(res.c_str(), "C:\\data\\a/b.txt");  // separators inside the second part stay
  path::join("dir", "", res);
  EXPECT_STREQ(res.c_str(), "dir");
  String a(allocator, "root");
  path::join(a, "x", a);  // into its first argument
  EXPECT_STREQ(a.c_str(), "root\\x");
  // The second argument must not be the output. The check compares addresses, so equal texts in
  // different strings pass.
  EXPECT_FATAL(path::join("p", res, res), "Assertion failed: &res != &p2\n");
}

TEST_F(PathTest, PiecesOfAPath) {
  struct Case {
    const char* p;
    const char* directory;
    const char* filename;
    const char* extension;
    const char* stripped;
    bool has_extension;
  };
  // The extension starts after the last dot of the whole path, even one in a folder's name:
  // dir.old/file gives old/file and is stripped to dir. A closing separator leaves an empty
  // filename.
  const Case cases[] = {
      {"dir.old/file", "dir.old", "file", "old/file", "dir", true},
      {"file", "", "file", "", "file", false},
      {"a.b.c", "", "a.b.c", "c", "a.b", true},
      {"a/b\\c.txt", "a/b", "c.txt", "txt", "a/b\\c", true},
      {"a/", "a", "", "", "a/", false},
      {"", "", "", "", "", false},
  };
  String res(allocator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    path::directory(c.p, res);
    EXPECT_STREQ(res.c_str(), c.directory);
    path::filename(c.p, res);
    EXPECT_STREQ(res.c_str(), c.filename);
    path::extension(c.p, res);
    EXPECT_STREQ(res.c_str(), c.extension);
    path::strip_extension(c.p, res);
    EXPECT_STREQ(res.c_str(), c.stripped);
    EXPECT_EQ(path::has_extension(c.p), c.has_extension);
  }
  path::change_extension("units/box.unit", "package", res);
  EXPECT_STREQ(res.c_str(), "units/box.package");
  String self(allocator, "x/y.z");
  path::directory(self, self);  // the output may be the input
  EXPECT_STREQ(self.c_str(), "x");
}

TEST_F(PathTest, Split) {
  Vector<String> parts(allocator);
  parts.resize(3);  // split clears what was there
  path::split("a/b\\c", parts);
  EXPECT_EQ(texts(parts), (std::vector<std::string>{"a", "b", "c"}));
  path::split("a//b", parts);
  EXPECT_EQ(texts(parts), (std::vector<std::string>{"a", "", "b"}));
  // A separator at the start yields no empty part, unlike a doubled one in the middle or one at
  // the end.
  path::split("/a", parts);
  EXPECT_EQ(texts(parts), (std::vector<std::string>{"a"}));
  path::split("a/", parts);
  EXPECT_EQ(texts(parts), (std::vector<std::string>{"a", ""}));
  path::split("", parts);
  EXPECT_TRUE(parts.empty());
}

TEST_F(PathTest, JoinAllAppends) {
  Vector<String> names(allocator), out(allocator);
  names.resize(2);
  names[0] = "x";
  names[1] = "y.z";
  out.resize(1);
  out[0] = "kept";
  path::join_all("dir", names, out);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"kept", "dir\\x", "dir\\y.z"}));
}

}  // namespace
}  // namespace tundra
