#pragma once

#include <lua.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "application/script/lua_environment.h"
#include "application/script/lua_resource.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/thread_registry.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// A Lua environment over the test's allocator and a resource manager whose "lua" resources are
// the test's scripts, compiled from source and put online.
class LuaTest : public TracedTest {
protected:
  LuaTest() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = std::make_unique<ThreadRegistry>("main");
    loader = std::make_unique<ResourceLoader>(*registry, nullptr, allocator);
    resources = std::make_unique<ResourceManager>(*loader, allocator);
    resources->register_type("lua", {nullptr, lua_resource::load, lua_resource::unload, nullptr, nullptr, nullptr});
    env = std::make_unique<LuaEnvironment>(resources.get(), LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
    L = env->state();
  }
  void TearDown() override {
    env.reset();
    for (const std::string& name : scripts)
      resources->unload("lua", IdString64(name.c_str()), allocator);
    resources.reset();
    loader.reset();
    registry.reset();
    TracedTest::TearDown();
  }

  // Compiles the source as the script of that name (source path name + ".lua") and puts it online.
  void script(const std::string& name, const std::string& source, bool keep_debug_information = true) {
    u32 size;
    void* bytes = lua_resource::compile_source(allocator, source.data(), u32(source.size()),
                                               (name + ".lua").c_str(), keep_debug_information, size);
    if (std::find(scripts.begin(), scripts.end(), name) == scripts.end())
      scripts.push_back(name);
    resources->set("lua", IdString64(names.emplace_back(name).c_str()), allocator, bytes);
  }

  // The text of a view's first position.
  std::string text(const LuaStack& s, i32 position = 1) {
    const char* t = lua_tostring(L, s.index(position));
    return t ? t : "(not a string)";
  }
  // Runs source text; "ok" or the error message, the stack emptied.
  std::string run(const std::string& code) {
    LuaStack s = env->execute_string(code.c_str());
    std::string r = s.error ? text(s) : "ok";
    lua_settop(L, 0);
    return r;
  }
  // Runs source text and returns its first result as a string (tostring).
  std::string eval(const std::string& code) {
    LuaStack s = env->execute_string(("return tostring(" + code + ")").c_str());
    std::string r = text(s);
    lua_settop(L, 0);
    return r;
  }

  std::unique_ptr<ThreadRegistry> registry;
  std::unique_ptr<ResourceLoader> loader;
  std::unique_ptr<ResourceManager> resources;
  std::unique_ptr<LuaEnvironment> env;
  lua_State* L = nullptr;
  std::vector<std::string> scripts;
  std::deque<std::string> names;  // texts of the ids set online
};

}  // namespace tundra::test
