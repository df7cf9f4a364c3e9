#include "application/world/camera_keys.h"

#include "foundation/error/error.h"

namespace tundra::camera_keys {

namespace {

using key_table::Key;
using key_table::Kind;

constexpr Key KEYS[] = {
    {"node", Kind::STRING, 0, 0, nullptr, 0, nullptr, "required", "a node of the scene"},
    {"near_range", Kind::NUMBER, 1e-6, 1e9, nullptr, 0, nullptr, "0.1", "from 1e-06 to 1e+09"},
    {"far_range", Kind::NUMBER, 1e-6, 1e12, nullptr, 0, nullptr, "1000", "from 1e-06 to 1e+12"},
    {"vertical_fov", Kind::NUMBER, 0.001, 3.14, nullptr, 0, nullptr, "π/4", "radians, from 0.001 to 3.14"},
    {"projection_type", Kind::STRING, 0, 0, nullptr, 0, nullptr, "\"perspective\"", ""},
};
constexpr key_table::Table TABLE = key_table::table("camera", KEYS);

}  // namespace

const key_table::Table& table() { return TABLE; }

const key_table::Key& key(const char* name) {
  const Key* k = key_table::find(TABLE, name);
  XASSERT(k != nullptr);
  return *k;
}

}  // namespace tundra::camera_keys
