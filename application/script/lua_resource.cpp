#include "application/script/lua_resource.h"

#include <lua.hpp>

#include <cstring>
#include <string>

#include "application/script/lua_environment.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/utility/murmur_hash.h"

namespace tundra {
namespace lua_resource {
namespace {

// Chunk header flags: big endian, stripped, uses FFI types, two-slot frames.
constexpr u8 CHUNK_BIG_ENDIAN = 0x1;
constexpr u8 CHUNK_STRIPPED = 0x2;
constexpr u8 CHUNK_FFI = 0x4;
constexpr u8 CHUNK_FR2 = 0x8;

void* allocate(void* user, void* block, size_t old_size, size_t new_size) {
  return lua_reallocate(*static_cast<Allocator*>(user), block, old_size, new_size);
}

u32 chunk_checksum(const u8* chunk, u64 size) { return murmur_hash_32(chunk, int(size), 0); }

// Whether the chunk's header is one of this runtime's build.
bool of_this_build(const u8* chunk) {
  const u8 flags = chunk[4];
  return chunk[0] == 0x1b && chunk[1] == 0x4c && chunk[2] == 0x4a && chunk[3] == 2 &&
         (flags & ~(CHUNK_STRIPPED | CHUNK_FFI)) == CHUNK_FR2 && !(flags & CHUNK_BIG_ENDIAN);
}

// Whether the bytes are whole and their chunk matches its checksum.
bool whole(const u8* b, u64 size) {
  if (size < HEADER_SIZE + 5 || size >= (u64(1) << 31))
    return false;
  u32 word, checksum;
  memcpy(&word, b, 4);
  memcpy(&checksum, b + 4, 4);
  return word == size && checksum == chunk_checksum(b + HEADER_SIZE, size - HEADER_SIZE);
}

}  // namespace

bool valid(const void* bytes, u64 size) {
  const u8* b = static_cast<const u8*>(bytes);
  return whole(b, size) && of_this_build(b + HEADER_SIZE);
}

void* compile_source(Allocator& allocator, const char* source, u32 source_size, const char* source_path,
                     bool keep_debug_information, u32& size) {
  const std::string chunk_name = std::string("@") + source_path;
  std::string chunk(HEADER_SIZE, '\0');
  {
    TraceAllocator state_allocator("lua_compiler", allocator, false);
    lua_State* L = lua_newstate(lua_resource::allocate, &state_allocator);
    XASSERT_MSG(L != nullptr, "Cannot make a Lua state");
    // The base and string libraries: the parser needs the base state for number literals of the
    // 64-bit integer types, and string.dump writes the chunk (stripped on request). Its mode "d"
    // writes the keys of table constructors in a fixed order: the runtime hashes strings with a
    // random key of each state's own, and in hash order the bytes would differ from run to run.
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    lua_pushcfunction(L, luaopen_string);
    lua_call(L, 0, 0);
    lua_settop(L, 0);
    // A UTF-8 byte order mark, which editors write, is no text: Lua's own file loader skips it too.
    if (source_size >= 3 && memcmp(source, "\xEF\xBB\xBF", 3) == 0) {
      source += 3;
      source_size -= 3;
    }
    const int err = luaL_loadbufferx(L, source, source_size, chunk_name.c_str(), "t");
    if (err != 0) {
      const std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
      lua_close(L);
      // Lua's own message names the file and the line.
      XASSERT_SOURCE(err == 0, "%s", message.c_str());
      size = 0;
      return nullptr;
    }
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "dump");
    lua_pushvalue(L, 1);
    lua_pushstring(L, keep_debug_information ? "d" : "sd");
    const int dumped = lua_pcall(L, 2, 1, 0);
    size_t n = 0;
    const char* bytes = lua_tolstring(L, -1, &n);
    if (dumped == 0 && bytes)
      chunk.append(bytes, n);
    const std::string message = dumped != 0 && bytes ? bytes : "";
    lua_close(L);
    XASSERT_MSG(dumped == 0, "%s: %s", source_path, message.c_str());
  }
  size = u32(chunk.size());
  memcpy(chunk.data(), &size, 4);
  const u32 checksum = chunk_checksum(reinterpret_cast<const u8*>(chunk.data()) + HEADER_SIZE, size - HEADER_SIZE);
  memcpy(chunk.data() + 4, &checksum, 4);
  void* out = allocator.allocate(size, 4);
  memcpy(out, chunk.data(), size);
  return out;
}

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 source_size = 0;
  const char* source = params.read(&source_size);
  out.data = compile_source(params.allocator(), source, source_size, params.source_path().c_str(),
                            params.keep_debug_information(), out.size);
}

void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  const u64 size = archive.size();
  void* bytes = nullptr;
  if (size >= HEADER_SIZE + 5 && size < (u64(1) << 31)) {
    bytes = allocator.allocate(u32(size), 4);
    archive.read(bytes, u32(size));
    if (valid(bytes, size))
      return bytes;
  }
  // A chunk right after the size word is the earlier layout, without checksum.
  const u8* b = static_cast<const u8*>(bytes);
  const bool other_build = b && (whole(b, size) || (b[4] == 0x1b && b[5] == 0x4c && b[6] == 0x4a));
  allocator.deallocate(bytes);
  XERROR("Lua script %s %s", name ? name->report_name() : "",
         other_build ? "is not a compiled script of this runtime: recompile the data"
                     : "is damaged: its size word or the checksum of its bytecode does not hold");
  return nullptr;
}

void unload(void*, void* resource, Allocator& allocator, void*) { allocator.deallocate(resource); }

}  // namespace lua_resource
}  // namespace tundra
