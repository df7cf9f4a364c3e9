#pragma once

#include <map>
#include <vector>

#include "engine/renderer/state_reflection.h"
#include "tests/support/recording_render_device.h"

namespace tundra::test {

// A current stream set a world-side object can be bound to, and the records of its serial stream.
struct StateStreams {
  explicit StateStreams(Allocator& a) : set(a, &a), current(&set) {}

  void bind(RenderStateObject& state, u32 handle) {
    state.handle = handle;
    state.current_set = &current;
  }
  std::vector<RecordedMessage> records() const {
    const CommandStream& s = set.stream(0);
    return decode_messages(s, s.start(), s.write_position());
  }

  StateStreamSet set;
  StateStreamSet* current;
};

// The render world's handle table, as far as registration needs it.
class TableLookup : public RenderObjectLookup {
public:
  RenderObject* lookup(u32 handle) override {
    auto it = objects.find(handle);
    return it == objects.end() ? nullptr : it->second;
  }
  std::map<u32, RenderObject*> objects;
};

}  // namespace tundra::test
