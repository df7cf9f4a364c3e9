// Compiled scripts: the "lua" compiler's output and the runtime type's check of it.
#include <lua.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "tests/application/script/lua_fixture.h"

namespace tundra {
namespace {

using test::LuaTest;

// The resource's bytes compiled from source.
std::string compiled(Allocator& a, const std::string& source, const char* path = "scripts/s.lua",
                     bool keep = true) {
  u32 size;
  void* bytes = lua_resource::compile_source(a, source.data(), u32(source.size()), path, keep, size);
  std::string out(static_cast<const char*>(bytes), size);
  a.deallocate(bytes);
  return out;
}

// The chunk lua_dump writes for the source (with debug information).
std::string dumped(const std::string& source, const char* path) {
  lua_State* L = luaL_newstate();
  luaL_loadbuffer(L, source.data(), source.size(), path);
  std::string out;
  lua_dump(
      L,
      [](lua_State*, const void* p, size_t n, void* user) {
        static_cast<std::string*>(user)->append(static_cast<const char*>(p), n);
        return 0;
      },
      &out);
  lua_close(L);
  return out;
}

class LuaResourceTest : public LuaTest {
protected:
  InputArchive archive_of(const std::string& bytes) {
    return InputArchive(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
  }
};

TEST_F(LuaTest, AnEmptyScriptIsItsSizeWordAndTheDumpOfAnEmptyChunk) {
  const std::string bytes = compiled(allocator, "");
  const std::string dump = dumped("", "@scripts/s.lua");
  EXPECT_EQ(bytes.size(), 4 + dump.size());
  EXPECT_EQ(bytes.substr(4), dump);
  u32 word;
  memcpy(&word, bytes.data(), 4);
  EXPECT_EQ(word, bytes.size());
  EXPECT_TRUE(lua_resource::valid(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x1b\x4c\x4a\x02", 4));
  script("empty", "");
  LuaStack s = env->do_file("empty");
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.count(), 0);
}

TEST_F(LuaTest, TracebacksNameTheSourceFileUnlessStripped) {
  const std::string source = "local a = 1\nerror('here')\n";
  script("kept", source, true);
  script("stripped", source, false);
  LuaStack k = env->do_file("kept");
  EXPECT_EQ(text(k), "kept.lua:2: here\nstack traceback:\n\t[C]: in function error\n\tkept.lua:2: in main chunk \n");
  lua_settop(L, 0);
  LuaStack s = env->do_file("stripped");
  // Without line information the main chunk is told from other functions by nothing.
  EXPECT_EQ(text(s),
            "stripped.lua:0: here\nstack traceback:\n\t[C]: in function error\n\tstripped.lua:in function <stripped.lua:0>\n");
  lua_settop(L, 0);
  EXPECT_LT(compiled(allocator, source, "s.lua", false).size(), compiled(allocator, source, "s.lua", true).size());
}

TEST_F(LuaTest, ManyLongLongLiteralsCompile) {
  std::string source = "local t = {}\n";
  for (int i = 0; i < 5000; ++i)
    source += "t[" + std::to_string(i + 1) + "] = " + std::to_string(i) + "LL\n";
  source += "return #t";
  script("literals", source);
  LuaStack s = env->do_file("literals");
  ASSERT_FALSE(s.error) << text(s);
  EXPECT_EQ(lua_tonumber(L, s.index(1)), 5000);
  lua_settop(L, 0);
}

TEST_F(LuaTest, ASyntaxErrorStopsTheCompileNamingTheFile) {
  EXPECT_FATAL(compiled(allocator, "local = 1", "scripts/broken.lua"),
               "Assertion failed: err == 0\nscripts/broken.lua:1: '<name>' expected near '='");
}

TEST_F(LuaResourceTest, ChunksOfAnotherBuildOrCutShortAreRefused) {
  const std::string good = compiled(allocator, "return 1");
  const struct {
    const char* what;
    size_t at;
    int value;  // the byte's new value; -1: the bytes are cut to `at`
  } cases[] = {
      {"signature", 4, 0x1c},      {"version", 7, 1},      {"big endian", 8, 0x09},
      {"one-slot frames", 8, 0x00}, {"unknown flag", 8, 0x18}, {"size word", 0, good[0] + 1},
      {"cut after the header", 9, -1}, {"cut in the size word", 3, -1},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    if (c.value < 0)
      bytes.resize(c.at);
    else
      bytes[c.at] = char(c.value);
    EXPECT_FALSE(lua_resource::valid(bytes.data(), bytes.size())) << c.what;
    InputArchive archive = archive_of(bytes);
    const IdString64 name("scripts/other");
    EXPECT_FATAL(lua_resource::load(nullptr, &name, archive, allocator, nullptr),
                 "Lua script scripts/other is not a compiled script of this runtime: recompile the data")
        << c.what;
  }
  EXPECT_TRUE(lua_resource::valid(good.data(), good.size()));
  InputArchive archive = archive_of(good);
  void* loaded = lua_resource::load(nullptr, nullptr, archive, allocator, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(loaded), good.size()), good);
  lua_resource::unload(nullptr, loaded, allocator, nullptr);
}

}  // namespace
}  // namespace tundra
