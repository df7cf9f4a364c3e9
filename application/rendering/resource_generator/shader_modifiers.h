#pragma once

#include "application/rendering/resource_generator/resource_generator.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/shader.h"

namespace tundra {

class RenderMaterial;
class RenderTarget;
class Texture;

namespace resource_generator {

// What the fullscreen pass and the compute kernel share: a shader from a template or from a
// material of the viewport, bound by name from the global resources, and input textures exposed
// to it as input_textureN with their sizes.
class ShaderModifier : public ModifierBase {
public:
  ShaderModifier(u32 kind, Allocator& a);
  ~ShaderModifier() override;

  // "material", else "shader" (a template name); "input". Input names are checked against the
  // global resources.
  void load_shader(const ConstConfigValue& config, const Services& services);

  // The shader entry for the render context, bound and given its inputs; false when the frame
  // must be skipped (a name the resources or the viewport lack, reported).
  bool prepare(RenderContext& render_context, ResourceGeneratorContext& context, bool inverse_sizes,
               ShaderInstanceEntry& entry);

  // The current swap chain's texture of a resource-set name: a render target's instance, or the
  // texture itself. Null, reported, when the set lacks it.
  static Texture* texture(ResourceGeneratorContext& context, IdString32 name);
  static RenderTarget* render_target(ResourceGeneratorContext& context, IdString32 name);
  // Fills the shader's texture and buffer slots by name from the frame's resource set.
  static void bind_resources(const Shader& shader, ShaderData& data, ResourceGeneratorContext& context);

  Allocator* allocator;
  IdString32 material;
  const char* material_text = "";  // for messages; the render configuration outlives it
  // Render thread: what was told of the material last (0 nothing, 1 no viewport, 2 not in it).
  u8 told_missing = 0;
  ShaderManager* shaders = nullptr;
  ShaderInstance instance;
  // Per input: its name and the ids of input_textureN, input_textureN_size, inv_input_textureN_size.
  struct Input {
    IdString32 name;
    IdString32 slot, size, inverse_size;
  };
  Vector<Input> inputs;
};

// Draws one triangle that covers its outputs (up to seven targets and a depth-stencil target),
// with v growing downwards.
class FullscreenPass : public ShaderModifier {
public:
  static constexpr u32 VERTEX_SIZE = 20;
  static constexpr u32 VERTEX_COUNT = 3;

  explicit FullscreenPass(Allocator& a);

  void load(const ConstConfigValue& config, const Services& services);
  void run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context);
  void release(RenderResourceContext& resources);

  VertexStream stream;
  VertexDeclaration declaration;
  Vector<u8> vertices;  // the stream's data: three vertices of position and texture coordinate
  IdString32 outputs[MAX_RENDER_TARGETS];
  IdString32 depth_stencil_target;
  Batch batch;
};

// One compute dispatch whose group counts come from numbers or from a target's size, divided and
// rounded up. Every colour target is unbound first.
class ComputeKernel : public ShaderModifier {
public:
  explicit ComputeKernel(Allocator& a);

  // A thread count that is neither an integer >= 0 nor a string, and a divider below 1, are fatal.
  void load(const ConstConfigValue& config, const Services& services);
  void run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context);

  ConstConfigValue thread_counts[3];
  u32 dividers[3] = {1, 1, 1};
  Batch batch;
};

}  // namespace resource_generator
}  // namespace tundra
