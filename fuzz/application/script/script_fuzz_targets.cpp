#include "fuzz/application/script/script_fuzz_targets.h"

#include <lua.hpp>

#include <cstring>
#include <string>

#include "application/script/lua_debugger.h"
#include "application/script/lua_environment.h"
#include "application/script/lua_resource.h"
#include "foundation/config/json.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/network/console_server.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

using namespace fuzz;

namespace {
// Larger inputs say nothing new and slow every run.
constexpr size_t LARGEST_INPUT = 1u << 20;

// What evaluated text may run of the libraries: nothing that leaves the process, loads bytecode,
// replaces the debugger's hook, or spends long in one library call the budget cannot stop.
const char RESTRICT_LIBRARIES[] =
    "os, io, debug, loadstring, dofile, require, print, collectgarbage = nil\n"
    "for _, f in ipairs({'rep', 'find', 'match', 'gmatch', 'gsub'}) do string[f] = nil end\n";
}  // namespace

int fuzz_lua_resource(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes({"Lua script fuzz is not a compiled script of this runtime: recompile the data",
                 "Lua script fuzz is damaged: its size word or the checksum of its bytecode does not hold"},
                [&](Allocator& a) {
                  const IdString64 name("fuzz");
                  InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
                  void* bytes = lua_resource::load(nullptr, &name, archive, a, nullptr);
                  if (bytes && !lua_resource::valid(bytes, size))
                    finding("accepted", "a resource that is not valid was loaded");
                  // What is accepted is not handed to the bytecode loader here. The loader trusts
                  // bytecode, and the fuzzer writes a checksum that holds within seconds, from the
                  // comparison it watches (a chunk forged so was read past its end). Damage by
                  // accident fails the checksum; what is checked here is that nothing failing it
                  // is accepted. The compiled scripts' own tests load what the compiler writes.
                  if (!bytes)
                    return;
                  lua_resource::unload(nullptr, bytes, a, nullptr);
                });
  return 0;
}

int fuzz_console_text(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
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

int fuzz_debugger_messages(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  // Without clients: replies go nowhere, and a halt resumes at once since nobody could resume it.
  static ConsoleServer* console = new ConsoleServer(backing(), 0u);
  const char* text = reinterpret_cast<const char*>(data);
  in_both_modes({}, [&](Allocator& a) {
    LuaEnvironment env(nullptr, 16u << 20, &a);
    lua_State* L = env.state();
    if (env.execute_string(RESTRICT_LIBRARIES).error)
      finding("set-up", "the libraries could not be restricted");
    lua_settop(L, 0);
    LuaDebugger debugger(env, *console, &a);
    debugger.set_instruction_budget(100000);
    for (size_t at = 0; at < size;) {
      const char* lf = static_cast<const char*>(memchr(text + at, '\n', size - at));
      const size_t end = lf ? size_t(lf - text) : size;
      DynamicConfigValue message(a);
      char error[64];
      if (try_parse_json(text + at, text + end, message, ConsoleConnection::MAX_NESTING, error, sizeof error) &&
          message.is_object())
        debugger.handle_command(message);
      if (lua_gettop(L) != 0)
        finding("stack", "a debugger message left values on the stack");
      at = end + 1;
    }
  });
  return 0;
}

}  // namespace tundra
