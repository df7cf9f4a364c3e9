// Compiled scripts: the "lua" compiler's output and the runtime type's check of it.
#include <lua.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/utility/murmur_hash.h"
#include "tests/application/script/lua_fixture.h"
#include "tests/support/fuzz_corpus.h"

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

std::string with_byte(std::string bytes, size_t at, int value) {
  bytes[at] = char(value);
  return bytes;
}

// The bytes with the checksum of their chunk made to hold again: a chunk of another build, as its
// compile would write it.
std::string rechecked(std::string bytes) {
  const u32 checksum = murmur_hash_32(bytes.data() + 8, int(bytes.size() - 8), 0);
  memcpy(bytes.data() + 4, &checksum, 4);
  return bytes;
}

// Every byte of n spread over the bytecode, flipped.
std::string flipped(std::string bytes, size_t n) {
  const size_t step = (bytes.size() - 9) / n;
  for (size_t i = 0; i < n; ++i)
    bytes[9 + i * step] = char(~bytes[9 + i * step]);
  return bytes;
}

class LuaResourceTest : public LuaTest {
protected:
  InputArchive archive_of(const std::string& bytes) {
    return InputArchive(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
  }
};

TEST_F(LuaTest, AnEmptyScriptIsItsSizeWordChecksumAndTheDumpOfAnEmptyChunk) {
  const std::string bytes = compiled(allocator, "");
  const std::string dump = dumped("", "@scripts/s.lua");
  EXPECT_EQ(bytes.size(), 8 + dump.size());
  EXPECT_EQ(bytes.substr(8), dump);
  u32 word, checksum;
  memcpy(&word, bytes.data(), 4);
  memcpy(&checksum, bytes.data() + 4, 4);
  EXPECT_EQ(word, bytes.size());
  EXPECT_EQ(checksum, murmur_hash_32(dump.data(), int(dump.size()), 0));
  EXPECT_TRUE(lua_resource::valid(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x1b\x4c\x4a\x02", 4));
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

// Each compile hashes strings with a random key of its own: table constructors, whose keys the chunk
// holds in a table of its own, are written in one order all the same, with and without debug
// information, and the chunk builds the same tables.
TEST_F(LuaTest, CompilesOfTableConstructorsAreTheSameBytesEveryTime) {
  const std::string source = "local x = 7\n"
                             "return {count = 0, name = 'n', on = true, half = 0.5, [1] = 'a', [2.5] = 'b',\n"
                             "        time = x, from = x, direction = x, hit = x, distance = x, nested = {a = 1, b = 2}}\n";
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    const std::string first = compiled(allocator, source, "scripts/s.lua", keep);
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(compiled(allocator, source, "scripts/s.lua", keep), first);
  }
  script("constructors", source);
  LuaStack s = env->do_file("constructors");
  ASSERT_FALSE(s.error) << text(s);
  ASSERT_TRUE(lua_istable(L, s.index(1)));
  lua_setglobal(L, "made");
  EXPECT_EQ(text(env->execute_string("return made.count .. made.name .. tostring(made.on) .. made.half .. made[1] .. "
                                     "made[2.5] .. made.time .. made.from .. made.direction .. made.hit .. "
                                     "made.distance .. made.nested.a .. made.nested.b")),
            "0ntrue0.5ab7777712");
  lua_settop(L, 0);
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
               "scripts/broken.lua:1: '<name>' expected near '='\nAssertion failed: err == 0\n");
}

// Chunks of another build are refused as such; bytes whose size word or checksum does not hold
// (a cut, a flipped byte anywhere in the bytecode, which the runtime's loader would trust) as
// damaged.
TEST_F(LuaResourceTest, ChunksOfAnotherBuildOrDamagedAreRefused) {
  const std::string good = compiled(allocator, "local t = {1, 2, 3}\nreturn t[2] + #t\n");
  const std::string other = "Lua script scripts/other is not a compiled script of this runtime: recompile the data";
  const std::string damaged =
      "Lua script scripts/other is damaged: its size word or the checksum of its bytecode does not hold";
  // The earlier layout: the size word right before the chunk.
  std::string earlier = good.substr(4);
  const u32 earlier_size = u32(earlier.size());
  memcpy(earlier.data(), &earlier_size, 4);
  const struct {
    const char* what;
    std::string bytes;
    const std::string& message;
  } cases[] = {
      {"signature", rechecked(with_byte(good, 8, 0x1c)), other},
      {"version", rechecked(with_byte(good, 11, 1)), other},
      {"big endian", rechecked(with_byte(good, 12, 0x09)), other},
      {"one-slot frames", rechecked(with_byte(good, 12, 0x00)), other},
      {"unknown flag", rechecked(with_byte(good, 12, 0x18)), other},
      {"earlier layout", earlier, other},
      {"size word", with_byte(good, 0, good[0] + 1), damaged},
      {"checksum", with_byte(good, 5, good[5] ^ 0x10), damaged},
      {"a byte of the bytecode", with_byte(good, good.size() / 2, good[good.size() / 2] ^ 0x40), damaged},
      {"16 bytes of the bytecode", flipped(good, 16), damaged},
      {"cut after the header", good.substr(0, 13), damaged},
      {"cut in the size word", good.substr(0, 3), damaged},
      {"empty", "", damaged},
  };
  test::write_corpus_entry_if("TUNDRA_WRITE_SCRIPT_CORPUS", TUNDRA_SCRIPT_CORPUS "/lua_resource", "kept", good);
  test::write_corpus_entry_if("TUNDRA_WRITE_SCRIPT_CORPUS", TUNDRA_SCRIPT_CORPUS "/lua_resource", "stripped",
                              compiled(allocator, "local t = {1, 2, 3}\nreturn t[2] + #t\n", "scripts/s.lua", false));
  for (const auto& c : cases) {
    test::write_corpus_entry_if("TUNDRA_WRITE_SCRIPT_CORPUS", TUNDRA_SCRIPT_CORPUS "/lua_resource", c.what, c.bytes);
    EXPECT_FALSE(lua_resource::valid(c.bytes.data(), c.bytes.size())) << c.what;
    InputArchive archive = archive_of(c.bytes);
    const IdString64 name("scripts/other");
    EXPECT_FATAL(lua_resource::load(nullptr, &name, archive, allocator, nullptr), c.message) << c.what;
  }
  EXPECT_TRUE(lua_resource::valid(good.data(), good.size()));
  InputArchive archive = archive_of(good);
  void* loaded = lua_resource::load(nullptr, nullptr, archive, allocator, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(loaded), good.size()), good);
  lua_resource::unload(nullptr, loaded, allocator, nullptr);
}

}  // namespace
}  // namespace tundra
