/*
 * Describes the settings keys as constant tables and checks a settings source against them when it
 * is compiled. The nested tables come first, because the main table's object keys point to them.
 * table hands out the same main table that compile uses, so both checks follow one set of rules.
 * Compiling parses the source only for the check; its output is the source bytes, not the parsed
 * value.
 */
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

// The value is a bit mask: 1 selects the first processor, 5 (binary 101) the first and the third.
// The maximum is the largest signed 32-bit integer.
constexpr Key WIN32_KEYS[] = {
    {.key = "query_performance_counter_affinity_mask", .kind = Kind::INTEGER, .max = 2147483647, .default_words = "1",
     .meaning = "the processors (a bit mask) on which the frame timer reads the clock; 0 reads it on any"},
};
constexpr key_table::Table WIN32 = key_table::table("settings \"win32\"", WIN32_KEYS);

constexpr Key SOUND_KEYS[] = {
    {.key = "disabled", .kind = Kind::BOOL, .default_words = "false", .meaning = "true keeps every world silent"},
};
constexpr key_table::Table SOUND = key_table::table("settings \"sound\"", SOUND_KEYS);

// The accepted words stand in one string, separated by spaces, and differ by device: "keystate" is
// listed for the keyboard but not for the mouse. The quotes in default_words are part of the text.
constexpr Key INPUT_KEYS[] = {
    {.key = "win32_keyboard", .kind = Kind::STRING, .names = "windows directx keystate", .default_words = "\"windows\"",
     .meaning = "the kind of keyboard device"},
    {.key = "win32_mouse", .kind = Kind::STRING, .names = "windows directx", .default_words = "\"windows\"",
     .meaning = "the kind of mouse device"},
};
constexpr key_table::Table INPUT = key_table::table("settings \"input\"", INPUT_KEYS);

// The render configuration's settings and caps are its own to check: any members.
constexpr key_table::Table OPEN = {.format = "render override", .open = true};

// default_words is text for a reader, as "required" and "the window's" show, not a typed value.
// Kind::OBJECT entries name the table for their own members. For INTEGERS the range applies to the
// elements and count is how many there are: [1920 1080] fits, [0 600] falls below the minimum of
// 1.
constexpr Key KEYS[] = {
    {.key = "boot_package", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the package loaded before the boot script runs"},
    {.key = "render_config", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the \"config\" resource of the renderer"},
    {.key = "boot_script", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the \"lua\" resource run as the boot script"},
    {.key = "console_port", .kind = Kind::INTEGER, .max = 65535, .default_words = "14030",
     .meaning = "TCP port of the console (0: any free port)"},
    {.key = "console_listen_on_all_addresses", .kind = Kind::BOOL, .default_words = "false",
     .meaning = "listen on every address instead of 127.0.0.1"},
    {.key = "screen_resolution", .kind = Kind::INTEGERS, .min = 1, .max = MAX_SCREEN_SIZE, .count = 2,
     .default_words = "[800 600]", .meaning = "the window's width and height"},
    {.key = "window_name", .kind = Kind::STRING, .default_words = "\"Application\"", .meaning = "the window's title"},
    {.key = "fullscreen", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "adapter_index", .kind = Kind::INTEGER, .max = 255, .default_words = "0"},
    {.key = "fullscreen_output", .kind = Kind::INTEGER, .max = 255, .default_words = "0"},
    {.key = "d3d_debug", .kind = Kind::BOOL, .default_words = "false",
     .meaning = "true: the renderer's GL context is a debug context, whose errors are logged on \"gpu\""},
    {.key = "win32", .kind = Kind::OBJECT, .members = &WIN32,
     .meaning = "the processors the frame timer reads the clock on (below)"},
    {.key = "aspect_ratio", .kind = Kind::NUMBER, .min = 0.01, .max = 100, .default_words = "the window's",
     .meaning = "aspect ratio of viewports made by `Application.create_viewport`"},
    {.key = "sound", .kind = Kind::OBJECT, .members = &SOUND,
     .meaning = "`{disabled = true}` keeps every world silent (below)"},
    {.key = "lua_memory_limit_mb", .kind = Kind::INTEGER, .min = 16, .max = 1048576, .default_words = "1024",
     .meaning = "the main script environment's Lua memory in MB (script jobs' environments have 1024 MB each)"},
    {.key = "render_settings", .kind = Kind::OBJECT, .members = &OPEN,
     .meaning = "an object whose members override the render configuration's settings"},
    {.key = "win_caps", .kind = Kind::OBJECT, .members = &OPEN,
     .meaning = "an object whose members override the render configuration's caps; the cap "
                "\"use_deferred_contexts\", here and in the render configuration, is true or false"},
    {.key = "input", .kind = Kind::OBJECT, .members = &INPUT,
     .meaning = "the kinds of keyboard and mouse device (below)"},
};
// Comes after KEYS and the nested tables, whose declarations it needs.
constexpr key_table::Table SETTINGS = key_table::table("settings", KEYS);

}  // namespace

// The table is a namespace constant, so the reference stays valid for the whole program.
const key_table::Table& table() { return SETTINGS; }

// The result of the check is not used here, so the bytes are copied whatever it reports.
void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* bytes = params.read(&size);
  {
    // The parsed value is needed for the check alone, so it and its temporary memory end with this
    // block, before the output is allocated.
    TempAllocator ta;
    DynamicConfigValue settings(ta);
    const SourceName named(params.source_path(), settings);
    // The end is passed explicitly, so the text is bounded by its size and not by a terminator.
    parse_simplified_json(bytes, bytes + size, settings);
    key_table::check(settings, SETTINGS, params.source_path().c_str(), "Compiler");
  }
  // An empty source still gets a block of one byte, while the size below stays 0.
  out.data = params.allocator().allocate(size > 0 ? size : 1, 4);
  memcpy(out.data, bytes, size);
  out.size = size;
}

}  // namespace tundra::settings_keys
