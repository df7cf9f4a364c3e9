#pragma once

struct lua_State;
using lua_CFunction = int (*)(lua_State*);

namespace tundra {

// Pushes the engine's C function f (with `upvalue` as its upvalue when not null) as scripts get it:
// it runs within the C stack's look. `name` is what argument errors call the function
// ("Unit.create_custom_joint"); without one they are Lua's own.
void push_engine_function(lua_State* L, lua_CFunction f, void* upvalue = nullptr, const char* name = nullptr);

// Makes the libraries luaL_openlibs gave into what scripts get: os.exit and os.execute are the
// engine's; native code, bytecode and the engine's slots of the state are out of reach; the
// library functions that call back into Lua run within the C stack's look; those whose result
// could be past the memory limit are sized before they copy.
void open_sandbox(lua_State* L);

}  // namespace tundra
