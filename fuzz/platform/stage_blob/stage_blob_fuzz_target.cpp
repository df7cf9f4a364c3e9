#include "fuzz/platform/stage_blob/stage_blob_fuzz_target.h"

#include <cstring>
#include <stdexcept>

#include "foundation/memory/trace_allocator.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/gpu/stage_blob.h"

namespace tundra {

int fuzz_stage_blob_reader(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size > 1u << 20)
    return 0;
  for (const i32 mode : {i32(ERROR_MODE_THROW), RETURNING_MODE}) {
    ErrorModeScope scope(mode);
    TraceAllocator* trace = new TraceAllocator(nullptr, backing(), false);
    try {
      gpu::StageBlob blob(*trace);
      if (gpu::read_stage_blob(data, u32(size), "fuzz", blob)) {
        Vector<u8> again(*trace);
        gpu::write_stage_blob(blob, again);
        if (again.size() != size || memcmp(again.data(), data, size) != 0)
          finding("round trip", "a blob that reads writes back different bytes");
      }
    } catch (const std::runtime_error& e) {
      expect_known(e.what(), {"Bad shader stage blob (fuzz stage): "});
    }
    if (trace->allocations() != 0)
      finding("leak", "blocks not returned");
    delete trace;
  }
  return 0;
}

}  // namespace tundra
