#pragma once

#include "engine/physics/physics_properties.h"
#include "foundation/math/math_types.h"

namespace tundra {

struct Actor;
struct JointDesc;
struct MoverDesc;

// What the physics world needs of the values it makes bodies, shapes, joints and movers of. The
// one list of these rules: the compilers refuse a source that breaks one (naming the file, the
// entry, the key and the range), the loaders refuse compiled data that breaks one as damaged, the
// checks before a spawn, a reload or a script call refuse what still could, and the physics world
// holds a description that breaks one for a fault of the program.
namespace physics_rules {

// A rule: the kind of entry it is about, the key of the source it reads and the range the value
// must lie in, in the words reports and the data formats document give.
struct Rule {
  const char* entry;
  const char* key;
  const char* range;
};

// Every rule, in the order of the entries they are about.
const Rule* rules(u32& count);

// The first rule the values break, or null when they keep every rule.
const Rule* actor_template(const ActorProperties& actor);
const Rule* material(const MaterialProperties& material);
// A compiled shape of a type of ShapeType: its geometry and its pose in its actor's.
const Rule* shape(u32 type, const f32 (&geometry)[3], const Matrix4x4& local_pose);
// An actor's own pose and the count of its shapes.
const Rule* actor(const Matrix4x4& pose, u32 shape_count);
// A joint's numbers (its ends are the next check's).
const Rule* joint(const JointDesc& joint);
// A joint's ends: whether each is an actor (not the world), whether both are the same one, and
// whether each is dynamic.
const Rule* joint_ends(bool has_1, bool has_2, bool same, bool dynamic_1, bool dynamic_2);
// A joint of the description between two actors of a world (a null one is the world): its
// numbers, then its ends.
const Rule* joint_between(const JointDesc& joint, const Actor* a, const Actor* b);
const Rule* mover(const MoverDesc& mover);

// Whether a mover (of sizes within the rules) fits at the foot position: its capsule's bounds stay
// within the range the controller holds.
bool mover_fits_at(const Vector3& foot);
constexpr f32 MAX_MOVER_PLACE = 1.5e38f;
constexpr const char* MOVER_PLACE_RANGE = "with each coordinate from -1.5e+38 to 1.5e+38";

// Whether a joint can take the vector for an axis: finite, of a length it can bring to 1.
bool normalisable(const Vector3& axis);

// The largest size of a mover, and the least and largest length of a joint's axis.
constexpr f32 MAX_MOVER_SIZE = 1e6f;
constexpr f64 MIN_AXIS_LENGTH = 1e-5;
constexpr f64 MAX_AXIS_LENGTH = 1e18;
// The range of an axis, as the reports give it.
constexpr const char* AXIS_RANGE = "three finite numbers, of a length from 1e-05 to 1e+18";

}  // namespace physics_rules
}  // namespace tundra
