/*
 * Reads bytes as a DDS image and checks that the image's format and its number of surfaces agree.
 * FreedSurfaces returns the surfaces to the allocator on leaving the scope, by exception too.
 */
#include "fuzz/engine/image/dds_fuzz_target.h"

#include "engine/image/dds.h"
#include "engine/renderer/render_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

FreedSurfaces::~FreedSurfaces() {
  for (const void* p : image._data)
    allocator.deallocate(const_cast<void*>(p));
}

int fuzz_dds_reader(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size > 1u << 20)
    return 0;
  const std::initializer_list<const char*> known = {
      "DDS header truncated: fuzz", "Not a DDS image: fuzz", "DDS header of ", "Unsupported DDS type: fuzz",
      "DDS image of ", "DDS image truncated: fuzz", "DDS surface of ",
      "Assertion failed: !compressed || (width % 4 == 0 && height % 4 == 0)\nCompressed DDS"};
  in_both_modes(known, [&](Allocator& a) {
    // Declared before surfaces, so the image is destroyed after the guard that still reads its
    // surface list.
    TextureImage image(a);
    // Surfaces are given back however the read ends, so a leak is the reader's own.
    const FreedSurfaces surfaces{image, a};
    InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
    read_dds(image, archive, a, "fuzz");
    // A format of UNKNOWN marks a refused read, which must leave no surfaces.
    if (image.image.format == texture_format::UNKNOWN && !image._data.empty())
      finding("refusal", "a refused file left surfaces behind");
    // For example, 10 mips of an array size of 6 need 60 surfaces.
    if (image.image.format != texture_format::UNKNOWN &&
        image._data.size() != image.image.mip_levels * image.image.array_size)
      finding("surfaces", "the surface count is not mips times faces");
  });
  return 0;
}

}  // namespace tundra
