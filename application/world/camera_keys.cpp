/*
 * Keeps one constant table of the keys a camera source may hold, with their kinds, limits and
 * defaults, and gives it out whole or by name as references to static data.
 */
#include "application/world/camera_keys.h"

#include "foundation/error/error.h"

namespace tundra::camera_keys {

namespace {

using key_table::Key;
using key_table::Kind;

// Limits apply to one key at a time. A near range of 10 with a far range of 5 passes both entries,
// and only ranges_fit(10, 5), which is false, catches it.
constexpr Key KEYS[] = {
    {.key = "node", .kind = Kind::STRING, .default_words = "required", .meaning = "a node of the scene"},
    {.key = "near_range", .kind = Kind::NUMBER, .min = 1e-6, .max = 1e9, .default_words = "0.1",
     .meaning = "the distance of the near plane, below the far range"},
    // Beyond the near range, whose least value is 1e-06.
    {.key = "far_range", .kind = Kind::NUMBER, .min = 1e-6, .max = 1e12, .default_words = "1000",
     .meaning = "the distance of the far plane, beyond the near range", .above_min = true},
    {.key = "vertical_fov", .kind = Kind::NUMBER, .min = 0.001, .max = 3.14, .default_words = "π/4",
     .meaning = "the vertical field of view, in radians"},
    {.key = "projection_type", .kind = Kind::STRING, .default_words = "\"perspective\"", .meaning = "how the camera projects"},
};
constexpr key_table::Table TABLE = key_table::table("camera", KEYS);

}  // namespace

const key_table::Table& table() { return TABLE; }

const key_table::Key& key(const char* name) {
  // The name has to be one of KEYS, since the result is dereferenced.
  const Key* k = key_table::find(TABLE, name);
  XASSERT(k != nullptr);
  return *k;
}

}  // namespace tundra::camera_keys
