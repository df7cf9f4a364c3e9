#pragma once

#include "application/rendering/resource_generator/resource_generator.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/shader.h"

namespace tundra {

class RenderLight;

namespace resource_generator {

// Shades every visible light in one compute dispatch over 16 x 16 pixel tiles of its output: the
// light list goes into the arrays of the shader's constant buffer "Lights" (count, world
// positions, colours and a bounding circle on screen per light), and the shader culls the lights
// per tile. Writes no state scope: the output only sizes the grid, and the shader writes through
// the resources it binds by name.
class CSTiledDeferredShading : public ModifierBase {
public:
  static constexpr u32 TILE_SIZE = 16;
  // Every light's screen circle bounds a sphere of this radius, whatever its falloff.
  static constexpr f32 SCREEN_SPHERE_RADIUS = 8.f;
  // The circle of a sphere that reaches the camera plane: from the centre it passes every corner
  // of the screen's [-1, 1] square.
  static constexpr f32 WHOLE_SCREEN_RADIUS = 2.f;
  // Where the arrays' elements start, one from the next, as the shader's constant buffers lay
  // arrays out.
  static constexpr u32 ARRAY_STEP = 16;

  explicit CSTiledDeferredShading(Allocator& a);
  ~CSTiledDeferredShading() override;

  // "shader" (a compute template) and "output" (a render target of the global resources, checked
  // now).
  void load(const ConstConfigValue& config, const Services& services);
  // The render world's visible lights of this render, in list order.
  void run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context);
  // The same with the lights given. More lights than the shader's shortest light array holds are
  // cut to the first that fit, with one warning in the modifier's life.
  void run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context, const RenderLight* const* lights,
           u32 n);

  // A light's (x, y, radius) on screen for the camera's view and projection: the circle of a
  // sphere of SCREEN_SPHERE_RADIUS around it, or one covering the whole screen when that sphere
  // reaches the camera plane (its projection would be unbounded there).
  static void screen_sphere(const Vector3& position, const Matrix4x4& view, const Matrix4x4& projection, f32 out[3]);

  ShaderInstance instance;
  Batch batch;
  IdString32 output;
  // The names of the shader's light buffer and variables, hashed once.
  IdString32 lights_buffer, n_lights, light_positions, light_colors, light_screen_spheres;
  bool warned = false;  // about lights the arrays could not hold
};

}  // namespace resource_generator
}  // namespace tundra
