// A job module for the tests: output uid 1 = input uid 0 x the factor of input uid 2 (a stride-0
// stream shared by every item) + 1, item by item. Like every job module it reads the descriptor
// directly, allocates nothing and keeps no state.

#include "foundation/thread/workload_streams.h"

namespace {

const tundra::WorkloadStream* find(const tundra::Vector<tundra::WorkloadStream>& list, tundra::i32 uid) {
  for (tundra::u32 i = 0; i < list.size(); ++i) {
    if (list[i].uid == uid)
      return &list[i];
  }
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void update_kernel(tundra::WorkloadStreams streams) {
  const tundra::JobDescriptor* d = streams.descriptor();
  const tundra::WorkloadStream* in = find(d->_inputs, 0);
  const tundra::WorkloadStream* factor = find(d->_inputs, 2);
  const tundra::WorkloadStream* out = find(d->_outputs, 1);
  const tundra::u32 f = *static_cast<const tundra::u32*>(factor->data);
  for (tundra::u32 i = 0; i < d->_count; ++i) {
    const tundra::u32 v = *reinterpret_cast<const tundra::u32*>(static_cast<const char*>(in->data) + i * in->stride);
    *reinterpret_cast<tundra::u32*>(static_cast<char*>(out->data) + i * out->stride) = v * f + 1;
  }
}
