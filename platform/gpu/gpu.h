#pragma once

#include "foundation/utility/types.h"

namespace tundra {
struct NativeWindow;
}

// The engine's GPU interface: a device that makes resources, views and states, contexts that
// record or issue work, swap chains that show it. Everything here is neutral: no GL or SDL type
// crosses this header. Enumerations keep the numbers compiled libraries and resource files store;
// a zero field in a description means the default.
namespace tundra::gpu {

// What a call reports. Negative values are failures.
enum Result : i32 {
  OK = 0,
  FAIL = -1,            // the call could not be carried out (the reason is logged under "gpu")
  INVALID_ARG = -2,     // a description or argument the device does not accept
  OUT_OF_MEMORY = -3,   // the storage could not be made
  WRONG_THREAD = -4,    // reserved: calls off the GL thread are fatal instead
};
inline bool failed(Result r) { return r < 0; }

enum FeatureLevel : u32 {
  FEATURE_LEVEL_9_1 = 0x9100,
  FEATURE_LEVEL_9_2 = 0x9200,
  FEATURE_LEVEL_9_3 = 0x9300,
  FEATURE_LEVEL_10_0 = 0xa000,
  FEATURE_LEVEL_10_1 = 0xa100,
  FEATURE_LEVEL_11_0 = 0xb000,
};

// Pixel and element formats, by the numbers stored in compiled data.
enum Format : u32 {
  FORMAT_UNKNOWN = 0,
  FORMAT_R32G32B32A32_TYPELESS = 1,
  FORMAT_R32G32B32A32_FLOAT = 2,
  FORMAT_R32G32B32A32_SINT = 4,
  FORMAT_R32G32B32_FLOAT = 6,
  FORMAT_R32G32B32_SINT = 8,
  FORMAT_R16G16B16A16_TYPELESS = 9,
  FORMAT_R16G16B16A16_FLOAT = 10,
  FORMAT_R16G16B16A16_SINT = 14,
  FORMAT_R32G32_FLOAT = 16,
  FORMAT_R32G32_SINT = 18,
  FORMAT_R8G8B8A8_TYPELESS = 27,
  FORMAT_R8G8B8A8_UNORM = 28,
  FORMAT_R8G8B8A8_UNORM_SRGB = 29,
  FORMAT_R16G16_SINT = 38,
  FORMAT_R32_TYPELESS = 39,
  FORMAT_R32_FLOAT = 41,
  FORMAT_R32_UINT = 42,
  FORMAT_R32_SINT = 43,
  FORMAT_R24G8_TYPELESS = 44,
  FORMAT_D24_UNORM_S8_UINT = 45,
  FORMAT_R24_UNORM_X8_TYPELESS = 46,
  FORMAT_R16_TYPELESS = 53,
  FORMAT_R16_FLOAT = 54,
  FORMAT_D16_UNORM = 55,
  FORMAT_R16_UINT = 57,
  FORMAT_R16_SINT = 59,
  FORMAT_BC1_TYPELESS = 70,
  FORMAT_BC1_UNORM = 71,
  FORMAT_BC1_UNORM_SRGB = 72,
  FORMAT_BC2_TYPELESS = 73,
  FORMAT_BC2_UNORM = 74,
  FORMAT_BC2_UNORM_SRGB = 75,
  FORMAT_BC3_TYPELESS = 76,
  FORMAT_BC3_UNORM = 77,
  FORMAT_BC3_UNORM_SRGB = 78,
  FORMAT_BC4_TYPELESS = 79,
  FORMAT_BC4_UNORM = 80,
  FORMAT_BC5_TYPELESS = 82,
  FORMAT_BC5_UNORM = 83,
};

enum Usage : u32 { USAGE_DEFAULT = 0, USAGE_IMMUTABLE = 1, USAGE_DYNAMIC = 2, USAGE_STAGING = 3 };

enum BindFlag : u32 {
  BIND_VERTEX_BUFFER = 0x1,
  BIND_INDEX_BUFFER = 0x2,
  BIND_CONSTANT_BUFFER = 0x4,
  BIND_SHADER_RESOURCE = 0x8,
  BIND_RENDER_TARGET = 0x20,
  BIND_DEPTH_STENCIL = 0x40,
  BIND_UNORDERED_ACCESS = 0x80,
};

enum CpuAccessFlag : u32 { CPU_ACCESS_WRITE = 0x10000, CPU_ACCESS_READ = 0x20000 };

enum ResourceMiscFlag : u32 { RESOURCE_MISC_TEXTURECUBE = 0x4, RESOURCE_MISC_BUFFER_STRUCTURED = 0x40 };

enum MapType : u32 {
  MAP_READ = 1,
  MAP_WRITE = 2,
  MAP_READ_WRITE = 3,
  MAP_WRITE_DISCARD = 4,
  MAP_WRITE_NO_OVERWRITE = 5,
};

enum ClearFlag : u32 { CLEAR_DEPTH = 0x1, CLEAR_STENCIL = 0x2 };

enum SrvDimension : u32 {
  SRV_DIMENSION_UNKNOWN = 0,
  SRV_DIMENSION_BUFFER = 1,
  SRV_DIMENSION_TEXTURE2D = 4,
  SRV_DIMENSION_TEXTURE2DARRAY = 5,
  SRV_DIMENSION_TEXTURE2DMS = 6,
  SRV_DIMENSION_TEXTURE2DMSARRAY = 7,
  SRV_DIMENSION_TEXTURECUBE = 9,
  SRV_DIMENSION_TEXTURECUBEARRAY = 10,
};

enum RtvDimension : u32 {
  RTV_DIMENSION_UNKNOWN = 0,
  RTV_DIMENSION_TEXTURE2D = 4,
  RTV_DIMENSION_TEXTURE2DARRAY = 5,
  RTV_DIMENSION_TEXTURE2DMS = 6,
  RTV_DIMENSION_TEXTURE2DMSARRAY = 7,
};

enum DsvDimension : u32 {
  DSV_DIMENSION_UNKNOWN = 0,
  DSV_DIMENSION_TEXTURE2D = 3,
  DSV_DIMENSION_TEXTURE2DARRAY = 4,
  DSV_DIMENSION_TEXTURE2DMS = 5,
  DSV_DIMENSION_TEXTURE2DMSARRAY = 6,
};

enum UavDimension : u32 {
  UAV_DIMENSION_UNKNOWN = 0,
  UAV_DIMENSION_BUFFER = 1,
  UAV_DIMENSION_TEXTURE2D = 4,
  UAV_DIMENSION_TEXTURE2DARRAY = 5,
};

enum CreateDeviceFlag : u32 { CREATE_DEVICE_DEBUG = 0x2 };

struct BufferDesc {
  u32 byte_width;
  Usage usage;
  u32 bind_flags;
  u32 cpu_access_flags;
  u32 misc_flags;
  u32 structure_byte_stride;  // bytes per element of a structured buffer
};

struct SampleDesc {
  u32 count;    // 0 counts as 1
  u32 quality;
};

struct Texture2DDesc {
  u32 width;
  u32 height;
  u32 mip_levels;  // 0: the whole chain down to 1x1
  u32 array_size;  // slices; a cube has 6 per cube; 0 counts as 1
  Format format;
  SampleDesc sample_desc;
  Usage usage;
  u32 bind_flags;
  u32 cpu_access_flags;
  u32 misc_flags;
};

// Initial or updated data of one subresource: row pitch and slice pitch in bytes (rows of blocks
// for compressed formats).
struct SubresourceData {
  const void* sys_mem;
  u32 sys_mem_pitch;
  u32 sys_mem_slice_pitch;
};

// A region in texels (bytes for buffers); right, bottom and back are exclusive.
struct Box {
  u32 left, top, front, right, bottom, back;
};

struct MappedSubresource {
  void* data;
  u32 row_pitch;
  u32 depth_pitch;
};

// The bytes a map's caller will write, so only they are flushed; [begin, end) from the start of
// the subresource.
struct WrittenRange {
  u32 begin, end;
};

// A zero array_size or mip_levels (or ~0u mip_levels) covers the rest of the resource. For cube
// arrays first_array_slice is the first face and array_size the number of cubes. Buffers use
// first_element and num_elements (0: the whole buffer).
struct ShaderResourceViewDesc {
  Format format;
  SrvDimension view_dimension;
  u32 most_detailed_mip;
  u32 mip_levels;
  u32 first_array_slice;
  u32 array_size;
  u32 first_element;
  u32 num_elements;
};

struct RenderTargetViewDesc {
  Format format;
  RtvDimension view_dimension;
  u32 mip_slice;
  u32 first_array_slice;
  u32 array_size;
};

struct DepthStencilViewDesc {
  Format format;
  DsvDimension view_dimension;
  u32 mip_slice;
  u32 first_array_slice;
  u32 array_size;
};

struct UnorderedAccessViewDesc {
  Format format;
  UavDimension view_dimension;
  u32 mip_slice;
  u32 first_array_slice;
  u32 array_size;
  u32 first_element;
  u32 num_elements;
};

enum Filter : u32 {
  FILTER_MIN_MAG_MIP_POINT = 0x0,
  FILTER_MIN_MAG_POINT_MIP_LINEAR = 0x1,
  FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT = 0x4,
  FILTER_MIN_POINT_MAG_MIP_LINEAR = 0x5,
  FILTER_MIN_LINEAR_MAG_MIP_POINT = 0x10,
  FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 0x11,
  FILTER_MIN_MAG_LINEAR_MIP_POINT = 0x14,
  FILTER_MIN_MAG_MIP_LINEAR = 0x15,
  FILTER_ANISOTROPIC = 0x55,
  FILTER_COMPARISON_MIN_MAG_MIP_POINT = 0x80,
  FILTER_COMPARISON_MIN_MAG_MIP_LINEAR = 0x95,
  FILTER_COMPARISON_ANISOTROPIC = 0xd5,
};

enum TextureAddressMode : u32 {
  TEXTURE_ADDRESS_WRAP = 1,
  TEXTURE_ADDRESS_MIRROR = 2,
  TEXTURE_ADDRESS_CLAMP = 3,
  TEXTURE_ADDRESS_BORDER = 4,
  TEXTURE_ADDRESS_MIRROR_ONCE = 5,
};

enum ComparisonFunc : u32 {
  COMPARISON_NEVER = 1,
  COMPARISON_LESS = 2,
  COMPARISON_EQUAL = 3,
  COMPARISON_LESS_EQUAL = 4,
  COMPARISON_GREATER = 5,
  COMPARISON_NOT_EQUAL = 6,
  COMPARISON_GREATER_EQUAL = 7,
  COMPARISON_ALWAYS = 8,
};

struct SamplerDesc {
  Filter filter;
  TextureAddressMode address_u, address_v, address_w;
  f32 mip_lod_bias;
  u32 max_anisotropy;  // 1 to 16
  ComparisonFunc comparison_func;
  f32 border_color[4];
  f32 min_lod, max_lod;
};

enum FillMode : u32 { FILL_DEFAULT = 0, FILL_WIREFRAME = 2, FILL_SOLID = 3 };
enum CullMode : u32 { CULL_DEFAULT = 0, CULL_NONE = 1, CULL_FRONT = 2, CULL_BACK = 3 };

// Zero enumerations take the device's defaults (solid, cull back). The flags are as they read:
// a zeroed description has depth clipping off, unlike the default state.
struct RasterizerDesc {
  FillMode fill_mode;
  CullMode cull_mode;
  bool front_counter_clockwise;
  i32 depth_bias;  // in steps of the depth format's resolution
  f32 depth_bias_clamp;
  f32 slope_scaled_depth_bias;
  bool depth_clip_enable;
  bool scissor_enable;
  bool multisample_enable;
  bool antialiased_line_enable;
};

enum StencilOp : u32 {
  STENCIL_OP_DEFAULT = 0,  // keep
  STENCIL_OP_KEEP = 1,
  STENCIL_OP_ZERO = 2,
  STENCIL_OP_REPLACE = 3,
  STENCIL_OP_INCR_SAT = 4,
  STENCIL_OP_DECR_SAT = 5,
  STENCIL_OP_INVERT = 6,
  STENCIL_OP_INCR = 7,
  STENCIL_OP_DECR = 8,
};

struct DepthStencilOpDesc {
  StencilOp stencil_fail_op;
  StencilOp stencil_depth_fail_op;
  StencilOp stencil_pass_op;
  ComparisonFunc stencil_func;  // 0: always
};

struct DepthStencilDesc {
  bool depth_enable;
  u32 depth_write_mask;  // 0 none, 1 all
  ComparisonFunc depth_func;  // 0: less
  bool stencil_enable;
  u8 stencil_read_mask;
  u8 stencil_write_mask;
  DepthStencilOpDesc front_face;
  DepthStencilOpDesc back_face;
};

enum Blend : u32 {
  BLEND_DEFAULT = 0,
  BLEND_ZERO = 1,
  BLEND_ONE = 2,
  BLEND_SRC_COLOR = 3,
  BLEND_INV_SRC_COLOR = 4,
  BLEND_SRC_ALPHA = 5,
  BLEND_INV_SRC_ALPHA = 6,
  BLEND_DEST_ALPHA = 7,
  BLEND_INV_DEST_ALPHA = 8,
  BLEND_DEST_COLOR = 9,
  BLEND_INV_DEST_COLOR = 10,
  BLEND_SRC_ALPHA_SAT = 11,
  BLEND_BLEND_FACTOR = 14,
  BLEND_INV_BLEND_FACTOR = 15,
  BLEND_SRC1_COLOR = 16,
  BLEND_INV_SRC1_COLOR = 17,
  BLEND_SRC1_ALPHA = 18,
  BLEND_INV_SRC1_ALPHA = 19,
};

enum BlendOp : u32 {
  BLEND_OP_DEFAULT = 0,  // add
  BLEND_OP_ADD = 1,
  BLEND_OP_SUBTRACT = 2,
  BLEND_OP_REV_SUBTRACT = 3,
  BLEND_OP_MIN = 4,
  BLEND_OP_MAX = 5,
};

enum ColorWrite : u8 { COLOR_WRITE_RED = 1, COLOR_WRITE_GREEN = 2, COLOR_WRITE_BLUE = 4, COLOR_WRITE_ALPHA = 8, COLOR_WRITE_ALL = 15 };

// Zero factors take one (source) and zero (destination).
struct RenderTargetBlendDesc {
  bool blend_enable;
  Blend src_blend, dest_blend;
  BlendOp blend_op;
  Blend src_blend_alpha, dest_blend_alpha;
  BlendOp blend_op_alpha;
  u8 render_target_write_mask;
};

struct BlendDesc {
  bool alpha_to_coverage_enable;
  bool independent_blend_enable;  // off: every target blends as target 0
  RenderTargetBlendDesc render_target[8];
};

enum PrimitiveTopology : u32 {
  PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  PRIMITIVE_TOPOLOGY_LINELIST = 2,
  PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST = 35,
};

enum InputClassification : u32 { INPUT_PER_VERTEX_DATA = 0, INPUT_PER_INSTANCE_DATA = 1 };
constexpr u32 APPEND_ALIGNED_ELEMENT = 0xffffffffu;

struct InputElementDesc {
  const char* semantic_name;
  u32 semantic_index;
  Format format;
  u32 input_slot;  // 0 to 15
  u32 aligned_byte_offset;  // APPEND_ALIGNED_ELEMENT: right after the slot's previous element
  InputClassification input_slot_class;
  u32 instance_data_step_rate;
};

struct Viewport {
  f32 top_left_x, top_left_y, width, height, min_depth, max_depth;
};

struct Rect {
  i32 left, top, right, bottom;
};

struct AdapterDesc {
  char description[128];
  u32 vendor_id, device_id;
};

struct OutputDesc {
  char device_name[64];
  i32 left, top, right, bottom;  // desktop coordinates
};

struct SwapChainDesc {
  u32 width, height;  // 0: the window's client size
  Format format;      // FORMAT_R8G8B8A8_UNORM
  SampleDesc sample_desc;
  u32 buffer_count;
  NativeWindow* window;  // the window presented to (Window::hwnd())
  bool windowed;
};

}  // namespace tundra::gpu
