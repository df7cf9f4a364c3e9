#pragma once

#include "engine/renderer/render_resource.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class ConstConfigValue;
class RenderDevice;

// The largest side of a texture or render target the render configuration may declare (a target
// that follows the window is held to it as well), and the largest scale of a dependent target:
// larger ones are more than a device makes or a program's memory holds.
constexpr i32 MAX_IMAGE_SIDE = 8192;
constexpr f32 MAX_RENDER_TARGET_SCALE = 4.f;
// What the render targets and textures of one resource set may take together, counted with the
// window (the back buffer the targets follow) at REFERENCE_WINDOW_WIDTH x REFERENCE_WINDOW_HEIGHT:
// a set past it would outgrow the program's memory once the device makes it.
constexpr u64 MAX_RESOURCE_SET_BYTES = u64(4) << 30;
constexpr u32 REFERENCE_WINDOW_WIDTH = 3840, REFERENCE_WINDOW_HEIGHT = 2160;

// A texture the device draws into. A target whose swap chain is -1 is a template: the device keeps
// one instance of it per swap chain (their sizes follow the window), and commands name the
// instance of the swap chain being rendered.
class RenderTarget : public Texture {
public:
  explicit RenderTarget(u32 resource_type = RENDER_TARGET) : Texture(resource_type) {}

  i32 swap_chain = -1;  // -1: a template
  u32 sample_count = 1;
  u32 sample_quality = 0;
  f32 clear_color[4] = {0.f, 0.f, 0.f, 0.f};  // what the clear command fills this target with
  bool msaa = false;                          // sample_count > 1
  bool unused_flag = false;
  bool hint_needs_clearing = false;
  bool bound_for_drawing = false;  // set by the device when it binds the target
};

// A target whose size follows another's (its parent template's instance in the same swap chain),
// scaled and rounded up to an alignment.
class DependentRenderTarget : public RenderTarget {
public:
  DependentRenderTarget() : RenderTarget(DEPENDENT_RENDER_TARGET) {}

  // Takes the parent instance's description (resolving a dependent parent first), keeps its own
  // format unless it is UNKNOWN, and scales and aligns the size; a size that scales to 0 is 1.
  void resolve_size(RenderDevice& device);

  RenderTarget* parent = nullptr;  // the template this target depends on
  f32 w_scale = 1.f, h_scale = 1.f;
  u32 width_align = 1, height_align = 1;
};

// The back buffer of a swap chain, made by the device implementation.
class BackBufferWrapper : public RenderTarget {
public:
  BackBufferWrapper() : RenderTarget(BACK_BUFFER) {}

  const void* window = nullptr;  // the swap chain's key
};

// Finds an earlier entry of the resource set being loaded; null when it has none of that name.
struct RenderResourceLookup {
  RenderResource* (*find)(const void* user, IdString32 name);
  const void* user;
};

// Reads the render target `name` from its entry in a render configuration's resource set: with
// "depends_on" a dependent target of the named earlier entry ("w_scale", "h_scale",
// "width_align", "height_align"), else a plain target ("width", "height", optional alignments);
// both take "image_type", "format" and "hint_needs_clearing". The target is a template made from
// `allocator`. Bad entries are fatal errors naming the target.
RenderTarget* load_render_target(IdString32 name, const ConstConfigValue& entry,
                                 const RenderResourceLookup& lookup, Allocator& allocator);

// The bytes a texture or render target of the configuration takes (all faces, the first mip level
// for a render target, every level of a texture), a target that follows the back buffer counted
// at the reference window.
u64 configured_bytes(const RenderResource& resource);

// The format id of a render-configuration format name; UNKNOWN (15) for a name outside the table,
// which is told apart from "UNKNOWN" itself by `found`.
u32 render_target_format(const char* name, bool* found);
// The format of a configuration entry's "format" (UNKNOWN without one); an unknown name is a
// fatal error "<what> <name> has an unknown format <format>", and `found` false.
u32 config_format(const ConstConfigValue& entry, const char* what, const char* name, bool* found);

}  // namespace tundra
