/*
 * Setters on the world-side camera and light store one value and post the whole value block as a
 * state message. The render-side twins copy that block in update, turn their scene graph handle
 * into a pointer in resolve, and take their node's matrix from that graph. A camera with a node
 * follows it only once resolve has run, and changed values reach the matrices and frustum planes
 * only at the next update_projection.
 */
#include "engine/renderer/camera.h"

#include <cmath>
#include <cstring>

#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/variable_binders.h"
#include "foundation/error/error.h"

namespace tundra {

namespace {

using binder_math::identity;
using binder_math::multiply;

f32 at(const Matrix4x4& m, u32 r, u32 c) { return m.v[4 * r + c]; }

// The plane of a clip-space inequality sum_r p_r M[r][c] (combined over columns) >= 0, written as
// {n, d} with n . p >= d and n of unit length.
Plane plane(const Matrix4x4& m, i32 c0, f32 s0, i32 c1, f32 s1) {
  // Points are row vectors, so clip coordinate c is the point's dot product with column c; c1 of
  // -1 leaves a single column.
  auto column = [&](u32 r) {
    f32 v = s0 * at(m, r, u32(c0));
    if (c1 >= 0)
      v += s1 * at(m, r, u32(c1));
    return v;
  };
  // The constant term changes sides and so flips its sign: n . p + k >= 0 becomes n . p >= -k.
  Plane p = {column(0), column(1), column(2), -column(3)};
  const f32 length = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  if (length > 0.f) {
    p.x /= length;
    p.y /= length;
    p.z /= length;
    p.d /= length;
  }
  return p;
}

const Matrix4x4& node_world(const RenderSceneGraph* graph, i32 node, const Matrix4x4& own) {
  if (node == -1 || !graph)
    return own;
  // The cast turns any other negative node into a huge number, so -2 fails this test too.
  if (u32(node) >= graph->node_count()) {
    XERROR("Node %d is outside its scene graph of %u nodes", node, graph->node_count());
    return own;
  }
  return graph->world(u32(node));
}

// Messages 0 to cameras and lights carry the whole value block after the state head.
template <class Values> void copy_values(Values& values, u32 message_type, const void* message) {
  if (message_type == camera_message::VALUES)
    memcpy(&values, static_cast<const u8*>(message) + sizeof(StateMessageHead), sizeof values);
}

const RenderSceneGraph* resolve_graph(RenderObjectLookup& lookup, i32 node, u32 handle) {
  // Without a node the handle is not looked at, so a camera built from four floats passes with its
  // uninitialized one.
  if (node == -1)
    return nullptr;
  XASSERT_MSG(handle != RenderStateObject::NOT_INITIALIZED, "Handle not initialized");
  return static_cast<const RenderSceneGraph*>(lookup.lookup(handle));
}

}  // namespace

void Camera::set_near_range(f32 v) {
  values.near_range = v;
  send();
}
void Camera::set_far_range(f32 v) {
  values.far_range = v;
  send();
}
void Camera::set_vertical_fov(f32 v) {
  values.vertical_fov = v;
  send();
}
void Camera::send() const { state.post(render_object_type::CAMERA, camera_message::VALUES, &values, sizeof values); }

void Light::set_falloff_start(f32 v) {
  values.falloff_start = v;
  send();
}
void Light::set_falloff_end(f32 v) {
  values.falloff_end = v;
  send();
}
void Light::set_color(const Vector3& v) {
  values.color = v;
  send();
}
void Light::send() const { state.post(render_object_type::LIGHT, camera_message::VALUES, &values, sizeof values); }

RenderCamera::RenderCamera(const Camera& camera)
    : RenderObject(render_object_type::CAMERA),
      node(camera.node),
      scene_graph_handle(camera.scene_graph),
      values(camera.values),
      view(identity()),
      projection(identity()),
      world(identity()),
      planes{} {}

RenderCamera::RenderCamera(f32 near_range, f32 far_range, f32 vertical_fov, f32 fourth)
    : RenderObject(render_object_type::CAMERA),
      node(-1),
      scene_graph_handle(RenderStateObject::NOT_INITIALIZED),
      values{near_range, far_range, vertical_fov, fourth},
      view(identity()),
      projection(identity()),
      world(identity()),
      planes{} {}

void RenderCamera::update(u32 message_type, const void* message) { copy_values(values, message_type, message); }

void RenderCamera::resolve(RenderObjectLookup& lookup) {
  scene_graph = resolve_graph(lookup, node, scene_graph_handle);
}

void RenderCamera::update_projection(f32 w, f32 h, f32 a) {
  width = w;
  height = h;
  aspect = a == -1.f ? w / h : a;
  // Without a node or a resolved graph this assigns the matrix to itself, which keeps one that was
  // set directly.
  world = node_world(scene_graph, node, world);

  // The world matrix is a rigid transform: its inverse is the transposed rotation and the
  // translation rotated back and negated.
  const f32* m = world.v;
  const f32 t[3] = {m[12], m[13], m[14]};
  view = {};
  for (u32 r = 0; r < 3; ++r)
    for (u32 c = 0; c < 3; ++c)
      view.v[4 * r + c] = m[4 * c + r];
  // Dots the position with each axis row: an unrotated camera at (0, 5, 0) gets the row (0, -5,
  // 0), which moves its own position to the origin.
  for (u32 c = 0; c < 3; ++c)
    view.v[12 + c] = -(t[0] * m[4 * c] + t[1] * m[4 * c + 1] + t[2] * m[4 * c + 2]);
  view.v[15] = 1.f;

  // View space has x right, y forward and z up; depth runs from 0 at near to 1 at far.
  const f32 n = values.near_range, f = values.far_range;
  const f32 g = 1.f / std::tan(values.vertical_fov / 2.f);
  projection = {};
  projection.v[0] = g / aspect;
  projection.v[4 * 2 + 1] = g;
  // With near 1 and far 101 this is 1.01 and the offset below -1.01: y = 1 gives depth 0, and y =
  // 101 gives 101, which the division by w = y makes 1.
  projection.v[4 * 1 + 2] = f / (f - n);
  projection.v[4 * 1 + 3] = 1.f;
  projection.v[4 * 3 + 2] = -n * f / (f - n);

  const Matrix4x4 vp = multiply(view, projection);
  // The six tests are 0 <= z <= w, -w <= x <= w and -w <= y <= w; vp includes the view, so the
  // planes are in world space.
  planes[NEAR_PLANE] = plane(vp, 2, 1.f, -1, 0.f);
  planes[FAR_PLANE] = plane(vp, 3, 1.f, 2, -1.f);
  planes[LEFT_PLANE] = plane(vp, 0, 1.f, 3, 1.f);
  planes[RIGHT_PLANE] = plane(vp, 3, 1.f, 0, -1.f);
  planes[BOTTOM_PLANE] = plane(vp, 1, 1.f, 3, 1.f);
  planes[TOP_PLANE] = plane(vp, 3, 1.f, 1, -1.f);
}

f32 RenderCamera::sort_depth(const Vector3& p) const {
  const Plane& n = planes[NEAR_PLANE];
  const f32 depth = (n.x * p.x + n.y * p.y + n.z * p.z - n.d) / values.far_range;
  // Negated because NaN fails every ordered comparison: a test for depth <= 0 would let it
  // through.
  if (!(depth > 0.f))
    return 0.f;
  return depth > 1.f ? 1.f : depth;
}

RenderLight::RenderLight(const Light& light)
    : RenderObject(render_object_type::LIGHT),
      node(light.node),
      scene_graph_handle(light.scene_graph),
      values(light.values),
      world(identity()) {}

void RenderLight::update(u32 message_type, const void* message) { copy_values(values, message_type, message); }

void RenderLight::resolve(RenderObjectLookup& lookup) {
  scene_graph = resolve_graph(lookup, node, scene_graph_handle);
}

// Looked up on each call, whereas the camera keeps a copy from its last update_projection.
const Matrix4x4& RenderLight::world_matrix() const { return node_world(scene_graph, node, world); }

}  // namespace tundra
