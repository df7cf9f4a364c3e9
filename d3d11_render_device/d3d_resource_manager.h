#pragma once

#include "d3d11_render_device/d3d_constant_buffer_manager.h"
#include "d3d11_render_device/d3d_geometry.h"
#include "d3d11_render_device/d3d_texture.h"
#include "engine/renderer/command_stream.h"
#include "foundation/collection/map.h"
#include "platform/os/critical_section.h"

namespace tundra {

class D3DRenderDevice;
class D3DShader;
class RenderResourceContext;
struct D3DStageBindings;
struct ShaderStage;

// One stage of a shader program pass on the device. The vertex stage object is also what input
// layouts are made for: its bytecode carries the inputs the layout is matched to.
struct D3DShaderStage {
  D3DResourceManager* allocator = nullptr;
  D3DRenderDevice* device = nullptr;
  const ShaderStage* stage = nullptr;  // in the shader library, which outlives the shader
  gpu::Shader* shader = nullptr;       // borrowed from the manager's cache
  D3DStageBindings* bindings = nullptr;
};

// Reads the texture record of a texture payload (create message or update command) into texture
// and its subresource data pointers into pointers.
void read_texture_payload(const u8* payload, Texture& texture, Vector<const void*>& pointers);

// What an input layout is made from.
struct InputLayoutKey {
  const D3DShaderStage* stage;
  const gpu::InputElementDesc* elements;
  u32 count;
};

// Owns every device object behind a render-resource handle and the caches that share state
// objects, shader objects and input layouts. A handle resolves through two array reads: the
// handle index's pool slot, then the pool entry. Everything it makes comes from its own trace
// allocator, so teardown reports what was not given back.
class D3DResourceManager : public TraceAllocator {
public:
  // render_device resolves dependent targets and finds swap chains; it may be null when none are
  // made.
  D3DResourceManager(gpu::Device& device, D3DRenderDevice* render_device, Allocator& backing);
  ~D3DResourceManager() noexcept(false) override;
  D3DResourceManager(const D3DResourceManager&) = delete;
  D3DResourceManager& operator=(const D3DResourceManager&) = delete;

  // Carries out every create and release message of the context, in order.
  void dispatch(const RenderResourceContext& context);
  void dispatch(const CommandStream& stream);
  // data: a texture's Vector<const void*> of subresource pointers (or null); a stream's data.
  // The resource is the header of the engine object (a render target's is read as the target).
  void create(RenderResource& resource, const void* data);
  // Releasing a handle that is not live is ignored with a warning.
  void release(const RenderResource& resource);
  // Around a resize: released and created again, the targets keep their entries.
  void create_resources(const Vector<RenderTarget*>& targets);
  void release_resources(const Vector<RenderTarget*>& targets);
  // At present: the swap chain's depth targets are cleared, and its colour targets that are
  // multisampled or ask to be cleared, each through its first view.
  void clear_swap_chain_targets(gpu::DeviceContext& context, u32 swap_chain);

  // Entries of live handles; any other handle is a fatal error, and null when the error returns.
  D3DTextureEntry* texture(u32 handle);
  D3DRenderTargetEntry* render_target(u32 handle);
  D3DBufferEntry* vertex_buffer(u32 handle);
  D3DBufferEntry* index_buffer(u32 handle);
  D3DVertexDeclarationEntry* vertex_declaration(u32 handle);
  // The shader program of a live shader handle; null for a shader without one.
  D3DShader* shader_program(u32 handle);
  // Whether the handle names a live resource of the pool of `type`.
  bool is_live(u32 type, u32 handle) const;

  void update(gpu::DeviceContext& context, const RenderResource& resource, const void* data);
  // A vertex or index stream update in its two halves (D3DGeometryCreator::update_entry and
  // upload): the entry's change on the render thread before recording starts, then the data's
  // upload on the recording context, which writes nothing the other recording threads read.
  void update_stream_entry(const RenderResource& stream, const void* data);
  void upload_stream(gpu::DeviceContext& context, const RenderResource& stream, const void* data);
  // Copies region of the source texture's first subresource to the destination's origin; an
  // empty region copies the whole subresource.
  void copy(gpu::DeviceContext& context, u32 destination, u32 source, const CopyRegion& region);

  // State objects: one per distinct description, borrowed by callers, alive as long as the manager.
  gpu::RasterizerState* rasterizer_state(const gpu::RasterizerDesc& desc);
  gpu::DepthStencilState* depth_stencil_state(const gpu::DepthStencilDesc& desc);
  gpu::BlendState* blend_state(const gpu::BlendDesc& desc);
  gpu::SamplerState* sampler_state(const gpu::SamplerDesc& desc);

  // Shader objects: one per distinct bytecode, counted per use; null where the device's feature
  // level lacks the stage.
  gpu::Shader* vertex_shader(const Vector<u8>& bytecode);
  gpu::Shader* hull_shader(const Vector<u8>& bytecode);
  gpu::Shader* domain_shader(const Vector<u8>& bytecode);
  gpu::Shader* geometry_shader(const Vector<u8>& bytecode);
  gpu::Shader* pixel_shader(const Vector<u8>& bytecode);
  gpu::Shader* compute_shader(const Vector<u8>& bytecode);
  void release_vertex_shader(gpu::Shader* shader);
  void release_hull_shader(gpu::Shader* shader);
  void release_domain_shader(gpu::Shader* shader);
  void release_geometry_shader(gpu::Shader* shader);
  void release_pixel_shader(gpu::Shader* shader);
  void release_compute_shader(gpu::Shader* shader);

  // One more use of the layout for the key (thread-safe). Null when the device can make none
  // (the vertex stage reads an input the elements do not give): that is logged once for the key,
  // and what would draw with the pair is not drawn.
  gpu::InputLayout* input_layout(const InputLayoutKey& key);
  // The declaration keeps one use per stage; a second use for the same pair is dropped.
  void adopt_input_layout(u32 declaration, const D3DShaderStage* stage, gpu::InputLayout* layout);
  void release_input_layout(gpu::InputLayout* layout);
  // A shader stage that goes lets go of the layouts made for it: the vertex declarations drop
  // their uses, and no later stage (which may take its address) finds them in the cache.
  void forget_input_layouts(const D3DShaderStage* stage);

  gpu::Device& device() const { return *_device; }
  D3DConstantBufferManager& constant_buffer_manager() { return *_constant_buffer_manager; }
  D3DTextureCreator& texture_creator() { return *_texture_creator; }
  D3DGeometryCreator& geometry_creator() { return *_geometry_creator; }
  // How many shader programs were released so far: executors compare it with what they saw when
  // they cached a pass, as a released pass's address may be given to a new one.
  u32 shader_releases() const { return _shader_releases; }
  // Tests and diagnostics.
  u32 pool_size(u32 type) const;
  u32 slot(u32 handle) const { return RenderResource::handle_index(handle) < _remap.size() ? _remap[RenderResource::handle_index(handle)] : ~0u; }
  u32 remap_size() const { return _remap.size(); }
  u32 shader_cache_size(u32 stage) const;
  u32 input_layout_cache_size() const { return _input_layouts.size(); }
  u32 refused_input_layout_count() const { return _refused_layouts.size(); }

private:
  enum PoolKind : u32 {
    POOL_TEXTURE,
    POOL_RENDER_TARGET,
    POOL_VERTEX_BUFFER,
    POOL_INDEX_BUFFER,
    POOL_DECLARATION,
    POOL_SHADER,
    POOL_COUNT,
    NO_POOL = ~0u
  };
  static u32 pool_of(u32 type);

  // Which slots of a pool are live, and for which handle index.
  struct SlotState {
    u32 index;
    bool live;
  };
  struct PoolBook {
    explicit PoolBook(Allocator& a) : slots(a), free(a) {}
    Vector<SlotState> slots;
    Vector<u32> free;  // released slots, reused last in first out
  };

  u32 take_slot(u32 pool, u32 index);
  u32 live_slot(u32 pool, u32 handle, const char* what);
  void clear_render_target(D3DRenderTargetEntry& entry);

  template <class Desc, class State> struct StateCache;
  struct ShaderCacheEntry {
    u8* bytes;
    u32 size;
    ComHolder<gpu::Shader>* holder;
    u32 uses;
  };
  struct InputLayoutEntry {
    const D3DShaderStage* stage;
    gpu::InputElementDesc* elements;
    u32 count;
    ComHolder<gpu::InputLayout>* holder;
    u32 uses;
  };
  gpu::Shader* shader(u32 stage, const Vector<u8>& bytecode);
  void release_shader(u32 stage, gpu::Shader* shader);

public:
  // What the shaders made meanwhile belong to, named in the report of one that fails (null: none).
  void set_shader_owner(const char* owner) { _shader_owner = owner; }

private:
  const char* _shader_owner = nullptr;

  gpu::Device* _device;
  gpu::DeviceContext* _immediate;
  D3DRenderDevice* _render_device;

  struct StateCaches;
  StateCaches* _states;
  Vector<ShaderCacheEntry> _shaders[6];

  Vector<u32> _remap;
  PoolBook* _books[POOL_COUNT];
  Vector<D3DRenderTargetEntry*> _render_targets;  // stable addresses: executors keep entry pointers
  Vector<D3DTextureEntry> _textures;
  Vector<D3DBufferEntry> _vertex_buffers;
  Vector<D3DBufferEntry> _index_buffers;
  Vector<D3DVertexDeclarationEntry*> _declarations;
  Vector<D3DShader*> _shader_programs;
  u32 _shader_releases = 0;

  Vector<InputLayoutEntry> _input_layouts;
  Vector<InputLayoutEntry> _refused_layouts;  // keys the device made no layout for (no holder, no uses)
  CriticalSection _layout_lock{4000};

  D3DConstantBufferManager* _constant_buffer_manager;
  D3DTextureCreator* _texture_creator;
  D3DGeometryCreator* _geometry_creator;
};

}  // namespace tundra
