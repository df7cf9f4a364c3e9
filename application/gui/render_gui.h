#pragma once

#include "application/gui/gui.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_object.h"
#include "engine/renderer/shader.h"
#include "foundation/collection/hash_map.h"

namespace tundra {

class RenderCamera;
class RenderDevice;
class RenderMaterial;
class RenderWorld;
class ShaderManager;

// The vertices of one (layer, material) pair of a gui, drawn in one batch.
struct GuiBatch {
  explicit GuiBatch(Allocator& a) : vertices(a), batch(a), ids(a) {}

  Vector<u8> vertices;  // GuiVertex records of every primitive, back to back
  Batch batch;
  VertexStream stream;
  Vector<u32> ids;      // of the primitives in it
  i32 layer = 0;
  RenderMaterial* material = nullptr;
  bool changed = true;
  bool stream_created = false;
};

// Where one primitive lies.
struct GuiPrimitive {
  i32 layer = 0;
  RenderMaterial* material = nullptr;
  GuiBatch* batch = nullptr;
  u32 offset = 0;  // bytes into the batch's vertices
  u32 size = 0;    // bytes
};

// The render side of a gui: its primitives grouped into one batch per (layer, material), drawn
// every frame with a screen projection (screen guis) or placed on the gui's pose and seen through
// the camera (world guis). Primitive messages are applied on the render thread; `prepare` makes
// the device resources there before the render job, which only records.
class RenderGui : public RenderObject {
public:
  static constexpr u32 VERTEX_SIZE = sizeof(GuiVertex);
  // The vertex declaration of every gui batch: position, colour and texture coordinate.
  static void declare_vertices(VertexDeclaration& declaration);

  // Made on the main thread from the gui; the shader instances "gui" and
  // "gui:DEPTH_TEST_ENABLED" come from the shader manager.
  RenderGui(Allocator& a, const Gui& gui, ShaderManager& shaders);
  // Releases the device resources it made (none when it was never prepared).
  ~RenderGui() override;
  RenderGui(const RenderGui&) = delete;
  RenderGui& operator=(const RenderGui&) = delete;

  // Releases the declaration and the streams it made; `prepare` makes them again when needed.
  void release_resources(RenderResourceContext& context) override;

  // Applies one primitive message (GuiPrimitiveMessage); a material handle is looked up in the
  // render world and must name a material.
  void submit(u32 message_type, const void* payload, RenderWorld& world);
  // Replaces, moves or removes a primitive: `count` vertices (0 removes it) in the batch of
  // (layer, material).
  void update_primitive(u32 id, i32 layer, u32 count, const GuiVertex* vertices, RenderMaterial* material);

  // Render thread, before the render job: the vertex declaration and the streams of new batches
  // are made on the device.
  void prepare(RenderDevice& device);
  // Records every batch that has vertices into the context. Pool threads: touches this gui only.
  void render(RenderContext& context, const RenderCamera& camera, RenderDevice& device);
  // End of frame: an immediate gui drops its primitives (its batches and streams stay).
  void reset();

  // The screen guis' docking and projection for a viewport of width x height: the world matrix,
  // view and projection the batches are drawn with (row vectors). Updates the stored screen size
  // and position of a docked gui.
  void screen_matrices(f32 width, f32 height, Matrix4x4& world, Matrix4x4& view, Matrix4x4& projection);

  const GuiSettings& settings() const { return _settings; }
  const Vector<GuiBatch*>& batches() const { return _batches; }
  const GuiPrimitive* primitive(u32 id) const;
  u32 primitive_count() const { return _primitives.size(); }
  const VertexDeclaration& vertex_declaration() const { return _declaration; }

private:
  GuiBatch* batch_of(i32 layer, RenderMaterial* material);

  Allocator& _allocator;
  ShaderInstance _screen_shader;  // "gui"
  ShaderInstance _world_shader;   // "gui:DEPTH_TEST_ENABLED"
  VertexDeclaration _declaration;
  bool _declaration_created = false;
  RenderDevice* _device = nullptr;
  GuiSettings _settings;
  Vector<GuiBatch*> _batches;  // in creation order
  HashMap<u32, GuiPrimitive> _primitives;
};

}  // namespace tundra
