#include "application/settings_keys.h"

#include <cstring>

#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"

namespace tundra::settings_keys {

namespace {

using key_table::Key;
using key_table::Kind;

constexpr Key WIN32_KEYS[] = {
    {"query_performance_counter_affinity_mask", Kind::INTEGER, 0, 2147483647, nullptr, 0, nullptr, "1",
     "the processors (a bit mask) on which the frame timer reads the clock; 0 reads it on any"},
};
constexpr key_table::Table WIN32 = key_table::table("settings \"win32\"", WIN32_KEYS);

constexpr Key SOUND_KEYS[] = {
    {"disabled", Kind::BOOL, 0, 0, nullptr, 0, nullptr, "false", "true keeps every world silent"},
};
constexpr key_table::Table SOUND = key_table::table("settings \"sound\"", SOUND_KEYS);

constexpr Key INPUT_KEYS[] = {
    {"win32_keyboard", Kind::STRING, 0, 0, "windows directx keystate", 0, nullptr, "\"windows\"",
     "the kind of keyboard device"},
    {"win32_mouse", Kind::STRING, 0, 0, "windows directx", 0, nullptr, "\"windows\"", "the kind of mouse device"},
};
constexpr key_table::Table INPUT = key_table::table("settings \"input\"", INPUT_KEYS);

// The render configuration's settings and caps are its own to check: any members.
constexpr key_table::Table OPEN = {"render override", nullptr, 0, true};

constexpr Key KEYS[] = {
    {"boot_package", Kind::STRING, 0, 0, nullptr, 0, nullptr, "required", "the package loaded before the boot script runs"},
    {"render_config", Kind::STRING, 0, 0, nullptr, 0, nullptr, "required", "the \"config\" resource of the renderer"},
    {"boot_script", Kind::STRING, 0, 0, nullptr, 0, nullptr, "required", "the \"lua\" resource run as the boot script"},
    {"console_port", Kind::INTEGER, 0, 65535, nullptr, 0, nullptr, "14030",
     "TCP port of the console, from 0 to 65535 (0: any free port)"},
    {"console_listen_on_all_addresses", Kind::BOOL, 0, 0, nullptr, 0, nullptr, "false",
     "listen on every address instead of 127.0.0.1"},
    {"screen_resolution", Kind::INTEGERS, 1, MAX_SCREEN_SIZE, nullptr, 2, nullptr, "[800 600]",
     "the window's width and height, each from 1 to 16384"},
    {"window_name", Kind::STRING, 0, 0, nullptr, 0, nullptr, "\"Application\"", "the window's title"},
    {"fullscreen", Kind::BOOL, 0, 0, nullptr, 0, nullptr, "false", "true or false"},
    {"adapter_index", Kind::INTEGER, 0, 255, nullptr, 0, nullptr, "0", "from 0 to 255"},
    {"fullscreen_output", Kind::INTEGER, 0, 255, nullptr, 0, nullptr, "0", "from 0 to 255"},
    {"d3d_debug", Kind::BOOL, 0, 0, nullptr, 0, nullptr, "false",
     "true: the renderer's GL context is a debug context, whose errors are logged on \"gpu\""},
    {"win32", Kind::OBJECT, 0, 0, nullptr, 0, &WIN32, "", "`{query_performance_counter_affinity_mask = 1}`"},
    {"aspect_ratio", Kind::NUMBER, 0.01, 100, nullptr, 0, nullptr, "the window's",
     "aspect ratio of viewports made by `Application.create_viewport`, from 0.01 to 100"},
    {"sound", Kind::OBJECT, 0, 0, nullptr, 0, &SOUND, "", "`{disabled = true}` keeps every world silent"},
    {"lua_memory_limit_mb", Kind::INTEGER, 16, 1048576, nullptr, 0, nullptr, "1024",
     "the main script environment's Lua memory in MB, from 16 to 1048576"},
    {"render_settings", Kind::OBJECT, 0, 0, nullptr, 0, &OPEN, "",
     "an object whose members override the render configuration's settings"},
    {"win_caps", Kind::OBJECT, 0, 0, nullptr, 0, &OPEN, "", "an object whose members override the render configuration's caps"},
    {"input", Kind::OBJECT, 0, 0, nullptr, 0, &INPUT, "", "`{win32_keyboard = \"windows\"}` and the like"},
};
constexpr key_table::Table SETTINGS = key_table::table("settings", KEYS);

}  // namespace

const key_table::Table& table() { return SETTINGS; }

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* bytes = params.read(&size);
  {
    TempAllocator ta;
    DynamicConfigValue settings(ta);
    const SourceName named(params.source_path(), settings);
    parse_simplified_json(bytes, bytes + size, settings);
    key_table::check(settings, SETTINGS, params.source_path().c_str(), "Compiler");
  }
  out.data = params.allocator().allocate(size > 0 ? size : 1, 4);
  memcpy(out.data, bytes, size);
  out.size = size;
}

}  // namespace tundra::settings_keys
