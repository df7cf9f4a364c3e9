#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// A "lua" resource as the loader thread reads it: its framing, the checksum of its bytecode and its
// chunk header are checked, and what passes is given back and loads as a chunk.
int fuzz_lua_resource(const uint8_t* data, size_t size);
// Console text through the compile step of LuaEnvironment::execute_string: it either compiles as
// source or is refused, and the stack is left as it was.
int fuzz_console_text(const uint8_t* data, size_t size);
// Lines of JSON as a console client sends them, each object handed to a Lua debugger as a
// "lua_debugger" message, over a fresh environment whose evaluated text runs within an instruction
// budget. Nothing may be fatal, leak or leave values on the stack.
int fuzz_debugger_messages(const uint8_t* data, size_t size);

}  // namespace tundra
