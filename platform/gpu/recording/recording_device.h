#pragma once

#include <mutex>

#include "foundation/collection/string.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

// A device without a GPU, for table tests of the code above the layer: every call is logged as
// one text line, resources keep real CPU memory that maps hand out, objects are counted and
// referenced as on the GL device, creation fails on request, and command lists replay into it.
namespace tundra::gpu {

class RecordingContext;

class RecordingDevice final : public Device {
public:
  // A device reporting `level`; it lives until release().
  static RecordingDevice* create(Allocator& allocator, FeatureLevel level);

  DeviceContext* immediate_context() override;
  void attach_thread() override {}
  void detach_thread() override {}

  // The next `count` creations of this kind fail (OUT_OF_MEMORY) before any record is kept.
  void fail_next(ObjectKind kind, u32 count = 1);

  // The log: one line per call, in order, on any thread.
  u32 call_count() const;
  String call(u32 index, Allocator& allocator) const;
  // The whole log, one call a line.
  String calls(Allocator& allocator) const;
  void clear_calls();
  void log_call(const char* format, ...) __attribute__((format(printf, 2, 3)));

  RecordingDevice(Allocator& backing, FeatureLevel level);
  ~RecordingDevice() noexcept(false) override;

protected:
  void release_bindings() override;
  Result realize(Object& object, const SubresourceData* initial) override;
  void bury(Object& object) override;
  u32 sample_count_mask(Format) override { return 1 | 4; }

private:
  mutable std::mutex _lock;
  Vector<String> _calls;
  u32 _failures[u32(ObjectKind::COUNT)] = {};
  RecordingContext* _immediate = nullptr;
};

}  // namespace tundra::gpu
