// The libraries as scripts get them: what reaches native code, the engine's slots or the process
// goes; what calls back into Lua runs within the C stack's look; what could copy past the memory
// limit is sized before it copies.
#include "application/script/lua_sandbox.h"

#include <lua.hpp>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "application/exit_request.h"
#include "application/script/lua_environment.h"
#include "foundation/error/error.h"
#include "platform/os/critical_section.h"
#include "platform/os/process.h"

namespace tundra {
namespace {

// The library's C functions that call back into Lua (a function or metamethod of a script's value),
// run by the same look at the C stack; upvalue 1 is the library's function. They run in the frame
// the script called, so their errors name them as before.
int guarded_library_function(lua_State* L) {
  check_c_stack(L);
  return reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)))(L);
}

// Resumes the coroutine with the n values on top of L's stack; true and the results, or false and
// the error, on top of L's stack. Each resume nests a call of the runtime on the C stack, so
// coroutines resumed inside each other are bounded by the C stack's look.
int resume_coroutine(lua_State* L, lua_State* co, int n) {
  check_c_stack(L);
  lua_Debug ar;
  const int status = lua_status(co);
  const char* refused = nullptr;
  if (co == L || (status == 0 && lua_getstack(co, 0, &ar) > 0))
    refused = "cannot resume non-suspended coroutine";
  else if (status > LUA_YIELD || (status == 0 && lua_gettop(co) == 0))
    refused = "cannot resume dead coroutine";
  if (refused) {
    lua_pop(L, n);
    lua_pushboolean(L, 0);
    lua_pushstring(L, refused);
    return 2;
  }
  if (!lua_checkstack(co, n + LUA_MINSTACK))
    luaL_error(L, "too many arguments to resume");
  lua_xmove(L, co, n);
  const int result = lua_resume(co, n);
  if (result == 0 || result == LUA_YIELD) {
    const int results = lua_gettop(co);
    if (!lua_checkstack(L, results + 1)) {
      lua_pop(co, results);
      luaL_error(L, "too many results to resume");
    }
    lua_pushboolean(L, 1);
    lua_xmove(co, L, results);
    return results + 1;
  }
  lua_pushboolean(L, 0);
  lua_xmove(co, L, 1);
  return 2;
}

int coroutine_resume(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argcheck(L, co, 1, "coroutine expected");
  return resume_coroutine(L, co, lua_gettop(L) - 1);
}

// The function coroutine.wrap gives: upvalue 1 is its coroutine. An error of the coroutine is
// raised again in the caller, a message with where it was called.
int wrapped_coroutine(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int results = resume_coroutine(L, co, lua_gettop(L));
  if (lua_toboolean(L, -results))
    return results - 1;
  if (lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int coroutine_wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, wrapped_coroutine, 1);
  return 1;
}

// The library's functions that call back into Lua from C run within the C stack's look: string
// functions with a script's function, table or __tostring (gsub, format), table.sort's comparator
// and __lt, os.time's and module's reading of a script's table (an __index), and the coroutines,
// which coroutine.resume and coroutine.wrap resume through the runtime's C API.
void guard_library_functions(lua_State* L) {
  const struct {
    const char* library;
    const char* name;
  } guarded[] = {{"string", "gsub"}, {"string", "format"}, {"table", "sort"}, {"os", "time"}, {"_G", "module"}};
  for (const auto& g : guarded) {
    lua_getglobal(L, g.library);
    if (lua_istable(L, -1)) {
      lua_getfield(L, -1, g.name);
      const lua_CFunction f = lua_tocfunction(L, -1);
      lua_pop(L, 1);
      if (f) {
        lua_pushlightuserdata(L, reinterpret_cast<void*>(f));
        lua_pushcclosure(L, guarded_library_function, 1);
        lua_setfield(L, -2, g.name);
      }
    }
    lua_pop(L, 1);
  }
  lua_getglobal(L, "coroutine");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, coroutine_resume);
    lua_setfield(L, -2, "resume");
    lua_pushcfunction(L, coroutine_wrap);
    lua_setfield(L, -2, "wrap");
  }
  lua_pop(L, 1);
}

// ---------------------------------------------------------------------------------------------
// Library calls whose result could be past the memory limit: the size is worked out before the
// call copies anything, so that a result that cannot be had is refused at once rather than after
// the call has copied up to the limit.

// A Lua error naming the function when `bytes` more are past what the scripts may still take.
void check_result_size(lua_State* L, const char* function, double bytes) {
  LuaEnvironment& env = LuaEnvironment::of(L);
  const u64 held = env.lua_memory(), limit = env.memory_limit();
  if (bytes <= double(limit > held ? limit - held : 0))
    return;
  char text[MEMORY_ERROR_TEXT_SIZE];
  memory_error_text(text, function, "a result of", bytes, held, limit);
  luaL_error(L, "%s", text);
}

// The C function kept as upvalue 1, called in the caller's frame (its errors name it as before).
int call_library_function(lua_State* L) {
  return reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)))(L);
}

// string.format: its result holds at least what its "%s" and "%q" take of their strings.
int sized_format(lua_State* L) {
  check_c_stack(L);
  size_t length;
  const char* format = luaL_checklstring(L, 1, &length);
  const char* end = format + length;
  double bytes = double(length);
  int arg = 1;
  for (const char* p = format; p < end; ++p) {
    if (*p != '%')
      continue;
    if (++p < end && *p == '%')
      continue;
    while (p < end && strchr("-+ #0", *p))
      ++p;
    while (p < end && *p >= '0' && *p <= '9')
      ++p;
    double precision = -1;
    if (p < end && *p == '.') {
      precision = 0;
      for (++p; p < end && *p >= '0' && *p <= '9'; ++p)
        precision = precision * 10 + (*p - '0');
    }
    if (p >= end)
      break;
    ++arg;
    // A value with __tostring makes a text of its own; numbers are short.
    if ((*p == 's' || *p == 'q') && lua_type(L, arg) == LUA_TSTRING) {
      double n = double(lua_objlen(L, arg));
      if (*p == 's' && precision >= 0 && precision < n)
        n = precision;
      bytes += n;
    }
  }
  check_result_size(L, "string.format", bytes);
  return call_library_function(L);
}

// string.rep(s, n [, separator]): the result's size is known from its arguments.
int sized_rep(lua_State* L) {
  size_t length, separator = 0;
  luaL_checklstring(L, 1, &length);
  const double n = luaL_checknumber(L, 2);
  luaL_optlstring(L, 3, "", &separator);
  if (n >= 1)
    check_result_size(L, "string.rep", double(length) * n + double(separator) * (n - 1));
  return call_library_function(L);
}

// table.concat(t [, separator [, i [, j]]]): its strings and separators.
int sized_concat(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  size_t separator = 0;
  luaL_optlstring(L, 2, "", &separator);
  const double i = luaL_optnumber(L, 3, 1);
  const double j = lua_isnoneornil(L, 4) ? double(lua_objlen(L, 1)) : luaL_checknumber(L, 4);
  if (j >= i) {
    // Only the table's border bounds the walk: past it the first missing value is the call's error.
    double bytes = double(separator) * (j - i);
    const double border = double(lua_objlen(L, 1));
    for (double k = i < 1 ? 1 : i; k <= j && k <= border; ++k) {
      lua_rawgeti(L, 1, int(k));
      if (lua_type(L, -1) == LUA_TSTRING)
        bytes += double(lua_objlen(L, -1));
      lua_pop(L, 1);
    }
    check_result_size(L, "table.concat", bytes);
  }
  return call_library_function(L);
}

// file:read and io.read with "*a": the rest of a file read in pieces, refused once it would be
// past the memory limit (a device such as /dev/zero has no end), rather than read into one string
// that the runtime copies each time it grows.
bool reads_all(lua_State* L, int from) {
  for (int i = from; i <= lua_gettop(L); ++i) {
    const char* f = lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : nullptr;
    if (f && (f[0] == '*' ? f[1] : f[0]) == 'a')
      return true;
  }
  return false;
}

// The rest of the file, read into memory the scripts' allocator gives and counts: what it holds
// while it reads is the scripts'. Refused once a piece more would be past the limit, before it is
// read, the error saying what the scripts hold with what was read.
void push_rest_of_file(lua_State* L, FILE* file, const char* function) {
  constexpr size_t PIECE = 1 << 16;
  LuaEnvironment& env = LuaEnvironment::of(L);
  // Given back however the call ends (a Lua error unwinds through it).
  struct Buffer {
    lua_Alloc alloc;
    void* user;
    char* text = nullptr;
    size_t capacity = 0;
    ~Buffer() {
      if (text)
        alloc(user, text, capacity, 0);
    }
  } buffer{lua_getallocf(L, nullptr), nullptr};
  lua_getallocf(L, &buffer.user);
  size_t size = 0;
  for (;;) {
    if (buffer.capacity - size < PIECE) {
      const u64 held = env.lua_memory(), limit = env.memory_limit();
      const u64 left = limit > held ? limit - held : 0;
      // The string made of it takes its size again.
      size_t grown = buffer.capacity ? buffer.capacity * 2 : PIECE;
      if (grown - buffer.capacity + grown > left)
        grown = buffer.capacity + size_t((left - (left < buffer.capacity ? left : buffer.capacity)) / 2);
      char* fresh = grown - size >= PIECE ? static_cast<char*>(buffer.alloc(buffer.user, buffer.text, buffer.capacity, grown))
                                          : nullptr;
      if (!fresh) {
        char text[MEMORY_ERROR_TEXT_SIZE];
        memory_error_text(text, function, "a result of more than", double(size + PIECE), env.lua_memory(), limit);
        luaL_error(L, "%s", text);
      }
      buffer.text = fresh;
      buffer.capacity = grown;
    }
    const size_t n = fread(buffer.text + size, 1, PIECE, file);
    if (n == 0)
      break;
    size += n;
  }
  lua_pushlstring(L, buffer.text, size);
}

// The file of the handle at 1 (the runtime's handles begin with their FILE*).
FILE* file_of(lua_State* L, int index) {
  void* handle = luaL_checkudata(L, index, "FILE*");
  FILE* file = *static_cast<FILE**>(handle);
  if (!file)
    luaL_error(L, "attempt to use a closed file");
  return file;
}

// Reads the formats from `from` on of the file handle at `handle` as the runtime's read does (its
// C function at upvalue 1), except "*a", which is read in pieces; the results are pushed.
int read_formats(lua_State* L, int handle, int from, const char* function) {
  FILE* file = file_of(L, handle);
  const int last = lua_gettop(L);
  int results = 0;
  for (int i = from; i <= last; ++i) {
    const char* f = lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : nullptr;
    if (f && (f[0] == '*' ? f[1] : f[0]) == 'a') {
      push_rest_of_file(L, file, function);
    } else {
      lua_pushcfunction(L, reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1))));
      lua_pushvalue(L, handle);
      lua_pushvalue(L, i);
      lua_call(L, 2, 1);
    }
    ++results;
    if (lua_isnil(L, -1))
      break;
  }
  return results;
}

// file:read(...): upvalue 1 is the runtime's.
int sized_file_read(lua_State* L) {
  if (!reads_all(L, 2))
    return call_library_function(L);
  return read_formats(L, 1, 2, "read");
}

// io.read(...): upvalue 1 is the runtime's file:read, upvalue 2 its io.read, upvalue 3 io.input.
int sized_io_read(lua_State* L) {
  if (!reads_all(L, 1))
    return reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(2)))(L);
  lua_pushvalue(L, lua_upvalueindex(3));
  lua_call(L, 0, 1);
  lua_insert(L, 1);
  return read_formats(L, 1, 2, "read");
}

// The iterator of file:lines and io.lines whose formats read all ("*a"): the formats read as
// read_formats reads them. Upvalue 1 is the runtime's file:read, 2 the runtime's iterator (its
// upvalue 1 the handle, the formats after it), 3 whether the iterator closes the file once a
// format reads nothing (io.lines of a file name).
int sized_lines_iterator(lua_State* L) {
  lua_settop(L, 0);
  for (int n = 1; lua_getupvalue(L, lua_upvalueindex(2), n); ++n)
    luaL_checkstack(L, 4, "too many formats");
  const int formats = lua_gettop(L);
  const int results = read_formats(L, 1, 2, "lines");
  if (lua_toboolean(L, lua_upvalueindex(3)) && lua_isnil(L, formats + 1)) {
    lua_getfield(L, 1, "close");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 0);
  }
  return results;
}

// file:lines(...) and io.lines([name, ...]): the runtime's (upvalue 2), whose iterator is the
// sized one when a format reads all. Upvalue 1 is the runtime's file:read, upvalue 3 true for
// io.lines.
int sized_lines(lua_State* L) {
  const bool all = reads_all(L, 2);
  const bool closes = lua_toboolean(L, lua_upvalueindex(3)) && !lua_isnoneornil(L, 1);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  if (!all || !lua_isfunction(L, -1))
    return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, -2);
  lua_pushboolean(L, closes);
  lua_pushcclosure(L, sized_lines_iterator, 3);
  return 1;
}

// Replaces the field `name` of the table at the top with sized_lines over it, file_read its
// upvalue 1.
void size_lines(lua_State* L, lua_CFunction file_read, bool io_lines) {
  lua_getfield(L, -1, "lines");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushlightuserdata(L, reinterpret_cast<void*>(file_read));
  lua_insert(L, -2);
  lua_pushboolean(L, io_lines);
  lua_pushcclosure(L, sized_lines, 3);
  lua_setfield(L, -2, "lines");
}

// table.concat is sized first (sized_concat, `sized`) only where many values or a long separator
// could make a result far larger than what the table holds; the rest goes to the runtime's own,
// which compiled code records, as a call through C would not be. A few large strings joined run
// into the memory limit after copying at most what it allows.
const char CONCAT_WRAPPER[] =
    "local concat, sized, type = ...\n"
    "return function(t, separator, i, j)\n"
    "  if (type(separator) == 'string' and #separator > 256) or (type(t) == 'table' and #t > 4096) or\n"
    "     (type(j) == 'number' and j - (type(i) == 'number' and i or 1) > 4096) then\n"
    "    return sized(t, separator, i, j)\n"
    "  end\n"
    "  return concat(t, separator, i, j)\n"
    "end\n";

// string.rep likewise: sized first (sized_rep, `sized`) only for a result of more than 64 KB.
const char REP_WRAPPER[] =
    "local rep, sized, type = ...\n"
    "return function(s, n, separator)\n"
    "  if type(n) == 'number' and n > 1 and\n"
    "     ((type(s) == 'string' and #s or 24) + (type(separator) == 'string' and #separator or 0)) * n > 65536 then\n"
    "    return sized(s, n, separator)\n"
    "  end\n"
    "  return rep(s, n, separator)\n"
    "end\n";

// table.insert(t, pos, value) moves the values from pos up: a position below 1 (or from 2^31 on)
// would move values up to 2^32 times inside one call, which no budget stops. The runtime the engine
// builds (scripts/build-luajit) refuses such a position itself, at no cost to the calls: a wrapper
// in Lua cost the interpreted call 1.7 times, one in C kept the compiler from compiling loops that
// call it. Checked once here, so that the program never runs with another runtime's insert.
void check_insert_position(lua_State* L) {
  lua_getglobal(L, "table");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "insert");
    lua_newtable(L);
    lua_pushinteger(L, 0);
    lua_pushboolean(L, 1);
    const bool refused = lua_pcall(L, 3, 0, 0) != 0;
    if (!refused)
      XERROR("The runtime's table.insert takes a position below 1, which would move values without end inside "
             "one call: the engine runs on the LuaJIT scripts/build-luajit builds");
  }
  lua_settop(L, 0);
}

// Replaces table_name.name with what `wrapper` (a chunk) returns given the runtime's function, f
// closed over the runtime's C function as upvalue 1, and type.
void wrap_sized(lua_State* L, const char* table_name, const char* name, const char* wrapper, size_t size,
                lua_CFunction f) {
  lua_getglobal(L, table_name);
  if (lua_istable(L, -1)) {
    load_wrapper(L, wrapper, size, name, table_name);
    lua_getfield(L, -2, name);
    const lua_CFunction original = lua_tocfunction(L, -1);
    if (original) {
      lua_pushlightuserdata(L, reinterpret_cast<void*>(original));
      lua_pushcclosure(L, f, 1);
      lua_getglobal(L, "type");
      lua_call(L, 3, 1);
      lua_setfield(L, -2, name);
    }
  }
  lua_settop(L, 0);
}

void size_library_functions(lua_State* L) {
  wrap_sized(L, "string", "rep", REP_WRAPPER, sizeof REP_WRAPPER - 1, sized_rep);
  wrap_sized(L, "table", "concat", CONCAT_WRAPPER, sizeof CONCAT_WRAPPER - 1, sized_concat);
  // string.format is guarded for the C stack too (guard_library_functions, run before).
  lua_getglobal(L, "string");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "format");
    if (lua_tocfunction(L, -1) == guarded_library_function && lua_getupvalue(L, -1, 1)) {
      lua_pushcclosure(L, sized_format, 1);
      lua_setfield(L, -3, "format");
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  // The file handles' read (their methods are the __index of the metatable "FILE*") and io.read.
  lua_getfield(L, LUA_REGISTRYINDEX, "FILE*");
  lua_CFunction file_read = nullptr;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "__index");
    if (lua_istable(L, -1)) {
      lua_getfield(L, -1, "read");
      file_read = lua_tocfunction(L, -1);
      lua_pop(L, 1);
      if (file_read) {
        lua_pushlightuserdata(L, reinterpret_cast<void*>(file_read));
        lua_pushcclosure(L, sized_file_read, 1);
        lua_setfield(L, -2, "read");
        size_lines(L, file_read, false);
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_getglobal(L, "io");
  if (file_read && lua_istable(L, -1)) {
    lua_getfield(L, -1, "read");
    const lua_CFunction io_read = lua_tocfunction(L, -1);
    lua_pop(L, 1);
    if (io_read) {
      lua_pushlightuserdata(L, reinterpret_cast<void*>(file_read));
      lua_pushlightuserdata(L, reinterpret_cast<void*>(io_read));
      lua_getfield(L, -3, "input");
      lua_pushcclosure(L, sized_io_read, 3);
      lua_setfield(L, -2, "read");
      size_lines(L, file_read, true);
    }
  }
  lua_pop(L, 1);
  check_insert_position(L);
}

// os.exit([status]): a request to end the program with the status (none or true: 0, false: 1, or
// an integer from 0 to 255) once it has shut down in order. Ending the process inside a script call
// would run its exit handlers under the running render and pool threads. Returns nothing; the
// script goes on.
int lua_os_exit(lua_State* L) {
  i32 status = 0;
  if (lua_type(L, 1) == LUA_TBOOLEAN) {
    status = lua_toboolean(L, 1) ? 0 : 1;
  } else if (!lua_isnoneornil(L, 1)) {
    const lua_Number n = luaL_checknumber(L, 1);
    if (!(n >= 0 && n <= 255) || n != lua_Number(i32(n)))
      luaL_argerror(L, 1, "exit status from 0 to 255 expected");
    status = i32(n);
  }
  request_exit(status);
  return 0;
}

// os.execute([command]): the command run by the shell, waited for; the status as the runtime's
// own gives it (system()'s). Unlike system(), the wait leaves the program's handling of signals as
// it is, so a Ctrl-C or SIGTERM that comes meanwhile ends the program as it does elsewhere, the
// command stopped.
int lua_os_execute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  lua_pushinteger(L, run_shell_command(command));
  return 1;
}

// The table (weak keys) of io.popen's handles not yet closed, each with its shell's process id.
const char POPEN_KEY[] = "tundra.popen";

// io.popen(command [, mode]): the command run by the shell in a process group of its own, as
// os.execute runs it, so that stopping it (a request to end the program, the program's end) stops
// what it started too. The handle is the runtime's own file over the pipe (upvalue 1 is the
// runtime's io.open); closing it waits for the shell as the runtime's pclose did.
int lua_io_popen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  if (!((mode[0] == 'r' || mode[0] == 'w') && mode[1] == 0))
    luaL_argerror(L, 2, "\"r\" or \"w\" expected");
  int fd = -1;
  const int pid = start_shell_pipe(command, mode[0] == 'r', &fd);
  if (pid < 0) {
    const int error = errno;
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", command, strerror(error));
    lua_pushinteger(L, error);
    return 3;
  }
  char path[48];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushstring(L, path);
  lua_pushstring(L, mode);
  const int status = lua_pcall(L, 2, 2, 0);
  close(fd);
  if (status != 0 || lua_isnil(L, -2)) {
    stop_shell_pipe(pid);
    if (status != 0)
      lua_error(L);
    return 2;
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, POPEN_KEY);
  lua_pushvalue(L, -2);
  lua_pushinteger(L, pid);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return 1;
}

// A file function of the runtime (upvalue 1), named by upvalue 2 ("file:write"). An error of a
// pipe that nothing reads any more (EPIPE) names the call. With upvalue 3 true it closes a handle
// (its argument, else the default output, which upvalue 4, io.output, gives): a handle of io.popen
// then waits for its shell.
int file_call(lua_State* L) {
  const int n = lua_gettop(L);
  if (!lua_toboolean(L, lua_upvalueindex(3))) {
    lua_pushnil(L);
  } else if (n >= 1 && lua_type(L, 1) == LUA_TUSERDATA) {
    lua_pushvalue(L, 1);
  } else if (lua_isfunction(L, lua_upvalueindex(4))) {
    lua_pushvalue(L, lua_upvalueindex(4));
    lua_call(L, 0, 1);
  } else {
    lua_pushnil(L);
  }
  // The handle closed (or nil) at 1, the function at 2, the arguments after it.
  lua_insert(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 2);
  lua_call(L, n, LUA_MULTRET);
  const int results = lua_gettop(L) - 1;
  if (results >= 3 && lua_isnil(L, 2) && lua_type(L, 3) == LUA_TSTRING && lua_tointeger(L, 4) == EPIPE) {
    lua_pushfstring(L, "%s: %s (nothing reads it any more)", lua_tostring(L, lua_upvalueindex(2)),
                    lua_tostring(L, 3));
    lua_replace(L, 3);
  }
  if (!lua_isnil(L, 1)) {
    lua_getfield(L, LUA_REGISTRYINDEX, POPEN_KEY);
    lua_pushvalue(L, 1);
    lua_rawget(L, -2);
    if (lua_type(L, -1) == LUA_TNUMBER) {
      const int pid = int(lua_tointeger(L, -1));
      lua_pushvalue(L, 1);
      lua_pushnil(L);
      lua_rawset(L, -4);
      wait_shell_pipe(pid);
    }
    lua_pop(L, 2);
  }
  return results;
}

// Replaces the field `name` of the table at the top with file_call over it.
void name_file_function(lua_State* L, const char* name, const char* full_name, bool closes, int output) {
  lua_getfield(L, -1, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushstring(L, full_name);
  lua_pushboolean(L, closes);
  if (output)
    lua_pushvalue(L, output);
  else
    lua_pushnil(L);
  lua_pushcclosure(L, file_call, 4);
  lua_setfield(L, -2, name);
}

// io.popen runs its command as os.execute does, and the file functions that write or close name
// a pipe without reader and wait for the shell of a popen handle.
void open_process_pipes(lua_State* L) {
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, POPEN_KEY);
  lua_getglobal(L, "io");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  const int io = lua_gettop(L);
  lua_getfield(L, io, "output");
  const int output = lua_gettop(L);
  lua_getfield(L, io, "open");
  if (lua_isfunction(L, -1)) {
    lua_pushcclosure(L, lua_io_popen, 1);
    lua_setfield(L, io, "popen");
  } else {
    lua_pop(L, 1);
  }
  lua_pushvalue(L, io);
  name_file_function(L, "write", "io.write", false, 0);
  name_file_function(L, "flush", "io.flush", false, 0);
  name_file_function(L, "close", "io.close", true, output);
  lua_pop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "FILE*");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "__index");
    if (lua_istable(L, -1)) {
      name_file_function(L, "write", "file:write", false, 0);
      name_file_function(L, "flush", "file:flush", false, 0);
      name_file_function(L, "close", "file:close", true, 0);
    }
    lua_pop(L, 1);
  }
  lua_settop(L, 0);
}

// loadstring for scripts and console text: source only. Bytecode is loaded only from the compiled
// data, whose scripts the loader checks; the runtime's loader does not verify bytecode, so a
// binary chunk from anywhere else could make it read or write outside the state.
int lua_loadstring(lua_State* L) {
  size_t size;
  const char* text = luaL_checklstring(L, 1, &size);
  const char* chunk_name = luaL_optstring(L, 2, text);
  if (luaL_loadbufferx(L, text, size, chunk_name, "t") == 0)
    return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// The key of the runtime's own jit.on in the registry, which scripts cannot reach.
const char JIT_ON_KEY[] = "tundra.jit.on";

// jit.on: while a hook is in force (a budget, the debugger) the compiler stays off, since compiled
// code reports no hook events and a loop compiled then could never be stopped; it comes back on
// when the hook goes. Otherwise, and for a function's own mode, the runtime's jit.on.
int lua_jit_on(lua_State* L) {
  if (LuaEnvironment::of(L).runs_interpreted() && (lua_gettop(L) == 0 || lua_isnil(L, 1)))
    return 0;
  lua_getfield(L, LUA_REGISTRYINDEX, JIT_ON_KEY);
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 0);
  return 0;
}

// debug.setmetatable for script values: the engine's values (userdata, light userdata) keep the
// metatables through which the bindings know them.
int lua_debug_setmetatable(lua_State* L) {
  // Named in full: called as a field (or in a tail call) the function has no name Lua could give.
  const int type = lua_type(L, 2);
  if (type != LUA_TNIL && type != LUA_TTABLE)
    named_argument_error(L, 2, "debug.setmetatable", "nil or table expected");
  if (lua_type(L, 1) == LUA_TUSERDATA || lua_type(L, 1) == LUA_TLIGHTUSERDATA)
    named_argument_error(L, 1, "debug.setmetatable", "the engine's values keep their metatables");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// debug.getmetatable for script values: a userdata's metatable that names another value for
// getmetatable (its "__metatable") is answered as getmetatable answers it.
int lua_debug_getmetatable(lua_State* L) {
  luaL_checkany(L, 1);
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  if (lua_type(L, 1) == LUA_TUSERDATA) {
    lua_getfield(L, -1, "__metatable");
    if (!lua_isnil(L, -1))
      return 1;
    lua_pop(L, 1);
  }
  return 1;
}

// newproxy: a userdata without metatable. One with a metatable of its own is refused: its "__gc"
// would be a finalizer, which the runtime runs with hooks off and from wherever memory is
// collected, outside the budget and the memory limit of the script that wrote it.
int lua_newproxy(lua_State* L) {
  if (!lua_isnoneornil(L, 1) && !(lua_type(L, 1) == LUA_TBOOLEAN && !lua_toboolean(L, 1)))
    luaL_argerror(L, 1, "false or nothing expected: scripts cannot make finalizers");
  lua_newuserdata(L, 0);
  return 1;
}

// The key of the runtime's own xpcall in the registry.
const char XPCALL_KEY[] = "tundra.xpcall";
const char XPCALL_WRAPPER_KEY[] = "tundra.xpcall.wrapper";

// A script's xpcall message handler, upvalue 1, run by this C function. When the budget of the
// text is spent, the error being handled is the budget's, raised from inside the runtime's hook,
// where no hook runs again: the handler would run beyond any budget, so the error goes on as it is.
int guarded_message_handler(lua_State* L) {
  check_c_stack(L);
  lua_settop(L, 1);
  if (LuaEnvironment::of(L).budget_spent())
    return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 1, 1);
  return 1;
}

int guard_message_handler(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  lua_pushcclosure(L, guarded_message_handler, 1);
  return 1;
}

// The runtime's xpcall, for the wrapper below only: scripts calling it get an error.
int raw_xpcall(lua_State* L) {
  lua_Debug ar;
  bool wrapper = false;
  if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "f", &ar)) {
    lua_getfield(L, LUA_REGISTRYINDEX, XPCALL_WRAPPER_KEY);
    wrapper = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
  }
  if (!wrapper)
    return luaL_error(L, "the engine's own function: scripts cannot call it");
  lua_getfield(L, LUA_REGISTRYINDEX, XPCALL_KEY);
  return 1;
}

// xpcall runs the script's message handler through guarded_message_handler; the runtime's own
// xpcall stays (a tail call: errors name it as before, and coroutines still yield across it).
const char XPCALL_WRAPPER[] =
    "local raw_xpcall, guard, type = ...\n"
    "return function(f, handler, ...)\n"
    "  if type(handler) == 'function' then handler = guard(handler) end\n"
    "  return raw_xpcall()(f, handler, ...)\n"
    "end\n";

void guard_xpcall(lua_State* L) {
  lua_getglobal(L, "xpcall");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  load_wrapper(L, XPCALL_WRAPPER, sizeof XPCALL_WRAPPER - 1, "xpcall", nullptr);
  lua_pushvalue(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, XPCALL_KEY);
  push_engine_function(L, raw_xpcall);
  push_engine_function(L, guard_message_handler);
  lua_getglobal(L, "type");
  lua_call(L, 3, 1);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, XPCALL_WRAPPER_KEY);
  lua_setglobal(L, "xpcall");
  lua_pop(L, 1);
}

// The thread a debug function reads (its first argument when that is a thread, else the caller's),
// with the index of the argument before the level.
lua_State* debug_thread(lua_State* L, int* arg) {
  if (lua_type(L, 1) == LUA_TTHREAD) {
    *arg = 1;
    return lua_tothread(L, 1);
  }
  *arg = 0;
  return L;
}

// A frame a script's debug functions may read and write: a Lua function's. A C function's frame
// (the runtime's library, the engine's) holds what that function works on: the table it sorts, the
// string it searches, the runtime's own slots. Written, the function would go on with values it
// never checked; read, they are values no script made.
bool script_frame(lua_State* co, lua_Debug* ar) {
  return lua_getinfo(co, "S", ar) && ar->what && strcmp(ar->what, "C") != 0;
}

// The locals a script names: a Lua frame's slots beyond them ("(*temporary)", "(*vararg)", the
// loop's "(for index)") hold what the runtime keeps there, the frame of the C function the code
// calls included.
bool script_local(const char* name) { return name && name[0] != '('; }

// The local n of the frame at the level of the thread, pushed on co; its name, or null when the
// frame or the local is none a script may reach (nothing pushed then).
const char* reachable_local(lua_State* L, lua_State* co, int arg, lua_Debug* ar) {
  if (!lua_getstack(co, luaL_checkint(L, arg + 1), ar))
    luaL_argerror(L, arg + 1, "level out of range");
  const int n = luaL_checkint(L, arg + 2);
  if (!script_frame(co, ar))
    return nullptr;
  if (!lua_checkstack(co, 1))
    luaL_error(L, "stack overflow");
  const char* name = lua_getlocal(co, ar, n);
  if (name && !script_local(name)) {
    lua_pop(co, 1);
    return nullptr;
  }
  return name;
}

// debug.getlocal([thread,] level, n): the name and value of a named local of a Lua function's
// frame; nil for the rest (a C function's frame, a slot the runtime keeps). With a function in
// place of the level, the runtime's own (upvalue 1): the names of its parameters.
int lua_debug_getlocal(lua_State* L) {
  int arg;
  lua_State* co = debug_thread(L, &arg);
  if (lua_type(L, arg + 1) == LUA_TFUNCTION) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
  }
  lua_Debug ar;
  const char* name = reachable_local(L, co, arg, &ar);
  if (!name) {
    lua_pushnil(L);
    return 1;
  }
  lua_xmove(co, L, 1);
  lua_pushstring(L, name);
  lua_insert(L, -2);
  return 2;
}

// debug.getinfo([thread,] level or function [, what]): the runtime's (upvalue 1), but a C
// function's frame does not give its function ("f"): the runtime's library functions and the
// engine's own would be in a script's hands, with the values it holds them to. Levels count as
// the runtime's: on the running thread the runtime's is called one level further down.
int lua_debug_getinfo(lua_State* L) {
  int arg;
  lua_State* co = debug_thread(L, &arg);
  bool c_frame = false;
  if (lua_type(L, arg + 1) == LUA_TNUMBER) {
    const int level = luaL_checkint(L, arg + 1);
    lua_Debug ar;
    c_frame = lua_getstack(co, level, &ar) && !script_frame(co, &ar);
    if (co == L && level >= 0 && level < INT_MAX) {
      lua_pushinteger(L, level + 1);
      lua_replace(L, arg + 1);
    }
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  if (c_frame && lua_istable(L, -1)) {
    lua_pushnil(L);
    lua_setfield(L, -2, "func");
  }
  return 1;
}

// debug.setlocal([thread,] level, n, value): as Lua's, for the named locals of a Lua function's
// frame; nil, and nothing changed, for the rest.
int lua_debug_setlocal(lua_State* L) {
  int arg;
  lua_State* co = debug_thread(L, &arg);
  luaL_checkany(L, arg + 3);
  lua_settop(L, arg + 3);
  lua_Debug ar;
  const char* name = reachable_local(L, co, arg, &ar);
  if (!name) {
    lua_pushnil(L);
    return 1;
  }
  lua_pop(co, 1);
  lua_xmove(L, co, 1);
  lua_pushstring(L, lua_setlocal(co, &ar, luaL_checkint(L, arg + 2)));
  return 1;
}

// debug.getupvalue(f, n): as Lua's for a Lua function; nothing for a C function, whose upvalues
// are its maker's (the engine's functions keep the environment and their own address there).
int lua_debug_getupvalue(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  const int n = luaL_checkint(L, 2);
  if (lua_iscfunction(L, 1))
    return 0;
  const char* name = lua_getupvalue(L, 1, n);
  if (!name)
    return 0;
  lua_pushstring(L, name);
  lua_insert(L, -2);
  return 2;
}

// debug.upvalueid(f, n): the runtime's (upvalue 1) for a Lua function; a C function's upvalues
// are its maker's.
int lua_debug_upvalueid(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (lua_iscfunction(L, 1))
    // Named in full, as debug.setmetatable's: called through pcall the function has no name.
    named_argument_error(L, 1, "debug.upvalueid", "Lua function expected: a C function's upvalues are its maker's");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// debug.setfenv(value, table): the runtime's (upvalue 1), but a C function's environment and a
// userdata's are their maker's.
int lua_debug_setfenv(lua_State* L) {
  if (lua_iscfunction(L, 1) || lua_type(L, 1) == LUA_TUSERDATA)
    named_argument_error(L, 1, "debug.setfenv", "a C function's or a userdata's environment is its maker's");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Replaces the field of the table at the top with f, the runtime's function as its upvalue.
void wrap_library_function(lua_State* L, const char* name, lua_CFunction f) {
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, f, 1);
  lua_setfield(L, -2, name);
}

// What reaches the engine's own slots of the state goes from the debug library: the registry
// (slot 1 holds the environment), the hook (the budget's and the debugger's), and the upvalues of
// functions (the engine's functions keep their environment there). The rest of the library stays
// (traceback, getinfo, getlocal, ...). jit.on keeps the compiler off while a hook is in force.
void restrict_engine_access(lua_State* L) {
  lua_getglobal(L, "debug");
  if (lua_istable(L, -1)) {
    for (const char* name : {"getregistry", "sethook", "setupvalue", "upvaluejoin"}) {
      lua_pushnil(L);
      lua_setfield(L, -2, name);
    }
    push_engine_function(L, lua_debug_setmetatable);
    lua_setfield(L, -2, "setmetatable");
    push_engine_function(L, lua_debug_getmetatable);
    lua_setfield(L, -2, "getmetatable");
    // What reaches a frame or a value no script made: the locals of C functions' frames and the
    // runtime's slots of Lua frames, the upvalues and environments of C functions.
    wrap_library_function(L, "getlocal", lua_debug_getlocal);
    wrap_library_function(L, "getinfo", lua_debug_getinfo);
    push_engine_function(L, lua_debug_setlocal);
    lua_setfield(L, -2, "setlocal");
    push_engine_function(L, lua_debug_getupvalue);
    lua_setfield(L, -2, "getupvalue");
    wrap_library_function(L, "upvalueid", lua_debug_upvalueid);
    wrap_library_function(L, "setfenv", lua_debug_setfenv);
  }
  lua_pop(L, 1);
  push_engine_function(L, lua_newproxy);
  lua_setglobal(L, "newproxy");
  // The file handles' metatable is the runtime's: its "__gc" written by a script would be a
  // finalizer of every handle collected. getmetatable and debug.getmetatable answer with a text.
  lua_getglobal(L, "io");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "stdout");
    if (lua_type(L, -1) == LUA_TUSERDATA && lua_getmetatable(L, -1)) {
      lua_pushliteral(L, "the runtime's own: scripts cannot change it");
      lua_setfield(L, -2, "__metatable");
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  guard_xpcall(L);
  lua_getglobal(L, "jit");
  if (lua_istable(L, -1)) {
    // Its handlers run from inside the compiler and the loader with hooks off, beyond any budget.
    lua_pushnil(L);
    lua_setfield(L, -2, "attach");
    lua_getfield(L, -1, "on");
    lua_setfield(L, LUA_REGISTRYINDEX, JIT_ON_KEY);
    push_engine_function(L, lua_jit_on);
    lua_setfield(L, -2, "on");
  }
  lua_pop(L, 1);
}

// What luaL_openlibs gives beyond the Lua the scripts are written for goes: the FFI (reached
// through package.preload) and the loading of native libraries or of files from disk
// (package.loadlib, the loaders behind package.path and package.cpath). The engine's require
// serves every module. io and os stay as they are.
void remove_native_access(lua_State* L) {
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    // The engine's require serves every module: the runtime's own modules there (the FFI, the
    // profiler, whose callbacks run with hooks off) go with the loaders.
    lua_getfield(L, -1, "preload");
    if (lua_istable(L, -1)) {
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, -4);
      }
    }
    lua_pop(L, 1);
    lua_getfield(L, -1, "loaded");
    if (lua_istable(L, -1)) {
      lua_pushnil(L);
      lua_setfield(L, -2, "ffi");
    }
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setfield(L, -2, "loadlib");
    lua_newtable(L);
    lua_setfield(L, -2, "loaders");
    for (const char* path : {"path", "cpath"}) {
      lua_pushliteral(L, "");
      lua_setfield(L, -2, path);
    }
  }
  lua_pop(L, 1);
  push_engine_function(L, lua_loadstring);
  lua_setglobal(L, "loadstring");
}

}  // namespace

namespace {

// The wrappers as compiled by the first state that loaded them, by chunk name and source text:
// every state has them (each job thread's, made again with its modules), and loading the runtime's
// bytecode costs a fraction of compiling the text again. The bytecode keeps the chunk name and
// lines, so errors and tracebacks read as the text's would.
class CompiledWrappers {
public:
  // Pushes the function of the text compiled before; false when it was not.
  bool load(lua_State* L, const std::string& chunk, const char* text, size_t size) {
    const std::string* bytecode = nullptr;
    {
      ScopedLock lock(&_lock);
      for (u32 i = 0; i < _count && !bytecode; ++i)
        if (_entries[i].chunk == chunk && _entries[i].text.size() == size && memcmp(_entries[i].text.data(), text, size) == 0)
          bytecode = &_entries[i].bytecode;
    }
    // An entry is never changed once made, nor moved.
    if (!bytecode)
      return false;
    if (luaL_loadbufferx(L, bytecode->data(), bytecode->size(), chunk.c_str(), "b") == 0)
      return true;
    lua_pop(L, 1);  // the text is compiled instead, and reports what is wrong with it
    return false;
  }
  // Keeps the bytecode of the function the text compiled to, on top of L's stack.
  void keep(lua_State* L, const std::string& chunk, const char* text, size_t size) {
    std::string bytecode;
    const lua_Writer write = [](lua_State*, const void* bytes, size_t n, void* out) {
      static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), n);
      return 0;
    };
    if (lua_dump(L, write, &bytecode) != 0)
      return;
    ScopedLock lock(&_lock);
    for (u32 i = 0; i < _count; ++i)
      if (_entries[i].chunk == chunk && _entries[i].text == std::string_view(text, size))
        return;
    if (_count < MAX_ENTRIES)
      _entries[_count++] = {chunk, std::string(text, size), std::move(bytecode)};
  }

private:
  static constexpr u32 MAX_ENTRIES = 16;
  struct Entry {
    std::string chunk, text, bytecode;
  };
  CriticalSection _lock;
  Entry _entries[MAX_ENTRIES];
  u32 _count = 0;
};

CompiledWrappers& compiled_wrappers() {
  static CompiledWrappers wrappers;
  return wrappers;
}

}  // namespace

void load_wrapper(lua_State* L, const char* text, size_t size, const char* name, const char* library) {
  const std::string chunk = std::string("=") + name;
  if (compiled_wrappers().load(L, chunk, text, size))
    return;
  if (luaL_loadbufferx(L, text, size, chunk.c_str(), "t") != 0)
    XERROR("The scripts' wrapper of %s%s%s does not load, so its guard would be off: %s", library ? library : "",
           library ? "." : "", name, lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "no message");
  else
    compiled_wrappers().keep(L, chunk, text, size);
}

void open_sandbox(lua_State* L) {
  lua_getglobal(L, "os");
  if (lua_istable(L, -1)) {
    push_engine_function(L, lua_os_exit);
    lua_setfield(L, -2, "exit");
    push_engine_function(L, lua_os_execute);
    lua_setfield(L, -2, "execute");
  }
  lua_settop(L, 0);
  open_process_pipes(L);
  remove_native_access(L);
  restrict_engine_access(L);
  guard_library_functions(L);
  size_library_functions(L);
}

}  // namespace tundra
