#pragma once

#include "application/rendering/resource_generator/resource_generator.h"
#include "engine/renderer/constant_buffer.h"
#include "engine/renderer/culling_list.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/shader.h"

namespace tundra {

class RenderLight;
class RenderTarget;
class UnitResource;

namespace resource_generator {

// Light types, by the code a light carries. Directional lights (2) have none here.
enum LightTypeCode : u32 { OMNI_LIGHT = 0, SPOT_LIGHT = 1, LIGHT_TYPE_COUNT = 2 };

// The variables a light shader reads from its "Light" constant buffer.
enum LightVariable : u32 {
  LIGHT_POSITION = 0,
  LIGHT_COLOR,
  LIGHT_FALLOFF_END,
  LIGHT_PROXY_SCALE,
  LIGHT_SPOT_ANGLE_END,
  WORLD_TO_SHADOW_MAP,
  LIGHT_VECTOR_TO_SHADOW_MAP,
  LIGHT_VARIABLE_COUNT,
};

// Where a variable of the bound shader is: bytes into its data block, and how many bytes it may
// take there. Size 0: the shader lacks it, and it is skipped.
struct LightVariableSlot {
  u32 offset = 0;
  u32 size = 0;
};

// One light shader: plain (0) or with shadow mapping (1).
struct LightShaderVariant {
  explicit LightShaderVariant(Allocator& a) : instance(a) {}

  ShaderInstance instance;
  // Looked up again on every run, so a reloaded library is picked up.
  LightVariableSlot variables[LIGHT_VARIABLE_COUNT];
  ShaderInstanceEntry entry;  // this run's, for the run's render context
};

struct LightType {
  explicit LightType(Allocator& a) : batch(a), variants{LightShaderVariant(a), LightShaderVariant(a)} {}

  bool loaded = false;    // its proxy mesh was found
  IdString32 proxy_mesh;  // the mesh of the proxy unit it draws
  Batch batch;            // the proxy mesh, drawn once per light
  LightShaderVariant variants[2];
};

// Accumulates the light of every visible omni and spot light into the output target: one draw of
// the light type's proxy mesh per light, scaled to the light's range, with a shadow map rendered
// just before for a light that casts shadows (one for a spot light, six cube faces for an omni
// light). Commands sort by pass number in bits 36-45 of the key: the output scope at 0, then per
// light its shadow passes and its draw.
class DeferredShading : public ModifierBase {
public:
  static constexpr u32 N_LIGHT_BITS = 10;
  static constexpr u32 LIGHT_SHIFT = 36;
  // A run draws at most this many lights, and numbers its passes up to MAX_PASS_NUMBER.
  static constexpr u32 MAX_LIGHTS = (1u << (N_LIGHT_BITS - 1)) - 1;
  static constexpr u32 MAX_PASS_NUMBER = (1u << N_LIGHT_BITS) - 1;
  static constexpr u32 CUBE_FACES = 6;
  static constexpr f32 SHADOW_NEAR = 0.1f;
  // A light type's shadowed variant is the template of its shader's name followed by this.
  static constexpr const char* SHADOW_MAPPING_SUFFIX = ":SHADOW_MAPPING";

  explicit DeferredShading(Allocator& a);
  ~DeferredShading() override;

  // "output", "proxy_geometry" (a "unit" resource, which must be online) and "light_types": one
  // "omni" and one "spot" entry, each naming a "proxy_mesh" of the unit and a "shader" template
  // (the shadowed variant is the template of that name followed by ":SHADOW_MAPPING"). The
  // output and the targets shadows use ("shadow_map", "shadow_map_cube",
  // "depth_stencil_buffer") are checked against the global resources.
  void load(const ConstConfigValue& config, const Services& services);
  // Whether "light_types" is an array of entries of known types, each given once; then (of such an
  // array) whether both "omni" and "spot" are given. The first fault is reported, naming the
  // generator. The load and the compile's check both ask them.
  static bool check_light_types(const ConstConfigValue& types, const char* generator);
  static bool check_light_types_complete(const ConstConfigValue& types, const char* generator);
  void run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context);
  bool reads(const void* resource) const override { return resource && resource == proxies; }
  // A new version of the proxy unit must have every proxy mesh the light types draw.
  bool takes(const void* old, const void* fresh, char* reason, u32 size) const override;

  // The matrix that takes world positions to a spot light's shadow-map texture: the light
  // camera's view and projection, then clip x and y to [0, 1] with v growing downwards.
  static Matrix4x4 world_to_shadow_map(const RenderCamera& camera);
  // The world matrix of an omni light's camera for a cube face: rows x, forward and up from the
  // face table, then the light's position.
  static Matrix4x4 cube_face_world(u32 face, const Vector3& position);

  Allocator* allocator;
  IdString32 output;
  const char* output_text = "";
  IdString64 proxy_geometry;
  const UnitResource* proxies = nullptr;
  LightType light_types[LIGHT_TYPE_COUNT];
  ConstantBuffer shadow_constants;  // "rt_index", the face the shadow casters draw into
  bool warned_light_count = false;  // the last run had more lights than it draws, and said so

private:
  struct DrawnLight {
    const RenderLight* light;
    LightType* type;
  };

  // Renders one light's shadow map under the keys from `pass` on, into a render context of its
  // own; returns false when the targets are missing (the light then draws unshadowed).
  bool render_shadow_map(u32 pass, u64 key, const RenderLight& light, ResourceGeneratorContext& context,
                         Matrix4x4& world_to_shadow);
  void render_shadow_casters(RenderContext& shadow_context, u64 key, const RenderCamera& camera,
                             ResourceGeneratorContext& context);
  void write_light(const DrawnLight& drawn, LightShaderVariant& variant, ResourceGeneratorContext& context);

  Vector<DrawnLight> _lights;        // this run's, in list order
  Vector<CullEntry> _casters;        // the shadow casters, culled for one light camera
  Vector<const CullEntry*> _kept;    // those inside its frustum, sorted
};

}  // namespace resource_generator
}  // namespace tundra
