#include "fuzz/application/script/script_fuzz_targets.h"

#include <lua.hpp>

#include <string>

#include "application/script/lua_environment.h"
#include "application/script/lua_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

using namespace fuzz;

namespace {
// Larger inputs say nothing new and slow every run.
constexpr size_t LARGEST_INPUT = 1u << 20;
}  // namespace

int fuzz_lua_resource(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  in_both_modes({"Lua script fuzz is not a compiled script of this runtime: recompile the data"},
                [&](Allocator& a) {
                  const IdString64 name("fuzz");
                  InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
                  void* bytes = lua_resource::load(nullptr, &name, archive, a, nullptr);
                  if (bytes && !lua_resource::valid(bytes, size))
                    finding("accepted", "a resource that is not valid was loaded");
                  if (bytes)
                    lua_resource::unload(nullptr, bytes, a, nullptr);
                });
  return 0;
}

int fuzz_console_text(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  // One environment for every input, as the console has: compiling must leave it as it was.
  static LuaEnvironment* env = new LuaEnvironment(nullptr, 64u << 20, &backing());
  const std::string text(reinterpret_cast<const char*>(data), size);
  lua_State* L = env->state();
  const bool source = env->compiles(text.c_str());
  if (lua_gettop(L) != 0)
    finding("stack", "compiling left values on the stack");
  if (source && !text.empty() && text[0] == LUA_SIGNATURE[0])
    finding("bytecode", "console text loaded as a binary chunk");
  // What the compile left is garbage: collected now, every input gives back what it took.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace tundra
