#include "engine/image/texture_resource.h"

#include "engine/image/dds.h"
#include "engine/renderer/render_resource_context.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"

namespace tundra {
namespace texture_resource {

void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context) {
  const char* text = name->report_name();
  XASSERT_MSG(context != nullptr, "Texture %s is loaded without a render resource context", text);
  RenderResourceContext& resources = *static_cast<RenderResourceContext*>(context);
  // Read first, so that a refused file leaves nothing made behind it.
  TextureImage read(allocator);
  read_dds(read, archive, resources.allocator(), text);
  TextureImage* image = allocator.make_new<TextureImage>(allocator);
  image->image = read.image;
  // A file the reader refused (after a fatal error that returned) gets no device object.
  if (read.image.format != texture_format::UNKNOWN) {
    // The create message carries its own copy of the pointers. The pixels go with the context
    // once the device has run it, so the image keeps no pointers that would dangle then.
    image->_data = read._data;
    resources.alloc(*image);
    image->_data.set_capacity(0);
  }
  return image;
}

void unload(void*, void* resource, Allocator& allocator, void* context) {
  TextureImage* image = static_cast<TextureImage*>(resource);
  XASSERT_MSG(context != nullptr, "A texture is unloaded without a render resource context");
  static_cast<RenderResourceContext*>(context)->release(*image);
  allocator.make_delete(image);
}

}  // namespace texture_resource
}  // namespace tundra
