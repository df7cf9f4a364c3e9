/*
 * Describes which keys a unit source may hold, each with its kind, range and wording for messages.
 * A NAMED key points through members at the table of the objects below it: renderables and lights
 * at the two tables defined here, cameras at the camera's own table. The loader of compiled units
 * takes its limits for lights from here too, so a changed bound affects both sources and stored
 * resources.
 */
#include "application/world/unit_keys.h"

#include "application/world/camera_keys.h"

namespace tundra::unit_keys {

namespace {

using key_table::Key;
using key_table::Kind;
using key_table::UNBOUNDED;

// Upper bound of both spot angles, in radians.
constexpr f64 HALF_TURN = 3.14159265358979;

constexpr Key RENDERABLE_KEYS[] = {
    {.key = "viewport_visible", .kind = Kind::BOOL, .default_words = "required", .meaning = "drawn in viewports"},
    {.key = "shadow_caster", .kind = Kind::BOOL, .default_words = "required", .meaning = "casts shadows"},
};
constexpr key_table::Table RENDERABLE = key_table::table("renderable", RENDERABLE_KEYS);

// The loader looks these entries up by their key text, and a key it does not find sets no limit,
// so a rename here has to be repeated in visit_unit. Each range bounds one value by itself; "at
// most the falloff end" is wording for messages, not a limit held in the table.
constexpr Key LIGHT_KEYS[] = {
    {.key = "node", .kind = Kind::STRING, .default_words = "required", .meaning = "a node of the scene"},
    {.key = "type", .kind = Kind::STRING, .names = "omni spot directional", .default_words = "required"},
    {.key = "color", .kind = Kind::NUMBERS, .max = UNBOUNDED, .count = 3, .default_words = "required",
     .meaning = "red, green, blue"},
    {.key = "falloff_start", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0",
     .meaning = "metres; at most the falloff end"},
    {.key = "falloff_end", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "8", .meaning = "metres"},
    {.key = "falloff_exponent", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "1"},
    {.key = "spot_angle_start", .kind = Kind::NUMBER, .max = HALF_TURN, .default_words = "0",
     .meaning = "radians; at most the spot angle end"},
    {.key = "spot_angle_end", .kind = Kind::NUMBER, .max = HALF_TURN, .default_words = "π/4", .meaning = "radians"},
    {.key = "cast_shadows", .kind = Kind::BOOL, .default_words = "false"},
};
constexpr key_table::Table LIGHT = key_table::table("light", LIGHT_KEYS);

// The camera's table lies in another unit of the program: the array is filled when the program
// starts, before any compile reads it.
const Key KEYS[] = {
    {.key = "renderables", .kind = Kind::NAMED, .members = &RENDERABLE, .default_words = "every renderable",
     .meaning = "node name to renderable"},
    {.key = "script_events", .kind = Kind::NAMES, .default_words = "none",
     .meaning = "event name to \"object.function\""},
    {.key = "data", .kind = Kind::OBJECT, .default_words = "empty", .meaning = "the unit's script data"},
    {.key = "cameras", .kind = Kind::NAMED, .members = &camera_keys::table(), .default_words = "none",
     .meaning = "camera name to camera"},
    {.key = "lights", .kind = Kind::NAMED, .members = &LIGHT, .default_words = "none", .meaning = "light name to light"},
    {.key = "visibility_groups", .kind = Kind::OBJECT, .default_words = "none",
     .meaning = "group name to renderable names"},
    {.key = "animation_blender_bones", .kind = Kind::STRING, .default_words = "no blender",
     .meaning = "the \"bones\" resource"},
    {.key = "animation_state_machine", .kind = Kind::STRING, .default_words = "no state machine",
     .meaning = "the \"state_machine\" resource"},
};
// Has to stay below KEYS: objects of one source file that are initialised at start-up are
// initialised in the order of their definitions, and this one is built from that array.
const key_table::Table TABLE = key_table::table("unit", KEYS);

}  // namespace

const key_table::Table& table() { return TABLE; }

}  // namespace tundra::unit_keys
