// The game author's reference of the Lua API (docs/lua-api.md) against what the script
// environments really register: every function the engine gives a game script or a script job
// is documented, and every documented function exists. A binding added, renamed or removed without
// its entry in the reference fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "application/script/interface/if_world_unit.h"
#include "application/script/script_jobs.h"
#include "engine/input/input_names.h"
#include "tests/application/script/interface/world_interface_fixture.h"

namespace tundra::test {
namespace {

using LuaApiReferenceTest = WorldInterfaceTest;

std::string read_reference(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The C function at `field` of the global table `table` (of the globals themselves for null), or
// null.
lua_CFunction c_function(lua_State* L, const char* table, const char* field) {
  if (table) {
    lua_getglobal(L, table);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      return nullptr;
    }
    lua_getfield(L, -1, field);
    lua_remove(L, -2);
  } else {
    lua_getglobal(L, field);
  }
  const lua_CFunction f = lua_iscfunction(L, -1) ? lua_tocfunction(L, -1) : nullptr;
  lua_pop(L, 1);
  return f;
}

// What the engine adds to Lua as scripts see it: "Module.function" for every function of a module
// (a global table whose name begins with a capital), "Module" for a module that is called like a
// function, and the functions of the globals and of the standard libraries that the engine adds
// or replaces (those a state with only the standard libraries lacks or has as another function).
std::set<std::string> registered(lua_State* L) {
  lua_State* plain = luaL_newstate();
  luaL_openlibs(plain);
  std::set<std::string> names;
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX)) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      const std::string global = lua_tostring(L, -2);
      const bool module = global[0] >= 'A' && global[0] <= 'Z';
      if (lua_istable(L, -1) && (module || (global[0] >= 'a' && global[0] <= 'z'))) {
        const int table = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, table)) {
          if (lua_type(L, -2) == LUA_TSTRING && lua_isfunction(L, -1) &&
              (module || c_function(plain, global.c_str(), lua_tostring(L, -2)) != lua_tocfunction(L, -1)))
            names.insert(global + "." + lua_tostring(L, -2));
          lua_pop(L, 1);
        }
        if (module && luaL_getmetafield(L, table, "__call")) {
          names.insert(global);
          lua_pop(L, 1);
        }
      } else if (lua_iscfunction(L, -1) && c_function(plain, nullptr, global.c_str()) != lua_tocfunction(L, -1)) {
        names.insert(global);
      }
    }
    lua_pop(L, 1);
  }
  lua_close(plain);
  return names;
}

// The modules among the names: what comes before the dot of the names that begin with a capital.
std::set<std::string> modules_of(const std::set<std::string>& names) {
  std::set<std::string> modules;
  for (const std::string& n : names)
    if (n[0] >= 'A' && n[0] <= 'Z')
      modules.insert(n.substr(0, n.find('.')));
  return modules;
}

// Every name written in backquotes on the reference's line that begins with `label`.
std::set<std::string> listed_after(const std::string& text, const std::string& label) {
  std::set<std::string> names;
  const size_t at = text.find("\n" + label);
  if (at == std::string::npos)
    return names;
  const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  const std::regex quoted("`([A-Za-z0-9_.]+)`");
  for (std::sregex_iterator i(line.begin(), line.end(), quoted), end; i != end; ++i)
    names.insert((*i)[1]);
  return names;
}

// The functions the reference documents: the first cell of every table row that names a call,
// such as "| `World.play_sound(world, name, ...)` |".
std::set<std::string> documented(const std::string& text) {
  std::set<std::string> names;
  const std::regex row("\\n\\| `([A-Za-z0-9_.]+)\\(");
  for (std::sregex_iterator i(text.begin(), text.end(), row), end; i != end; ++i)
    names.insert((*i)[1]);
  return names;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names)
    out += "\n  " + n;
  return out;
}

// What is in a and not in b.
std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const std::string& n : a)
    if (!b.count(n))
      out.insert(n);
  return out;
}

TEST_F(LuaApiReferenceTest, DocumentsEveryFunctionTheGameScriptsSeeAndNoOther) {
  const std::string reference = read_reference(LUA_API_REFERENCE);
  ASSERT_FALSE(reference.empty()) << "no reference at " << LUA_API_REFERENCE;
  const std::set<std::string> in_reference = documented(reference);

  // The game's main environment as the game makes it: every binding module, then "Game".
  Application& app = start();
  ScriptJobs jobs(*app.job_manager(), allocator, *app.resource_manager());
  register_game_module(*env, jobs);
  const std::set<std::string> main = registered(L);
  ASSERT_GT(main.size(), 100u);
  EXPECT_EQ(minus(main, in_reference), std::set<std::string>())
      << "registered but not in the reference:" << listed(minus(main, in_reference));
  EXPECT_EQ(minus(in_reference, main), std::set<std::string>())
      << "in the reference but not registered:" << listed(minus(in_reference, main));

  // A script job's environment: its modules, and the Unit functions it refuses.
  LuaEnvironment job(nullptr, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
  UnitMoves moves(allocator);
  load_job_script_interface(job, moves);
  const std::set<std::string> in_jobs = registered(job.state());
  EXPECT_EQ(minus(in_jobs, main), std::set<std::string>()) << "only in script jobs:" << listed(minus(in_jobs, main));
  EXPECT_EQ(modules_of(in_jobs), modules_of(listed_after(reference, "Script jobs have:")));
  std::set<std::string> refused;
  lua_State* J = job.state();
  for (const std::string& name : in_jobs) {
    if (name.rfind("Unit.", 0) != 0)
      continue;
    lua_getglobal(J, "Unit");
    lua_getfield(J, -1, name.c_str() + 5);
    lua_remove(J, -2);
    lua_pcall(J, 0, 0, 0);
    const char* error = lua_tostring(J, -1);
    if (error && strstr(error, "is not available in script jobs"))
      refused.insert(name);
    lua_settop(J, 0);
  }
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused, listed_after(reference, "Refused in script jobs:"));
}

// The names in backquotes of the second cell of the rows of the reference's table whose header
// row is the header: a backslash before a bar is dropped, and a backslash and three digits stand
// for the byte of that decimal value.
std::set<std::string> table_names(const std::string& text, const std::string& header) {
  std::set<std::string> names;
  size_t at = text.find("\n" + header + "\n");
  if (at == std::string::npos)
    return names;
  at = text.find('\n', text.find('\n', at + 1) + 1) + 1;  // past the header and its rule
  for (size_t end; text.compare(at, 2, "| ") == 0; at = end + 1) {
    end = text.find('\n', at);
    const std::string row = text.substr(at, end - at);
    const std::string cell = row.substr(row.find(" | ") + 3);
    const std::regex quoted("`` (.+?) ``|`([^`]+)`");
    for (std::sregex_iterator i(cell.begin(), cell.end(), quoted), last; i != last; ++i) {
      const std::string written = (*i)[1].matched ? (*i)[1].str() : (*i)[2].str();
      std::string name;
      for (size_t k = 0; k < written.size(); ++k) {
        if (written[k] == '\\' && k + 1 < written.size() && written[k + 1] == '|')
          continue;
        if (written[k] == '\\' && k + 3 < written.size() && isdigit(written[k + 1]) && isdigit(written[k + 2]) &&
            isdigit(written[k + 3])) {
          name += char(std::stoi(written.substr(k + 1, 3)));
          k += 3;
          continue;
        }
        name += written[k];
      }
      names.insert(name);
    }
  }
  return names;
}

// The reference's table of key names is the keyboard's: every name of the default keyboard is in
// it and no other, and each finds its key through the Keyboard module, whose name for that key it
// is; names written otherwise find none.
TEST_F(LuaApiReferenceTest, TheKeyNamesAreTheKeyboards) {
  const std::string reference = read_reference(LUA_API_REFERENCE);
  const std::set<std::string> documented_keys = table_names(reference, "| keys | names |");
  std::set<std::string> keyboard;
  for (u32 i = 0; i < VIRTUAL_KEY_NAME_COUNT; ++i)
    keyboard.insert(VIRTUAL_KEY_NAMES[i].name);
  EXPECT_EQ(minus(keyboard, documented_keys), std::set<std::string>())
      << "keys the reference leaves out:" << listed(minus(keyboard, documented_keys));
  EXPECT_EQ(minus(documented_keys, keyboard), std::set<std::string>())
      << "names the keyboard lacks:" << listed(minus(documented_keys, keyboard));

  start();
  lua_newtable(L);
  int n = 0;
  for (const std::string& name : documented_keys) {
    lua_pushlstring(L, name.data(), name.size());
    lua_rawseti(L, -2, ++n);
  }
  lua_setglobal(L, "documented_keys");
  EXPECT_EQ(run("for _, name in ipairs(documented_keys) do\n"
                "  local i = Keyboard.button_index(name)\n"
                "  if not i then error('no key ' .. name) end\n"
                "  if Keyboard.button_name(i) ~= name then error(name .. ' names ' .. Keyboard.button_name(i)) end\n"
                "end\n"
                "for _, name in ipairs({'W', 'arrow up', 'Space'}) do\n"
                "  if Keyboard.button_index(name) then error(name .. ' finds a key') end\n"
                "end"),
            "ok");
}

// What the reference shows scripts getting (how values print, an argument error, the row a
// matrix function counts) is what the code gives them: each example's text is in the reference,
// and running its code gives that text.
TEST_F(LuaApiReferenceTest, ItsExamplesAreWhatScriptsGet) {
  const std::string reference = read_reference(LUA_API_REFERENCE);
  start();
  const struct {
    const char* code;      // Lua whose result, or error, is the text
    const char* text;      // what it gives
    const char* written;   // how the reference writes it
  } examples[] = {
      {"return tostring(0.1)", "0.1", "`tostring(0.1)` is \"0.1\""},
      {"return tostring(123456789)", "1.23457e+08", "`tostring(123456789)` is \"1.23457e+08\""},
      {"return tostring(Vector3(1, 2, 3))", "Vector3(1, 2, 3)", "`Vector3(1, 2, 3)`"},
      {"return tostring(Quaternion.identity())", "Quaternion(0, 0, 0, 1)", "`Quaternion(0, 0, 0, 1)`"},
      {"return tostring(Unit.mover(World.spawn_unit(w, 'scene/floor')))", "[NULL]", "`tostring(x) ~= \"[NULL]\"`"},
      {"World.spawn_unit(w, 'scene/crate', 5)", "bad argument #3 to 'World.spawn_unit' (Vector3 expected, got number)",
       "`bad argument #3 to 'World.spawn_unit' (Vector3 expected, got number)`"},
      {"return Matrix4x4.element(Matrix4x4(1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 8, 9), 4, 2)", "8",
       "row 1 to 4 (x, y, z, t), column 1 to 4"},
  };
  for (const auto& e : examples) {
    EXPECT_NE(reference.find(e.written), std::string::npos) << "the reference does not write " << e.written;
    const LuaStack s = env->execute_string(e.code);
    const char* given = lua_tostring(L, s.index(1));
    std::string text = given ? given : "(nothing)";
    // An error's text without the chunk's position and the traceback.
    if (s.error) {
      text = text.substr(0, text.find('\n'));
      text = text.substr(text.find(": ") == std::string::npos ? 0 : text.find(": ") + 2);
    }
    EXPECT_EQ(text, e.text) << e.code;
    lua_settop(L, 0);
  }
}

// The reference's first game (its "lua" code block) over the sample: it starts, its crate lands
// and the touch handler runs with the contact's table, frame after frame as the engine calls it.
TEST_F(LuaApiReferenceTest, TheFirstGameRuns) {
  const std::string reference = read_reference(LUA_API_REFERENCE);
  const size_t block = reference.find("\n```lua\n");
  ASSERT_NE(block, std::string::npos) << "no lua example in the reference";
  const size_t from = block + 8;
  const std::string game = reference.substr(from, reference.find("\n```", from) - from);
  Application& app = start();
  ASSERT_EQ(run(game), "ok");
  ASSERT_EQ(run("init()"), "ok");
  // Two seconds: the crate falls 3 m onto the floor. Drawn now and then only: drawing is slow
  // on the software rasteriser.
  for (u32 frame = 0; frame < 120; ++frame) {
    env->clear_temporaries();
    ASSERT_EQ(run("update(1 / 60)"), "ok") << "frame " << frame;
    if (frame % 30 != 0)
      continue;
    env->clear_temporaries();
    ASSERT_EQ(run("render()"), "ok") << "frame " << frame;
    ASSERT_TRUE(app.update());
  }
  EXPECT_GE(values("touches")[0], 1.0);
  ASSERT_EQ(run("shutdown()"), "ok");
}

}  // namespace
}  // namespace tundra::test
