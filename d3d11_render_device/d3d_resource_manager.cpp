/*
 * Turns queued render resource messages into gpu objects and finds those objects again by handle.
 * dispatch walks a command stream, copies out each payload it knows and calls create or release;
 * the index inside a handle leads through _remap to a slot in the pool for its type, and that
 * pool's PoolBook says which index holds the slot. Texture, target and buffer work goes on to the
 * creator helpers. Beside the pools sit caches that share objects by content: state objects stay
 * until the manager goes, while shaders and input layouts are use counted, so each successful
 * request needs a matching release.
 */
#include "d3d11_render_device/d3d_resource_manager.h"

#include <cstring>
#include <tuple>

#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_shader.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_library.h"
#include "foundation/error/log.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

namespace tundra {

namespace {

// Descriptions are ordered field by field, floats as floats.
auto fields(const gpu::RasterizerDesc& d) {
  // std::tie holds references, so the result is good only while the description lives. A field
  // left out here would make two different descriptions compare equal and share one state object.
  return std::tie(d.fill_mode, d.cull_mode, d.front_counter_clockwise, d.depth_bias, d.depth_bias_clamp,
                  d.slope_scaled_depth_bias, d.depth_clip_enable, d.scissor_enable, d.multisample_enable,
                  d.antialiased_line_enable);
}
auto fields(const gpu::DepthStencilOpDesc& d) {
  return std::tie(d.stencil_fail_op, d.stencil_depth_fail_op, d.stencil_pass_op, d.stencil_func);
}
// The two faces are flattened into the same tuple, so the front face decides the order before the
// back face is looked at.
auto fields(const gpu::DepthStencilDesc& d) {
  return std::tuple_cat(std::tie(d.depth_enable, d.depth_write_mask, d.depth_func, d.stencil_enable,
                                 d.stencil_read_mask, d.stencil_write_mask),
                        fields(d.front_face), fields(d.back_face));
}
auto fields(const gpu::RenderTargetBlendDesc& d) {
  return std::tie(d.blend_enable, d.src_blend, d.dest_blend, d.blend_op, d.src_blend_alpha, d.dest_blend_alpha,
                  d.blend_op_alpha, d.render_target_write_mask);
}
auto fields(const gpu::SamplerDesc& d) {
  return std::tie(d.filter, d.address_u, d.address_v, d.address_w, d.mip_lod_bias, d.max_anisotropy,
                  d.comparison_func, d.border_color[0], d.border_color[1], d.border_color[2],
                  d.border_color[3], d.min_lod, d.max_lod);
}
// A plain overload, because the eight render targets do not fit the single tuple that the template
// below compares. The two flags are compared first, then the targets in order.
bool less(const gpu::BlendDesc& a, const gpu::BlendDesc& b) {
  if (std::tie(a.alpha_to_coverage_enable, a.independent_blend_enable) !=
      std::tie(b.alpha_to_coverage_enable, b.independent_blend_enable))
    return std::tie(a.alpha_to_coverage_enable, a.independent_blend_enable) <
           std::tie(b.alpha_to_coverage_enable, b.independent_blend_enable);
  // The first target that differs decides: with targets 0 equal and a's target 1 having the lower
  // src_blend after an equal blend_enable, the loop stops at i = 1 and returns true. All eight are
  // compared even when independent blending is off, so descriptions that differ only in target 3
  // get two states.
  for (u32 i = 0; i < 8; ++i)
    if (fields(a.render_target[i]) != fields(b.render_target[i]))
      return fields(a.render_target[i]) < fields(b.render_target[i]);
  // Equal descriptions must give false both ways round; the map takes that to mean the same key.
  return false;
}
template <class Desc> bool less(const Desc& a, const Desc& b) { return fields(a) < fields(b); }

// Gives a description the operator< that the map needs, through whichever less fits its type.
template <class Desc> struct DescKey {
  Desc desc{};
  bool operator<(const DescKey& o) const { return less(desc, o.desc); }
};

// The create_state overloads put the device's four differently named calls under one name, so that
// StateCache::get can be written once for every description type.
gpu::Result create_state(gpu::Device& d, const gpu::RasterizerDesc& desc, gpu::RasterizerState** out) {
  return d.create_rasterizer_state(desc, out);
}
gpu::Result create_state(gpu::Device& d, const gpu::DepthStencilDesc& desc, gpu::DepthStencilState** out) {
  return d.create_depth_stencil_state(desc, out);
}
gpu::Result create_state(gpu::Device& d, const gpu::BlendDesc& desc, gpu::BlendState** out) {
  return d.create_blend_state(desc, out);
}
gpu::Result create_state(gpu::Device& d, const gpu::SamplerDesc& desc, gpu::SamplerState** out) {
  return d.create_sampler_state(desc, out);
}
// The argument only selects the overload; its contents are not read.
const char* state_name(const gpu::RasterizerDesc&) { return "rasterizer"; }
const char* state_name(const gpu::DepthStencilDesc&) { return "depth stencil"; }
const char* state_name(const gpu::BlendDesc&) { return "blend"; }
const char* state_name(const gpu::SamplerDesc&) { return "sampler"; }

// Indexed by the stage number that vertex_shader (0) to compute_shader (5) pass to shader(), so
// the order must stay the same as theirs.
const char* const STAGE_NAMES[] = {"vertex", "hull", "domain", "geometry", "pixel", "compute"};

bool same_element(const gpu::InputElementDesc& a, const gpu::InputElementDesc& b) {
  // Semantic names come from one table, so the pointer names the semantic.
  return a.semantic_name == b.semantic_name && a.semantic_index == b.semantic_index && a.format == b.format &&
         a.input_slot == b.input_slot && a.aligned_byte_offset == b.aligned_byte_offset &&
         a.input_slot_class == b.input_slot_class && a.instance_data_step_rate == b.instance_data_step_rate;
}

}  // namespace

// One state object per distinct description. Entries are not counted or removed one at a time:
// they stay until the cache is deleted, so callers borrow the pointer and do not hand it back.
template <class Desc, class State> struct D3DResourceManager::StateCache {
  explicit StateCache(Allocator& a) : map(a) {}
  Map<DescKey<Desc>, ComHolder<State>> map;

  State* get(gpu::Device& device, const Desc& desc) {
    DescKey<Desc> key;
    key.desc = desc;
    auto it = map.find(key);
    if (it != map.end())
      return it->value.get();
    State* state = nullptr;
    gpu::Result hr = create_state(device, desc, &state);
    if (FAILED(hr)) {
      // A refusal is not remembered: the same description asked for again goes to the device again
      // and is reported again.
      XERROR("Failed creating %s state", state_name(desc));
      return nullptr;
    }
    // Inserted only once the device has succeeded, so a failed description leaves no entry that a
    // later find could return as a null state.
    it = map.insert(key);
    it->value = ComHolder<State>(state);
    return state;
  }
};

// Uses DescKey, which is local to this source, so the struct can only be completed here and the
// manager holds it by pointer.
struct D3DResourceManager::StateCaches {
  explicit StateCaches(Allocator& a) : rasterizer(a), depth_stencil(a), blend(a), sampler(a) {}
  StateCache<gpu::RasterizerDesc, gpu::RasterizerState> rasterizer;
  StateCache<gpu::DepthStencilDesc, gpu::DepthStencilState> depth_stencil;
  StateCache<gpu::BlendDesc, gpu::BlendState> blend;
  StateCache<gpu::SamplerDesc, gpu::SamplerState> sampler;
};

// The manager is its own allocator: the TraceAllocator base is constructed first, and the
// containers and helpers then take their memory from *this. Whatever is allocated here therefore
// has to be given back in the destructor.
D3DResourceManager::D3DResourceManager(gpu::Device& device, D3DRenderDevice* render_device, Allocator& backing)
    : TraceAllocator("D3DResourceManager", backing),
      _device(&device),
      _immediate(device.immediate_context()),
      _render_device(render_device),
      _states(nullptr),
      _shaders{Vector<ShaderCacheEntry>(*this), Vector<ShaderCacheEntry>(*this), Vector<ShaderCacheEntry>(*this),
               Vector<ShaderCacheEntry>(*this), Vector<ShaderCacheEntry>(*this), Vector<ShaderCacheEntry>(*this)},
      _remap(*this),
      _books{},
      _render_targets(*this),
      _textures(*this),
      _vertex_buffers(*this),
      _index_buffers(*this),
      _declarations(*this),
      _shader_programs(*this),
      _input_layouts(*this),
      _refused_layouts(*this) {
  _states = make_new<StateCaches>(*this);
  // Taken by reference, so the loop fills the array itself. take_slot and is_live index the books
  // without a null check, so they must exist before the first create.
  for (PoolBook*& book : _books)
    book = make_new<PoolBook>(*this);
  _constant_buffer_manager = make_new<D3DConstantBufferManager>(*this, device);
  _texture_creator = make_new<D3DTextureCreator>(*this, device, render_device);
  _geometry_creator = make_new<D3DGeometryCreator>(*this, device);
}

// Destructors do not let exceptions out by default; noexcept(false) lets an error raised during
// teardown reach the caller. The order matters: render targets go first, through release, which
// needs the books and the texture creator; shader programs are destroyed while the caches still
// stand; the helpers, the caches and the pool entries follow.
D3DResourceManager::~D3DResourceManager() noexcept(false) {
  for (u32 slot = 0; slot < _render_targets.size(); ++slot) {
    D3DRenderTargetEntry& e = *_render_targets[slot];
    // The entry remembers its own type and handle, so the normal release path can be used without
    // the RenderTarget object, which may be gone by now.
    if (e._created)
      release(RenderResource{e._type, e._handle});
  }
  for (D3DShader* shader : _shader_programs)
    if (shader) {
      // destroy comes before the delete, the same two steps as in release, while _shaders and
      // _input_layouts can still be searched.
      shader->destroy();
      make_delete(shader);
    }
  make_delete(_constant_buffer_manager);
  make_delete(_texture_creator);
  make_delete(_geometry_creator);
  make_delete(_states);
  // Uses still outstanding are disregarded: each layout goes with its copy of the elements.
  for (u32 i = 0; i < _input_layouts.size(); ++i) {
    make_delete(_input_layouts[i].holder);
    deallocate(_input_layouts[i].elements);
  }
  // Refused entries carry a null holder, so only their element copy is freed.
  for (const InputLayoutEntry& e : _refused_layouts)
    deallocate(e.elements);
  for (D3DRenderTargetEntry* e : _render_targets)
    make_delete(e);
  for (D3DVertexDeclarationEntry* e : _declarations)
    make_delete(e);
  for (PoolBook* book : _books)
    make_delete(book);
  for (auto& cache : _shaders)
    for (ShaderCacheEntry& e : cache) {
      make_delete(e.holder);
      deallocate(e.bytes);
    }
  // Containers give their memory back before the trace allocator checks it.
  _remap.set_capacity(0);
  _render_targets.set_capacity(0);
  _textures.set_capacity(0);
  _vertex_buffers.set_capacity(0);
  _index_buffers.set_capacity(0);
  _declarations.set_capacity(0);
  _shader_programs.set_capacity(0);
  _input_layouts.set_capacity(0);
  _refused_layouts.set_capacity(0);
  for (auto& cache : _shaders)
    cache.set_capacity(0);
}

// The three kinds of render target share one pool. NO_POOL marks a type this manager does not
// keep; create and release then return without a word.
u32 D3DResourceManager::pool_of(u32 type) {
  switch (type) {
  case RenderResource::TEXTURE:
    return POOL_TEXTURE;
  case RenderResource::RENDER_TARGET:
  case RenderResource::DEPENDENT_RENDER_TARGET:
  case RenderResource::BACK_BUFFER:
    return POOL_RENDER_TARGET;
  case RenderResource::VERTEX_STREAM:
    return POOL_VERTEX_BUFFER;
  case RenderResource::INDEX_STREAM:
    return POOL_INDEX_BUFFER;
  case RenderResource::VERTEX_DECLARATION:
    return POOL_DECLARATION;
  case RenderResource::SHADER:
    return POOL_SHADER;
  default:
    return NO_POOL;
  }
}

// Counts slots, free ones included: a released slot is kept for reuse, so the number does not fall
// while the manager lives.
u32 D3DResourceManager::pool_size(u32 type) const {
  switch (pool_of(type)) {
  case POOL_TEXTURE:
    return _textures.size();
  case POOL_RENDER_TARGET:
    return _render_targets.size();
  case POOL_VERTEX_BUFFER:
    return _vertex_buffers.size();
  case POOL_INDEX_BUFFER:
    return _index_buffers.size();
  case POOL_DECLARATION:
    return _declarations.size();
  case POOL_SHADER:
    return _shader_programs.size();
  default:
    return 0;
  }
}

// Gives a handle index a slot in the pool. _remap is shared by all pools, so an index may belong
// to one live resource at a time, whatever its type. A first create with index 7 grows _remap to 8
// entries, adds slot 0 and sets _remap[7] = 0. The slot freed last is reused first, which
// release_resources relies on.
u32 D3DResourceManager::take_slot(u32 pool, u32 index) {
  // Indices skipped by the growth have no real slot yet. If _remap[3] reads 0 while slot 0 records
  // index 7, the check back from slot to index keeps 3 from counting as live.
  if (index >= _remap.size())
    _remap.resize(index + 1);
  PoolBook& book = *_books[pool];
  u32 slot;
  if (!book.free.empty()) {
    slot = book.free.back();
    book.free.pop_back();
  } else {
    slot = book.slots.size();
    // The book and the pool's array grow together, so one slot number is valid in both. Textures
    // and buffers are stored by value and may move when their array grows; render targets and
    // declarations are separate allocations and stay where they are.
    book.slots.push_back({index, false});
    switch (pool) {
    case POOL_TEXTURE:
      _textures.resize(slot + 1);
      break;
    case POOL_RENDER_TARGET:
      _render_targets.push_back(make_new<D3DRenderTargetEntry>(*this));
      break;
    case POOL_VERTEX_BUFFER:
      _vertex_buffers.resize(slot + 1);
      break;
    case POOL_INDEX_BUFFER:
      _index_buffers.resize(slot + 1);
      break;
    case POOL_DECLARATION:
      _declarations.push_back(make_new<D3DVertexDeclarationEntry>(*this));
      break;
    case POOL_SHADER:
      _shader_programs.push_back(nullptr);
      break;
    }
  }
  // Links both ways, index to slot and slot to index. A handle is live only while the two agree.
  book.slots[slot] = {index, true};
  _remap[index] = slot;
  return slot;
}

// The quiet test: callers use it where a dead handle is an expected case, and live_slot where it
// is an error.
bool D3DResourceManager::is_live(u32 type, u32 handle) const {
  const u32 pool = pool_of(type);
  const u32 index = RenderResource::handle_index(handle);
  if (pool == NO_POOL || handle == RenderResource::NOT_INITIALIZED || index >= _remap.size())
    return false;
  const PoolBook& book = *_books[pool];
  const u32 slot = _remap[index];
  // _remap is not reset on release, so the slot has to confirm its owner. If index 7 gave up slot
  // 0 and index 9 took it, _remap[7] is still 0, but slot 0 now records 9 and 7 is not live.
  return slot < book.slots.size() && book.slots[slot].live && book.slots[slot].index == index;
}

// The same test as is_live, but a failure is reported, with what naming the kind of resource, and
// ~0u is returned.
u32 D3DResourceManager::live_slot(u32 pool, u32 handle, const char* what) {
  const u32 index = RenderResource::handle_index(handle);
  const PoolBook& book = *_books[pool];
  // An index beyond _remap becomes ~0u, which the slot count check below rejects before the book
  // is read.
  const u32 slot = index < _remap.size() ? _remap[index] : ~0u;
  if (handle == RenderResource::NOT_INITIALIZED || slot >= book.slots.size() || !book.slots[slot].live ||
      book.slots[slot].index != index) {
    XERROR("Render resource handle 0x%08x is not a live %s", handle, what);
    return ~0u;
  }
  return slot;
}

// Points into an array of values, so the pointer must not be kept across a create that may grow
// the pool. Null, after an error report, when the handle is not live; the accessors below answer a
// dead handle in the same way.
D3DTextureEntry* D3DResourceManager::texture(u32 handle) {
  const u32 slot = live_slot(POOL_TEXTURE, handle, "texture");
  return slot == ~0u ? nullptr : &_textures[slot];
}

// The entry is a separate allocation tied to the slot: the pointer survives growth of the pool,
// but after a release the same entry serves whichever target takes the slot next.
D3DRenderTargetEntry* D3DResourceManager::render_target(u32 handle) {
  const u32 slot = live_slot(POOL_RENDER_TARGET, handle, "render target");
  return slot == ~0u ? nullptr : _render_targets[slot];
}

D3DBufferEntry* D3DResourceManager::vertex_buffer(u32 handle) {
  const u32 slot = live_slot(POOL_VERTEX_BUFFER, handle, "vertex stream");
  return slot == ~0u ? nullptr : &_vertex_buffers[slot];
}

D3DBufferEntry* D3DResourceManager::index_buffer(u32 handle) {
  const u32 slot = live_slot(POOL_INDEX_BUFFER, handle, "index stream");
  return slot == ~0u ? nullptr : &_index_buffers[slot];
}

D3DVertexDeclarationEntry* D3DResourceManager::vertex_declaration(u32 handle) {
  const u32 slot = live_slot(POOL_DECLARATION, handle, "vertex declaration");
  return slot == ~0u ? nullptr : _declarations[slot];
}

// Rebuilds a texture from its message. The header is copied out with memcpy because payload bytes
// need not be aligned for it, and pointers_offset counts from the start of the payload. Only the
// pointers are copied, so the memory they point to must stay valid until the texture has been
// made.
void read_texture_payload(const u8* payload, Texture& texture, Vector<const void*>& pointers) {
  TexturePayload p;
  memcpy(&p, payload, sizeof p);
  texture.type = p.type;
  texture.render_resource_handle = p.handle;
  texture.image = p.image;
  pointers.resize(p.count);
  // With a count of zero the vector may have no storage, so memcpy is not called.
  if (p.count)
    memcpy(pointers.data(), payload + p.pointers_offset, p.count * sizeof(void*));
}

// Can be null without an error report: a live shader slot stays empty when the shader had no
// compiled program.
D3DShader* D3DResourceManager::shader_program(u32 handle) {
  const u32 slot = live_slot(POOL_SHADER, handle, "shader");
  return slot == ~0u ? nullptr : _shader_programs[slot];
}

void D3DResourceManager::dispatch(const RenderResourceContext& context) { dispatch(context.stream()); }

// Handles messages in the order they were written, so a release followed by a create can reuse the
// slot at once. Types not listed are skipped.
void D3DResourceManager::dispatch(const CommandStream& stream) {
  stream.for_each_message(stream.start(), stream.write_position(), [&](const CommandStream::Header& h,
                                                                       const u8* payload) {
    switch (h.type) {
    case resource_message::CREATE_VERTEX_STREAM:
    case resource_message::CREATE_INDEX_STREAM: {
      StreamPayload p;
      memcpy(&p, payload, sizeof p);
      // The header passed on sits inside the local copy, so create can cast back to the whole
      // descriptor, but what it writes there is lost when the case ends.
      create(p.descriptor.header, p.data);
      break;
    }
    case resource_message::CREATE_VERTEX_DECLARATION: {
      VertexDeclaration d;
      memcpy(&d, payload, sizeof d);
      create(d.header, nullptr);
      break;
    }
    case resource_message::CREATE_SHADER:
    case resource_message::CREATE_RENDER_TARGET: {
      // These messages carry a pointer to the object, not a copy of it, so the shader or render
      // target must still exist when the stream is dispatched.
      ObjectPayload p;
      memcpy(&p, payload, sizeof p);
      RenderResource* resource = static_cast<RenderResource*>(const_cast<void*>(p.object));
      // Casting to RenderTarget first lets the compiler adjust the address on the way to the
      // RenderResource base; a direct cast from void* would not.
      if (h.type == resource_message::CREATE_RENDER_TARGET)
        resource = static_cast<RenderTarget*>(const_cast<void*>(p.object));
      create(*resource, nullptr);
      break;
    }
    case resource_message::CREATE_TEXTURE: {
      Texture texture(RenderResource::TEXTURE);
      Vector<const void*> pointers(*this);
      read_texture_payload(payload, texture, pointers);
      // No pointers becomes null instead of an empty vector, which is how create is told that
      // there is no initial data.
      create(texture.header(), pointers.empty() ? nullptr : &pointers);
      break;
    }
    case resource_message::RELEASE_VERTEX_STREAM:
    case resource_message::RELEASE_VERTEX_DECLARATION:
    case resource_message::RELEASE_INDEX_STREAM:
    case resource_message::RELEASE_SHADER:
    case resource_message::RELEASE_RENDER_TARGET:
    case resource_message::RELEASE_TEXTURE: {
      // Type and handle are enough to release, so the object that was created may already be gone.
      ReleasePayload p;
      memcpy(&p, payload, sizeof p);
      release(RenderResource{p.type, p.handle});
      break;
    }
    default:
      break;
    }
  });
}

// Builds the gpu side of a resource in the slot found from the handle it already carries. The
// header must be part of the full object for its type, since the cases below cast back to it. data
// depends on the type as well: a vector of pointers for textures, the raw bytes for streams,
// unused for the rest.
void D3DResourceManager::create(RenderResource& resource, const void* data) {
  const u32 pool = pool_of(resource.type);
  const u32 index = RenderResource::handle_index(resource.render_resource_handle);
  if (pool == NO_POOL)
    return;
  // A second create would take another slot and overwrite _remap, leaving the first slot live with
  // no handle that leads to it.
  if (is_live(resource.type, resource.render_resource_handle)) {
    log_warning("D3DResourceManager", "Render resource handle 0x%08x is already live: create ignored",
                resource.render_resource_handle);
    return;
  }
  // The slot is live before the object is made. If making it fails, the handle still counts as
  // live, and release must be called to free the slot.
  const u32 slot = take_slot(pool, index);
  switch (pool) {
  case POOL_TEXTURE:
    _texture_creator->create_texture(_textures[slot], static_cast<Texture&>(resource),
                                     static_cast<const Vector<const void*>*>(data));
    break;
  case POOL_RENDER_TARGET: {
    D3DRenderTargetEntry& entry = *_render_targets[slot];
    RenderTarget& target = static_cast<RenderTarget&>(static_cast<Texture&>(resource));
    if (resource.type == RenderResource::BACK_BUFFER) {
      BackBufferWrapper& wrapper = static_cast<BackBufferWrapper&>(target);
      // The swap chain is looked up by window, and the first one of that window is used, so it has
      // to be created before its back buffer resource. The result is null when the window has none
      // or there is no render device.
      _texture_creator->create_back_buffer(
          entry, wrapper,
          _render_device ? _render_device->swap_chain(reinterpret_cast<uintptr_t>(wrapper.window)) : nullptr);
    } else {
      _texture_creator->create_render_target(entry, target);
    }
    clear_render_target(entry);
    break;
  }
  case POOL_VERTEX_BUFFER:
    // The cast goes from the header to the descriptor around it, which works only while the header
    // is the descriptor's first member. Vertex declarations below depend on the same layout.
    _geometry_creator->create_vertex_buffer(_vertex_buffers[slot], reinterpret_cast<StreamDescriptor&>(resource),
                                            data);
    break;
  case POOL_INDEX_BUFFER:
    _geometry_creator->create_index_buffer(_index_buffers[slot], reinterpret_cast<StreamDescriptor&>(resource),
                                           data);
    break;
  case POOL_DECLARATION:
    create_vertex_declaration(*_declarations[slot], reinterpret_cast<VertexDeclaration&>(resource));
    break;
  case POOL_SHADER: {
    // A shader whose library was reloaded without it has no program: its slot stays empty.
    const CompiledShader* program = static_cast<Shader&>(resource)._program;
    if (program) {
      D3DShader* shader = make_new<D3DShader>(*this);
      shader->create(_render_device, program);
      _shader_programs[slot] = shader;
    }
    break;
  }
  }
}

// Gives a new target known contents: depth 1 and stencil 0, or zero in all four colour channels.
// Only view 0 is cleared, on the immediate context, and a target without that view is left alone.
// The target's own clear_color plays no part here.
void D3DResourceManager::clear_render_target(D3DRenderTargetEntry& entry) {
  if (entry._is_depth) {
    if (!entry._depth_stencil_views.empty() && entry._depth_stencil_views[0])
      _immediate->clear_depth_stencil_view(entry._depth_stencil_views[0].get(),
                                           gpu::CLEAR_DEPTH | gpu::CLEAR_STENCIL, 1.f, 0);
  } else if (!entry._render_target_views.empty() && entry._render_target_views[0]) {
    const f32 zero[4] = {0.f, 0.f, 0.f, 0.f};
    _immediate->clear_render_target_view(entry._render_target_views[0].get(), zero);
  }
}

// Reads only the type and handle, so a bare RenderResource will do. The gpu object goes, but the
// slot and its entry stay for the next take_slot.
void D3DResourceManager::release(const RenderResource& resource) {
  const u32 pool = pool_of(resource.type);
  if (pool == NO_POOL)
    return;
  if (!is_live(resource.type, resource.render_resource_handle)) {
    // Putting the slot on the free list again would hand it to two resources.
    log_warning("D3DResourceManager", "Release of render resource handle 0x%08x, which is not live, ignored",
                resource.render_resource_handle);
    return;
  }
  // Read without a range check, which is_live has just made.
  const u32 slot = _remap[RenderResource::handle_index(resource.render_resource_handle)];
  switch (pool) {
  case POOL_TEXTURE:
    _texture_creator->release_texture(_textures[slot]);
    break;
  case POOL_RENDER_TARGET:
    _texture_creator->release_render_target(*_render_targets[slot]);
    break;
  case POOL_VERTEX_BUFFER:
    _geometry_creator->release_buffer(_vertex_buffers[slot]);
    break;
  case POOL_INDEX_BUFFER:
    _geometry_creator->release_buffer(_index_buffers[slot]);
    break;
  case POOL_DECLARATION:
    release_vertex_declaration(*_declarations[slot], *this);
    break;
  case POOL_SHADER:
    if (D3DShader* shader = _shader_programs[slot]) {
      shader->destroy();
      make_delete(shader);
      // The destructor walks this array and deletes what is not null, so a stale pointer here
      // would be deleted twice.
      _shader_programs[slot] = nullptr;
      ++_shader_releases;
    }
    break;
  }
  // Clearing live is what makes the old handle fail later lookups; _remap keeps its entry. The
  // slot joins the free list last, after its contents have been released.
  PoolBook& book = *_books[pool];
  book.slots[slot].live = false;
  book.free.push_back(slot);
}

void D3DResourceManager::create_resources(const Vector<RenderTarget*>& targets) {
  for (RenderTarget* t : targets)
    create(t->header(), nullptr);
}

// Targets A, B, C in slots 0, 1, 2 are released as C, B, A, leaving 2, 1, 0 on the free list.
// create_resources then pops 0 for A, 1 for B and 2 for C.
void D3DResourceManager::release_resources(const Vector<RenderTarget*>& targets) {
  // Last first: created again in list order, each target takes its own slot back from the free
  // list, so the entries keep belonging to the same targets.
  for (u32 i = targets.size(); i-- > 0;)
    release(targets[i]->header());
}

// Clears a swap chain's targets on the context given, using view 0 of each. Depth targets are
// cleared every time; colour targets only when they are multisampled or ask for it, and then to
// their own clear_color. An unknown swap chain index does nothing.
void D3DResourceManager::clear_swap_chain_targets(gpu::DeviceContext& context, u32 swap_chain) {
  if (!_render_device || swap_chain >= _render_device->swap_chain_count())
    return;
  Vector<RenderTarget*> targets(*this);
  _render_device->swap_chain_render_targets(targets, swap_chain);
  for (RenderTarget* t : targets) {
    // Targets not created yet, or released already, are passed over quietly; render_target() would
    // report each of them as an error.
    if (t->render_resource_handle == RenderResource::NOT_INITIALIZED || !is_live(t->type, t->render_resource_handle))
      continue;
    D3DRenderTargetEntry& entry = *_render_targets[_remap[RenderResource::handle_index(t->render_resource_handle)]];
    if (entry._is_depth) {
      if (!entry._depth_stencil_views.empty() && entry._depth_stencil_views[0])
        context.clear_depth_stencil_view(entry._depth_stencil_views[0].get(), gpu::CLEAR_DEPTH | gpu::CLEAR_STENCIL,
                                         1.f, 0);
    } else if (!entry._render_target_views.empty() && entry._render_target_views[0] &&
               (t->msaa || t->hint_needs_clearing)) {
      context.clear_render_target_view(entry._render_target_views[0].get(), t->clear_color);
    }
  }
}

// Changes the contents of a live resource through the context given. Types other than textures and
// streams are ignored.
void D3DResourceManager::update(gpu::DeviceContext& context, const RenderResource& resource, const void* data) {
  switch (resource.type) {
  case RenderResource::TEXTURE: {
    D3DTextureEntry* entry = texture(resource.render_resource_handle);
    // data is dereferenced as a vector of pointers, so a texture update without data is dropped
    // here. Streams hand a null on to the geometry creator.
    if (entry && data)
      _texture_creator->update_texture(context, *entry, static_cast<const Texture&>(resource),
                                       *static_cast<const Vector<const void*>*>(data));
    break;
  }
  case RenderResource::VERTEX_STREAM:
    if (D3DBufferEntry* entry = vertex_buffer(resource.render_resource_handle))
      _geometry_creator->update_vertex_buffer(context, *entry, reinterpret_cast<const StreamDescriptor&>(resource),
                                              data);
    break;
  case RenderResource::INDEX_STREAM:
    if (D3DBufferEntry* entry = index_buffer(resource.render_resource_handle))
      _geometry_creator->update_index_buffer(context, *entry, reinterpret_cast<const StreamDescriptor&>(resource),
                                             data);
    break;
  default:
    break;
  }
}

// The first half of a split stream update: it changes the entry and needs no context.
// upload_stream then sends the data through a context, so this has to run before it. Any type
// other than INDEX_STREAM is looked up as a vertex stream.
void D3DResourceManager::update_stream_entry(const RenderResource& stream, const void* data) {
  const bool index = stream.type == RenderResource::INDEX_STREAM;
  if (D3DBufferEntry* entry = index ? index_buffer(stream.render_resource_handle)
                                    : vertex_buffer(stream.render_resource_handle))
    _geometry_creator->update_entry(*entry, reinterpret_cast<const StreamDescriptor&>(stream), data, index);
}

// The second half of the split update. It takes the entry as const, so one changed entry can be
// uploaded through more than one context.
void D3DResourceManager::upload_stream(gpu::DeviceContext& context, const RenderResource& stream, const void* data) {
  const bool index = stream.type == RenderResource::INDEX_STREAM;
  // A handle that is not live was reported when the entry was to change.
  if (!is_live(stream.type, stream.render_resource_handle))
    return;
  if (const D3DBufferEntry* entry = index ? index_buffer(stream.render_resource_handle)
                                          : vertex_buffer(stream.render_resource_handle))
    _geometry_creator->upload(context, *entry, reinterpret_cast<const StreamDescriptor&>(stream), data, index);
}

// Works from handles alone, since a handle also encodes its resource type. Both ends must be
// textures; a dead handle is reported by texture() and ends the copy.
void D3DResourceManager::copy(gpu::DeviceContext& context, u32 destination, u32 source, const CopyRegion& region) {
  const u32 dest_type = RenderResource::handle_type(destination);
  const u32 src_type = RenderResource::handle_type(source);
  if (dest_type != src_type) {
    XASSERT(dest_type == src_type);
    return;
  }
  if (dest_type != RenderResource::TEXTURE) {
    XERROR("not implemented");
    return;
  }
  D3DTextureEntry* d = texture(destination);
  D3DTextureEntry* s = texture(source);
  if (!d || !s)
    return;
  // An all-zero region is an empty box: it stands for the whole subresource.
  const bool whole = region.right == 0 && region.bottom == 0 && region.back == 0 && region.left == 0 &&
                     region.top == 0 && region.front == 0;
  // Box wants the three near edges first, then the three far ones. Only six zeros mean the whole
  // subresource: a region with left = 4 and the rest zero is passed on as it stands.
  const gpu::Box box{region.left, region.top, region.front, region.right, region.bottom, region.back};
  _texture_creator->copy_texture(context, *d, *s, whole ? nullptr : &box);
}

// The four state getters return borrowed pointers that last as long as the manager, or null when
// the device refused the description. They take no lock, so calls must not overlap.
gpu::RasterizerState* D3DResourceManager::rasterizer_state(const gpu::RasterizerDesc& desc) {
  return _states->rasterizer.get(*_device, desc);
}
gpu::DepthStencilState* D3DResourceManager::depth_stencil_state(const gpu::DepthStencilDesc& desc) {
  return _states->depth_stencil.get(*_device, desc);
}
gpu::BlendState* D3DResourceManager::blend_state(const gpu::BlendDesc& desc) {
  return _states->blend.get(*_device, desc);
}
gpu::SamplerState* D3DResourceManager::sampler_state(const gpu::SamplerDesc& desc) {
  return _states->sampler.get(*_device, desc);
}

// Returns the shared shader object for this bytecode and adds one use, to be given back through
// release_shader with the same stage. stage is cast straight to ShaderStageKind and also indexes
// _shaders and STAGE_NAMES, so all three must keep one order.
gpu::Shader* D3DResourceManager::shader(u32 stage, const Vector<u8>& bytecode) {
  const gpu::FeatureLevel level = _device->feature_level();
  const auto kind = gpu::ShaderStageKind(stage);
  // A stage the feature level lacks gives null without an error, and nothing is cached or counted.
  if ((kind == gpu::ShaderStageKind::HULL || kind == gpu::ShaderStageKind::DOMAIN) && level < gpu::FEATURE_LEVEL_11_0)
    return nullptr;
  if ((kind == gpu::ShaderStageKind::GEOMETRY || kind == gpu::ShaderStageKind::COMPUTE) &&
      level < gpu::FEATURE_LEVEL_10_0)
    return nullptr;
  Vector<ShaderCacheEntry>& cache = _shaders[stage];
  // Matched by content, so two programs with identical bytecode share one object. The size is
  // compared first, which keeps memcmp inside both buffers.
  for (ShaderCacheEntry& e : cache)
    if (e.size == bytecode.size() && memcmp(e.bytes, bytecode.data(), e.size) == 0) {
      ++e.uses;
      return e.holder->get();
    }
  // The holder is a separate allocation, so it stays put when the cache's vector moves its
  // entries.
  ComHolder<gpu::Shader>* holder = make_new<ComHolder<gpu::Shader>>();
  gpu::Result hr = _device->create_shader(kind, bytecode.data(), bytecode.size(), holder->out());
  if (FAILED(hr)) {
    // Freed first: a fatal error raised as an exception does not come back here.
    make_delete(holder);
    // A compute shader that fails is only a warning; the other stages raise an error, with the
    // owner's name added when one is set, as in "Failed creating pixel shader of water".
    if (kind == gpu::ShaderStageKind::COMPUTE)
      log_warning("D3DResourceManager", "Failed creating compute shader!");
    else
      XERROR("Failed creating %s shader%s%s", STAGE_NAMES[stage], _shader_owner ? " of " : "",
             _shader_owner ? _shader_owner : "");
    return nullptr;
  }
  // The cache keeps its own copy to compare against, since the caller's vector may go away. At
  // least one byte is allocated, so empty bytecode has a block to free as well.
  u8* bytes = static_cast<u8*>(allocate(bytecode.size() ? bytecode.size() : 1, 1));
  memcpy(bytes, bytecode.data(), bytecode.size());
  cache.push_back({bytes, bytecode.size(), holder, 1});
  return holder->get();
}

// Gives back one use, finding the entry by object and not by bytecode. Null, or a shader that is
// not in this stage's cache, is ignored.
void D3DResourceManager::release_shader(u32 stage, gpu::Shader* shader) {
  if (!shader)
    return;
  Vector<ShaderCacheEntry>& cache = _shaders[stage];
  for (u32 i = 0; i < cache.size(); ++i) {
    ShaderCacheEntry& e = cache[i];
    if (e.holder->get() != shader)
      continue;
    // Two requests for the same bytecode leave uses at 2: the first release makes it 1 and keeps
    // the object, the second makes it 0 and frees it. After the erase, e no longer refers to this
    // entry, so the function returns at once.
    if (--e.uses == 0) {
      make_delete(e.holder);
      deallocate(e.bytes);
      cache.erase(cache.begin() + i);
    }
    return;
  }
}

u32 D3DResourceManager::shader_cache_size(u32 stage) const { return _shaders[stage].size(); }

gpu::Shader* D3DResourceManager::vertex_shader(const Vector<u8>& b) { return shader(0, b); }
gpu::Shader* D3DResourceManager::hull_shader(const Vector<u8>& b) { return shader(1, b); }
gpu::Shader* D3DResourceManager::domain_shader(const Vector<u8>& b) { return shader(2, b); }
gpu::Shader* D3DResourceManager::geometry_shader(const Vector<u8>& b) { return shader(3, b); }
gpu::Shader* D3DResourceManager::pixel_shader(const Vector<u8>& b) { return shader(4, b); }
gpu::Shader* D3DResourceManager::compute_shader(const Vector<u8>& b) { return shader(5, b); }
void D3DResourceManager::release_vertex_shader(gpu::Shader* s) { release_shader(0, s); }
void D3DResourceManager::release_hull_shader(gpu::Shader* s) { release_shader(1, s); }
void D3DResourceManager::release_domain_shader(gpu::Shader* s) { release_shader(2, s); }
void D3DResourceManager::release_geometry_shader(gpu::Shader* s) { release_shader(3, s); }
void D3DResourceManager::release_pixel_shader(gpu::Shader* s) { release_shader(4, s); }
void D3DResourceManager::release_compute_shader(gpu::Shader* s) { release_shader(5, s); }

namespace {

// The stage is compared by address and the elements in order, so the same elements listed
// differently make another layout. An entry whose stage was set to null by forget_input_layouts
// matches no real stage.
bool same_key(const D3DShaderStage* stage, const gpu::InputElementDesc* elements, u32 count, const InputLayoutKey& key) {
  if (stage != key.stage || count != key.count)
    return false;
  for (u32 i = 0; i < count; ++i)
    if (!same_element(elements[i], key.elements[i]))
      return false;
  return true;
}

}  // namespace

// Returns the shared layout for a vertex shader stage and element list, adding one use, or null
// when the device refuses the pair. key.stage must not be null, as its bytecode is read. A use is
// given back with release_input_layout or passed to a declaration with adopt_input_layout.
gpu::InputLayout* D3DResourceManager::input_layout(const InputLayoutKey& key) {
  // Held through the device call as well, so two threads asking for the same new pair end up with
  // one layout and two uses.
  ScopedLock lock(&_layout_lock);
  for (InputLayoutEntry& e : _input_layouts) {
    if (same_key(e.stage, e.elements, e.count, key)) {
      ++e.uses;
      return e.holder->get();
    }
  }
  // A pair refused before returns null straight away, without another device call or log line.
  for (const InputLayoutEntry& e : _refused_layouts)
    if (same_key(e.stage, e.elements, e.count, key))
      return nullptr;
  // The key's elements belong to the caller, so the entry keeps a copy. Semantic names are copied
  // as pointers, which same_element relies on.
  auto* elements = static_cast<gpu::InputElementDesc*>(
      allocate((key.count ? key.count : 1) * sizeof(gpu::InputElementDesc), alignof(gpu::InputElementDesc)));
  if (key.count)
    memcpy(elements, key.elements, key.count * sizeof(gpu::InputElementDesc));
  ComHolder<gpu::InputLayout>* holder = make_new<ComHolder<gpu::InputLayout>>();
  // The device checks the elements against the vertex shader's inputs, which is why creating a
  // layout needs the bytecode.
  const Vector<u8>& bytecode = key.stage->stage->bytecode;
  gpu::Result hr = _device->create_input_layout(key.elements, key.count, bytecode.data(), bytecode.size(),
                                                holder->out());
  if (FAILED(hr)) {
    // Data and scripts can pair a shader with geometry that lacks what it reads: the pair is not
    // drawn, and said once, with what the device found (logged just before).
    make_delete(holder);
    // The refused entry takes over the element copy, with no holder and no uses; it stays until
    // its stage is forgotten or the manager goes.
    _refused_layouts.push_back({key.stage, elements, key.count, nullptr, 0});
    log_error("D3DResourceManager", "CreateInputLayout failed. What draws this vertex declaration with this vertex "
              "shader is not drawn");
    return nullptr;
  }
  _input_layouts.push_back({key.stage, elements, key.count, holder, 1});
  return holder->get();
}

// Gives back one use and frees the layout and its elements with the last one. A layout that is not
// in the table is ignored.
void D3DResourceManager::release_input_layout(gpu::InputLayout* layout) {
  ScopedLock lock(&_layout_lock);
  for (u32 i = 0; i < _input_layouts.size(); ++i) {
    InputLayoutEntry& e = _input_layouts[i];
    if (e.holder->get() != layout)
      continue;
    if (--e.uses == 0) {
      make_delete(e.holder);
      deallocate(e.elements);
      _input_layouts.erase(_input_layouts.begin() + i);
    }
    return;
  }
}

// Must run before the stage is freed: entries match by address, so a new stage placed at the same
// address would otherwise pick up the old one's layouts and refusals.
void D3DResourceManager::forget_input_layouts(const D3DShaderStage* stage) {
  for (D3DVertexDeclarationEntry* entry : _declarations) {
    if (!entry)
      continue;
    Vector<D3DInputLayoutUse>& uses = entry->_input_layouts;
    // Runs backwards so that an erase moves only entries already visited. release_input_layout
    // takes _layout_lock itself, which is why this function takes the lock only after the loop.
    for (u32 i = uses.size(); i-- > 0;) {
      if (uses[i].stage != stage)
        continue;
      release_input_layout(uses[i].layout);
      uses.erase(uses.begin() + i);
    }
  }
  // A layout a context has made but not handed over yet keeps its use until then; it no longer
  // matches any stage. Nor does what the stage was refused.
  ScopedLock lock(&_layout_lock);
  for (InputLayoutEntry& e : _input_layouts)
    if (e.stage == stage)
      e.stage = nullptr;
  // Refused entries have no uses to wait for, so they are freed at once.
  for (u32 i = _refused_layouts.size(); i-- > 0;)
    if (_refused_layouts[i].stage == stage) {
      deallocate(_refused_layouts[i].elements);
      _refused_layouts.erase(_refused_layouts.begin() + i);
    }
}

// Hands the use gained from input_layout over to the declaration, which gives it back when the
// stage is forgotten. If the declaration is no longer live, or remember_input_layout returns
// false, the use is released here; otherwise the count would never reach zero.
void D3DResourceManager::adopt_input_layout(u32 declaration, const D3DShaderStage* stage, gpu::InputLayout* layout) {
  D3DVertexDeclarationEntry* entry = vertex_declaration(declaration);
  if (!entry || !remember_input_layout(*entry, stage, layout))
    release_input_layout(layout);
}

}  // namespace tundra
