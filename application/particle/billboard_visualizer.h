#pragma once

#include "application/particle/particle_tools.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_messages.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class MaterialResource;

class RenderCamera;
class RenderDevice;
class RenderMaterial;
class RenderResourceContext;
class RenderResourceSet;
class RenderWorld;
struct CloudInstance;
struct MaterialBinding;

// The record of a billboard visualizer in a compiled cloud (after its kind word): the material,
// the sort flag, the per-instance vertex elements and the vertex writers that fill them, whose
// records follow it.
struct BillboardRecord {
  static constexpr u32 MAX_ELEMENTS = 10;

  u32 material;  // IdString32 id of the material's name
  u32 unused;
  u8 sort;
  u8 padding[3];
  u32 element_count;
  VertexElement elements[MAX_ELEMENTS];  // semantic, type and semantic index; the rest 0
  u32 stride;
  u32 writer_count;
  u32 writer_offset;  // always sizeof(BillboardRecord)
  u32 end;            // the end of the last vertex writer record
};
static_assert(sizeof(BillboardRecord) == 232 && offsetof(BillboardRecord, stride) == 216);

// Draws every live particle of one cloud as a camera-facing quad: one shared unit quad drawn
// once per particle, instanced, with a per-particle vertex whose elements the record lists and
// the vertex writers fill each frame (sorted by depth along the camera's view axis when the
// record asks). Render thread; allocated from its particle system's allocator.
struct ShaderLibrary;
class ShaderLibraryLoader;

class BillboardVisualizer {
public:
  // The corner element of the quad, then at most the record's elements.
  static constexpr u32 MAX_DECLARATION_ELEMENTS = BillboardRecord::MAX_ELEMENTS + 1;

  BillboardVisualizer(const BillboardRecord& record, Allocator& a);
  // The render resources must have been released (release_resources) before.
  ~BillboardVisualizer();
  BillboardVisualizer(const BillboardVisualizer&) = delete;
  BillboardVisualizer& operator=(const BillboardVisualizer&) = delete;

  // Creates the quad, the instance stream and the declaration, and picks the material: the
  // render twin of the effect's material of the record's name, or else a material of its own
  // with the shader that shader_name gives. `world` gives the twin and the shaders.
  void setup(CloudInstance& cloud, RenderResourceContext& rc, const Vector<MaterialBinding>& materials,
             RenderWorld& world);
  // Fills the per-particle vertices from the cloud (t: the system's normalised age; camera: the
  // camera's world pose), sorts them when asked and posts the instance stream's update.
  void update(RenderContext& context, f32 t, const Matrix4x4& camera);
  // The part of setup that needs no renderer: the cloud, the staging vertices sized for its
  // capacity and the place of the position to sort by.
  void attach(CloudInstance& cloud);
  // The part of update that needs no renderer: the vertices written and sorted; returns their
  // count.
  u32 fill_vertices(f32 t, const Matrix4x4& camera);
  // One instanced draw of the last update's vertices; nothing when there are none. The shader's
  // resource slots are filled from `resources`.
  void render(RenderContext& context, const RenderCamera& camera, RenderDevice& device,
              const RenderResourceSet& resources);
  void release_resources(RenderResourceContext& rc);

  // The shader of a billboard without a material of its effect: "billboard", then ":PIVOT" with
  // a texcoord of set 6, ":ROTATION" with a texcoord of set 1 and ":VERTEX_COLOR" with a colour.
  // Writes at most `size` bytes, the terminator included.
  static void shader_name(const BillboardRecord& record, char* out, u32 size);
  // Whether the vertex stages of the shader template (every pass of every compiled shader its
  // contexts name) read an input that the billboard's vertex declaration does not give: the
  // quad's corner (position 1) and the record's elements. The first such input goes to `out` as
  // its semantic and index ("TEXCOORD0").
  static bool misses_shader_input(const BillboardRecord& record, const ShaderLibrary& library, IdString32 shader,
                                  char* out, u32 size);
  // Whether a billboard of the compiled effect draws with a shader whose vertex stage, in the
  // loader's libraries, reads an input its channels do not give, which the device cannot draw:
  // the shader of its material in `materials` (the effect's own material resource, when online),
  // or else its own (shader_name). `message` then names the cloud, the material and the shader,
  // and the input.
  static bool effect_misses_shader_input(const void* effect, const ShaderLibraryLoader& loader,
                                         const MaterialResource* materials, char* message, u32 size);

  const BillboardRecord& record() const { return _record; }
  const VertexDeclaration& declaration() const { return _declaration; }
  const VertexStream& instance_stream() const { return _instance_stream; }
  const Batch& batch() const { return _batch; }
  const Vector<u8>& vertices() const { return _vertices; }
  const RenderMaterial* material() const { return _material; }
  bool owns_material() const { return _own_material != nullptr; }

  // Appends the billboard record of a "billboard" visualizer object and its vertex writer
  // records. The elements' "component" ("position", "texcoord", "color") and "type" ("float1",
  // "float2", "float3", "ubyte4") are fatal when unknown ("Unknown component %s", "Unknown type
  // %s"). Refused: more than 10 elements, two of one name, and a sorting billboard without a
  // float3 position element to sort by.
  static void compile(const DynamicConfigValue& visualizer, Vector<u8>& out, KindCompileContext& c);

private:
  struct DepthKey {
    f32 depth;
    u32 index;
  };
  // Reorders the first `count` vertices by ascending depth along the camera's view axis.
  void sort_by_depth(u32 count, const Matrix4x4& camera);

  const BillboardRecord& _record;  // in the effect, followed by its vertex writer records
  Allocator& _allocator;
  CloudInstance* _cloud = nullptr;
  RenderMaterial* _own_material = nullptr;
  RenderMaterial* _material = nullptr;
  VertexStream _quad_vertices;
  IndexStream _quad_indices;
  VertexStream _instance_stream;
  VertexDeclaration _declaration;
  Batch _batch;
  Vector<u8> _vertices;  // stride x capacity: the staging vertices
  u32 _position_offset = 0;
  bool _has_position = false;
};

}  // namespace tundra
