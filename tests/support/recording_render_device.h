#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "engine/renderer/render_device.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_target.h"

namespace tundra::test {

// One message of a command stream, decoded: its header, its place and a copy of its payload.
struct RecordedMessage {
  u32 type = 0;
  u32 size = 0;
  u32 data_offset = 0;
  u32 position = 0;  // stream offset of the header
  std::vector<u8> payload;

  // The payload (or a record inside it) read as T.
  template <class T> T as(u32 offset = 0) const {
    T t;
    memcpy(static_cast<void*>(&t), payload.data() + offset, sizeof t);
    return t;
  }
};

// An entry of the sorted command list, with the messages it covers.
struct RecordedCommand {
  SortEntry entry;
  std::vector<RecordedMessage> messages;
};

// Decodes every message between two stream offsets.
std::vector<RecordedMessage> decode_messages(const CommandStream& stream, u32 begin, u32 end);

// A render device without a GPU: it keeps every resource message it executes and every command
// it dispatches, in execution order, and checks the handle discipline (no handle created twice,
// none released that is not live). Creating a render target resolves a dependent target's size,
// as a platform device does.
class RecordingRenderDevice : public RenderDevice {
public:
  explicit RecordingRenderDevice(Allocator& backing) : RenderDevice(backing), _command_list(_allocator) {}
  ~RecordingRenderDevice() override;

  void initialize(const void*) override { ++initialize_calls; }
  void reserved() override {}
  void present(u32 swap_chain) override { presented.push_back(swap_chain); }
  void update_resources(u32 count, RenderResourceContext** contexts) override;
  void dispatch(u32 count, RenderContext** contexts) override;

  // A swap chain for a window of that size, and its resizing: the row's instances are
  // re-created, so dependent targets resolve their sizes again.
  BackBufferWrapper* add_window(u32 swap_chain, u32 width, u32 height);
  void resize_window(u32 swap_chain, u32 width, u32 height);
  void remove_window(u32 swap_chain);

  std::vector<RecordedMessage> resource_messages;
  std::vector<RecordedCommand> commands;
  std::vector<u32> presented;
  u32 initialize_calls = 0;
  // Live handles and the object a render target or shader create message named.
  std::map<u32, const void*> live;
  // Problems with the handle discipline, as text.
  std::vector<std::string> errors;

private:
  Vector<SortEntry> _command_list;
  std::vector<BackBufferWrapper*> _back_buffers;  // by swap chain
};

}  // namespace tundra::test
