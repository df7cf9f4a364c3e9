/*
 * Checks that a stage blob which reads is written back byte for byte, once per error mode.
 */
#include "fuzz/platform/stage_blob/stage_blob_fuzz_target.h"

#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "platform/gpu/stage_blob.h"

namespace tundra {

int fuzz_stage_blob_reader(const uint8_t* data, size_t size) {
  using namespace fuzz;
  // The limit is 1 MiB: 1048576 bytes still run, 1048577 are skipped, so the u32 cast below loses
  // nothing.
  if (size > 1u << 20)
    return 0;
  in_both_modes({"Bad shader stage blob (fuzz stage): "}, [&](Allocator& a) {
    gpu::StageBlob blob(a);
    if (gpu::read_stage_blob(data, u32(size), "fuzz", blob)) {
      Vector<u8> again(a);
      gpu::write_stage_blob(blob, again);
      if (again.size() != size || memcmp(again.data(), data, size) != 0)
        finding("round trip", "a blob that reads writes back different bytes");
    }
  });
  return 0;
}

}  // namespace tundra
