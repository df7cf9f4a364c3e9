#pragma once

#include "engine/renderer/command_stream.h"
#include "engine/renderer/render_messages.h"

namespace tundra {

class RenderContext;
class RenderDevice;
class RenderResourceSet;
struct LayerConfiguration;
struct ShaderInstanceEntry;

namespace render_sorting {
// Sort-key bits that hold a layer pass number (1 to 7).
constexpr u32 N_PASS_BITS = 3;
// Bit positions of the key's parts.
constexpr u32 LAYER_SHIFT = 55;
constexpr u32 HIGH_PASS_SHIFT = 52;
constexpr u32 DEPTH_SHIFT = 3;
}  // namespace render_sorting

// A stretch of a render context's stream that the device executes at the place its key sorts to.
struct SortEntry {
  i64 key;
  RenderContext* context;
  u32 offset;  // stream offset of the first message
  u32 size;    // bytes from offset that the executor walks
  bool scope;  // a state scope, covering every state command written inside it
};

// What a draw binds and how it draws.
struct Batch {
  explicit Batch(Allocator& a) : resources(a) {}

  Vector<BatchResource> resources;  // vertex streams, the index stream, the vertex declaration
  u32 primitive_type = TRIANGLE_LIST;
  f32 sort_depth = 0.f;  // [0, 1]; other values are clamped
  u32 first_vertex = 0;  // base vertex for indexed draws
  u32 primitive_count = 0;
  u32 first_index = 0;
  u32 vertex_count = 0;
  u32 instance_count = 1;
  u32 group_count[3] = {0, 0, 0};
  // The command carries a copy of the constant data, so each draw keeps the per-object values
  // bound just before it; otherwise the device reads the live data when it executes.
  bool copy_constants = false;
};

// A command stream of draw, update and state commands with sort entries: one per command, one per
// eligible layer pass of a batch, one per state scope. Filled by one thread at a time.
class RenderContext : public CommandStream {
public:
  static constexpr u32 INITIAL_CAPACITY = 10240;

  explicit RenderContext(Allocator& a);

  void set_layer_configuration(const LayerConfiguration* configuration, RenderResourceSet* set);
  const LayerConfiguration* layer_configuration() const { return _layer_configuration; }
  RenderResourceSet* resource_set() const { return _resource_set; }
  // For each layer, a state scope with the layer's key that binds its colour targets (slots
  // after the last named one are unbound) and its depth-stencil target: the current swap chain's
  // instances of the set's templates of those names, which must all be in the set.
  void apply_resource_set(RenderDevice& device, RenderResourceSet& set, const LayerConfiguration& layers);

  // Opens a state scope: one entry with this key that covers the state commands written until
  // end_state_scope. Scopes do not nest, and only state commands may be written inside one.
  void begin_state_scope(u64 key);
  void end_state_scope();

  // The per-frame update of a resource by its type: textures, vertex and index streams (which
  // must be DATA streams) and vertex declarations; other types write nothing.
  void update(const RenderResource& resource, u64 key);
  void copy_resource(const RenderResource& destination, const RenderResource& source, u64 key,
                     const CopyRegion* region);

  // State commands, only inside a scope.
  void set_render_target(u32 slot, RenderTarget* target, u32 view = 0);
  void set_depth_stencil_target(RenderTarget* target, u32 view = 0);
  void set_viewports(u32 count, const ViewportRect* viewports);
  void set_scissor_rects(u32 count, const ScissorRect* rects);
  void clear(u32 flags);

  // One batch command and a sort entry for every layer pass of the entry's shader that the
  // context's layer configuration draws; nothing when there is none or no shader.
  void render(const Batch& batch, const ShaderInstanceEntry& entry, u64 key);
  // The same with the copied constants taken from `block`, laid out like the entry's
  // own: a draw binds its object's values into a copy so that parallel draws of one shader
  // instance never share them, while the command still names the entry's long-lived data.
  void render(const Batch& batch, const ShaderInstanceEntry& entry, u64 key, const u8* block);

  // Empties the stream and the entries; the buffers keep their size.
  void reset();

  const Vector<SortEntry>& sort_entries() const { return _sort_entries; }
  u32 shader_context() const { return _shader_context; }
  void set_shader_context(u32 pass_index) { _shader_context = pass_index; }
  bool in_state_scope() const { return _state_command_scope; }

  // The sort depth's contribution to a key: the depth clamped to [0, 1] (NaN as 0) in 1/65536
  // steps, from bit 3.
  static u64 depth_key(f32 sort_depth);

private:
  // Writes a message that has a sort entry of its own.
  void* write_command(u32 type, u32 size, u64 key);
  void* write_state_command(u32 type, u32 size);

  Vector<SortEntry> _sort_entries;
  const LayerConfiguration* _layer_configuration;
  RenderResourceSet* _resource_set;
  bool _state_command_scope;
  u64 _scope_key;
  u32 _scope_entry;  // the open scope's entry
  u32 _shader_context;
};

}  // namespace tundra
