#pragma once

#include <cstddef>

struct lua_State;
using lua_CFunction = int (*)(lua_State*);

namespace tundra {

// Pushes the engine's C function f (with `upvalue` as its upvalue when not null) as scripts get it:
// it runs within the C stack's look. `name` is what argument errors call the function, after its
// `module` when one is given ("Unit.create_custom_joint"); without a name they are Lua's own.
void push_engine_function(lua_State* L, lua_CFunction f, void* upvalue = nullptr, const char* name = nullptr,
                          const char* module = nullptr);

// Makes the libraries luaL_openlibs gave into what scripts get: os.exit and os.execute are the
// engine's; native code, bytecode and the engine's slots of the state are out of reach; the
// library functions that call back into Lua run within the C stack's look; those whose result
// could be past the memory limit are sized before they copy.
void open_sandbox(lua_State* L);

// Pushes the function of the source of the wrapper of library.name (`name` its chunk name; library
// null for a global). A chunk that does not load is a fatal error: the start-up would go on with
// the guard the wrapper gives off.
void load_wrapper(lua_State* L, const char* text, size_t size, const char* name, const char* library);

}  // namespace tundra
