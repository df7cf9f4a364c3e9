/*
 * Splits the input into a texture description and a DDS image, compiles the two from a scratch
 * source tree and reads the compiled output back as DDS. An output that the reader refuses is a
 * finding, unless skipped accepts the message.
 */
#include "fuzz/engine/image/texture_descriptor_fuzz_target.h"

#include <string>

#include "engine/image/dds.h"
#include "engine/image/texture_resource.h"
#include "engine/renderer/render_resource.h"
#include "fuzz/engine/image/dds_fuzz_target.h"
#include "fuzz/support/fuzz_compile.h"

namespace tundra {

// Images past this size compress for long and reach nothing the small ones do not.
constexpr size_t LARGEST_TEXTURE_INPUT = 1u << 16;

int fuzz_texture_descriptor(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size > LARGEST_TEXTURE_INPUT)
    return 0;
  ensure_memory_globals();
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  // The description comes off the front first; the bytes from at to end then become the image.
  const std::string source = next_part(at, end);
  const ScratchTree tree("texture_descriptor");
  write_part(tree.sources + "/fuzz/x.texture", source);
  write_input(tree.sources + "/fuzz/x.dds", at, size_t(end - at));
  in_both_modes({""}, [&](Allocator& a) {
    compile_source(tree, "fuzz/x.texture", texture_resource::compile, a, [&](CompileOutput& out, DataCompileParams&) {
      TextureImage image(a);
      const FreedSurfaces surfaces{image, a};
      // Set in both passes of in_both_modes, so a refusal of the compiled output reaches the catch
      // below as an exception.
      ErrorModeScope throwing(ERROR_MODE_THROW);
      try {
        InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(out.data, out.size), a), a);
        read_dds(image, in, a, "compiled");
      } catch (const std::runtime_error& e) {
        if (!skipped(e.what()))
          finding("a compiled texture was refused", e.what());
      }
    });
  });
  return 0;
}

}  // namespace tundra
