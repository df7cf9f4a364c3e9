#pragma once

#include "engine/renderer/state_reflection.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/id_string.h"
#include "foundation/utility/script_handles.h"

namespace tundra {

class RenderSceneGraph;
class SceneGraph;

// A plane {normal, d}: a point p lies inside when normal . p >= d.
struct Plane {
  f32 x, y, z, d;
};

// The frustum planes in the order the camera makes and the culling tests them.
enum FrustumPlane : u32 { NEAR_PLANE = 0, FAR_PLANE, LEFT_PLANE, RIGHT_PLANE, BOTTOM_PLANE, TOP_PLANE, PLANE_COUNT };

// The four values a camera sends to its render twin.
struct CameraValues {
  f32 near_range = 0.f;
  f32 far_range = 0.f;
  f32 vertical_fov = 0.f;  // radians
  f32 fourth = 0.f;        // read by the render world only
};
static_assert(sizeof(CameraValues) == 16);

// A unit's camera on the world side: the values scripts read and set. Each change goes to the
// render twin as a state message.
class Camera {
public:
  // Scripts check a camera reference against this tag; a destroyed camera reads 0.
  static constexpr u32 TAG = 0x967D35E4u;

  Camera() = default;
  // Written through a volatile place: a store to an object that is being destroyed is otherwise
  // free for the compiler to drop, and scripts rely on reading it.
  ~Camera() { *static_cast<volatile u32*>(&tag) = 0; }

  void set_near_range(f32 v);
  void set_far_range(f32 v);
  void set_vertical_fov(f32 v);

  RenderStateObject state;
  u32 tag = TAG;
  i32 node = 0;  // -1: no node, the render camera keeps its own world matrix
  u32 scene_graph = RenderStateObject::NOT_INITIALIZED;  // render handle of the world's scene graph
  SceneGraph* graph = nullptr;  // the unit's graph that holds the node; null outside a unit
  CameraValues values;
  u32 projection_type = 1;  // 1 perspective, 0 otherwise
  IdString32 name;
  ScriptHandle script_handle;  // scripts' name for the camera, released with it

private:
  void send() const;
};

// The 40-byte light block a light sends whole. The last five values come from the unit resource.
struct LightValues {
  Vector3 color = {1.f, 1.f, 1.f};
  f32 falloff_start = 0.f;
  f32 falloff_end = 8.f;
  f32 intensity = 1.f;
  f32 spot_angle_start = 0.f;
  f32 spot_angle_end = 0.f;  // radians
  u32 flags = 0;             // bit 0: casts shadows
  u32 type = 0;              // 0 omni, 1 spot, 2 directional
};
static_assert(sizeof(LightValues) == 40);

// A unit's light on the world side.
class Light {
public:
  void set_falloff_start(f32 v);
  void set_falloff_end(f32 v);
  void set_color(const Vector3& v);

  RenderStateObject state;
  i32 node = 0;
  u32 scene_graph = RenderStateObject::NOT_INITIALIZED;
  SceneGraph* graph = nullptr;  // the unit's graph that holds the node; null outside a unit
  LightValues values;  // intensity is the falloff exponent
  IdString32 name;
  ScriptHandle script_handle;  // scripts' name for the light, released with it

private:
  void send() const;
};

// The camera the render thread projects with: its view, projection and frustum planes.
class RenderCamera : public RenderObject {
public:
  explicit RenderCamera(const Camera& camera);
  // A camera without node or scene graph (shadow-map views): it keeps its own world matrix.
  RenderCamera(f32 near_range, f32 far_range, f32 vertical_fov, f32 fourth);

  // Message 0 carries the four values.
  void update(u32 message_type, const void* message) override;
  // At registration: the scene graph's handle becomes the object. Fatal for -1 when the camera
  // has a node.
  void resolve(RenderObjectLookup& lookup);

  // Takes the node's world matrix (when the camera has a node) and recomputes view, projection
  // and the frustum planes. Aspect -1: width / height.
  void update_projection(f32 width, f32 height, f32 aspect);

  // How deep a point lies between the near plane (0) and the far range (1), clamped to that span,
  // for ordering draws. NaN (a far range of 0) counts as 0, so a degenerate camera cannot put a
  // draw outside the sort key's depth bits.
  f32 sort_depth(const Vector3& position) const;

  i32 node;
  u32 scene_graph_handle;
  const RenderSceneGraph* scene_graph = nullptr;
  CameraValues values;
  Matrix4x4 view;
  Matrix4x4 projection;
  Matrix4x4 world;  // identity until a node gives it; set directly for a camera without node
  Plane planes[PLANE_COUNT];
  f32 aspect = 1.f, width = 0.f, height = 0.f;
};

class RenderLight : public RenderObject {
public:
  explicit RenderLight(const Light& light);

  // Message 0 carries the light block.
  void update(u32 message_type, const void* message) override;
  void resolve(RenderObjectLookup& lookup);
  // The node's world matrix, or the light's own without a node.
  const Matrix4x4& world_matrix() const;

  i32 node;
  u32 scene_graph_handle;
  const RenderSceneGraph* scene_graph = nullptr;
  LightValues values;
  Matrix4x4 world;
};

// The messages' fields after the state head.
namespace camera_message {
constexpr u32 VALUES = 0;
}

}  // namespace tundra
