#include "application/world/unit_keys.h"

#include "application/world/camera_keys.h"

namespace tundra::unit_keys {

namespace {

using key_table::Key;
using key_table::Kind;
using key_table::UNBOUNDED;

constexpr f64 HALF_TURN = 3.14159265358979;

constexpr Key RENDERABLE_KEYS[] = {
    {"viewport_visible", Kind::BOOL, 0, 0, nullptr, 0, nullptr, "required", "drawn in viewports"},
    {"shadow_caster", Kind::BOOL, 0, 0, nullptr, 0, nullptr, "required", "casts shadows"},
};
constexpr key_table::Table RENDERABLE = key_table::table("renderable", RENDERABLE_KEYS);

constexpr Key LIGHT_KEYS[] = {
    {"node", Kind::STRING, 0, 0, nullptr, 0, nullptr, "required", "a node of the scene"},
    {"type", Kind::STRING, 0, 0, "omni spot directional", 0, nullptr, "required", ""},
    {"color", Kind::NUMBERS, 0, UNBOUNDED, nullptr, 3, nullptr, "required", "red, green, blue"},
    {"falloff_start", Kind::NUMBER, 0, UNBOUNDED, nullptr, 0, nullptr, "0", "metres"},
    {"falloff_end", Kind::NUMBER, 0, UNBOUNDED, nullptr, 0, nullptr, "8", "metres"},
    {"falloff_exponent", Kind::NUMBER, 0, UNBOUNDED, nullptr, 0, nullptr, "1", ""},
    {"spot_angle_start", Kind::NUMBER, 0, HALF_TURN, nullptr, 0, nullptr, "0", "radians"},
    {"spot_angle_end", Kind::NUMBER, 0, HALF_TURN, nullptr, 0, nullptr, "π/4", "radians"},
    {"cast_shadows", Kind::BOOL, 0, 0, nullptr, 0, nullptr, "false", ""},
};
constexpr key_table::Table LIGHT = key_table::table("light", LIGHT_KEYS);

// The camera's table lies in another unit of the program: the array is filled when the program
// starts, before any compile reads it.
const Key KEYS[] = {
    {"renderables", Kind::NAMED, 0, 0, nullptr, 0, &RENDERABLE, "every renderable", "node name to renderable"},
    {"script_events", Kind::NAMES, 0, 0, nullptr, 0, nullptr, "none", "event name to \"object.function\""},
    {"data", Kind::OBJECT, 0, 0, nullptr, 0, nullptr, "empty", "the unit's script data"},
    {"cameras", Kind::NAMED, 0, 0, nullptr, 0, &camera_keys::table(), "none", "camera name to camera"},
    {"lights", Kind::NAMED, 0, 0, nullptr, 0, &LIGHT, "none", "light name to light"},
    {"visibility_groups", Kind::OBJECT, 0, 0, nullptr, 0, nullptr, "none", "group name to renderable names"},
    {"animation_blender_bones", Kind::STRING, 0, 0, nullptr, 0, nullptr, "no blender", "the \"bones\" resource"},
    {"animation_state_machine", Kind::STRING, 0, 0, nullptr, 0, nullptr, "no state machine",
     "the \"state_machine\" resource"},
};
const key_table::Table TABLE = key_table::table("unit", KEYS);

}  // namespace

const key_table::Table& table() { return TABLE; }

}  // namespace tundra::unit_keys
