#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Reads one input as a stage blob in both error modes; a blob that reads must write back to the
// same bytes.
int fuzz_stage_blob_reader(const uint8_t* data, size_t size);

}  // namespace tundra
