#pragma once

#include <cstdarg>
#include <mutex>

#include "foundation/collection/string.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/recording/call_record.h"

// A device without a GPU, for table tests of the code above the layer: every call is logged as
// one text line and as a record (call_record.h), resources keep real CPU memory that maps hand
// out, objects are counted and referenced as on the GL device, creation fails on request, and
// command lists replay into it.
namespace tundra::gpu {

class RecordingContext;

class RecordingDevice : public Device {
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
  // The same log as records: the call at index (a record of Call::COUNT past the end), or all.
  CallRecord record(u32 index) const;
  Vector<CallRecord> records(Allocator& allocator) const;
  void clear_calls();
  // Logs a line of text, its record a Call::TEXT one.
  void log_call(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void log_call(const CallRecord& record, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  RecordingDevice(Allocator& backing, FeatureLevel level);
  ~RecordingDevice() noexcept(false) override;

protected:
  void release_bindings() override;
  Result realize(Object& object, const SubresourceData* initial) override;
  void bury(Object& object) override;
  u32 sample_count_mask(Format) override { return 1 | 4; }

private:
  void append(const CallRecord& record, const char* format, va_list args);

  mutable std::mutex _lock;
  Vector<String> _calls;
  Vector<CallRecord> _records;  // one for each line of _calls
  u32 _failures[u32(ObjectKind::COUNT)] = {};
  RecordingContext* _immediate = nullptr;
};

}  // namespace tundra::gpu
