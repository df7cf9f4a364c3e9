/*
 * Stands in for a GPU device by decoding the command streams it is given and keeping the messages
 * for tests to inspect. Resource messages also update the map of live handles, and breaches are
 * collected as text rather than stopping the run. The window methods own the back buffers and keep
 * them indexed by swap chain.
 */
#include "tests/support/recording_render_device.h"

#include <string>

#include "engine/renderer/render_messages.h"

namespace tundra::test {

std::vector<RecordedMessage> decode_messages(const CommandStream& stream, u32 begin, u32 end) {
  std::vector<RecordedMessage> out;
  for (u32 pos = begin; pos < end;) {
    CommandStream::Header h;
    memcpy(&h, stream.data() + pos, sizeof h);
    RecordedMessage m;
    m.type = h.type;
    m.size = h.size;
    m.data_offset = h.data_offset;
    m.position = pos;
    const u8* payload = stream.data() + pos + h.data_offset;
    m.payload.assign(payload, payload + (h.size - h.data_offset));
    out.push_back(std::move(m));
    // size runs from the start of the header and leaves out the padding, so the next header is at
    // the next multiple of 4: a message of 13 bytes at 8 is followed by one at 24.
    pos = (pos + h.size + 3) & ~3u;
  }
  return out;
}

RecordingRenderDevice::~RecordingRenderDevice() {
  for (BackBufferWrapper* b : _back_buffers)
    _allocator.make_delete(b);
}

void RecordingRenderDevice::update_resources(u32 count, RenderResourceContext** contexts) {
  for (u32 i = 0; i < count; ++i) {
    const CommandStream& s = contexts[i]->stream();
    for (RecordedMessage& m : decode_messages(s, s.start(), s.write_position())) {
      // Types from COUNT up carry no handle to check here; they are only recorded.
      if (m.type >= resource_message::COUNT) {
        resource_messages.push_back(std::move(m));
        continue;
      }
      u32 handle;
      // Stays null for streams, declarations and textures, so live then holds the handle with no
      // object.
      const void* object = nullptr;
      switch (m.type) {
      case resource_message::CREATE_VERTEX_STREAM:
      case resource_message::CREATE_INDEX_STREAM:
        handle = m.as<StreamPayload>().descriptor.header.render_resource_handle;
        break;
      case resource_message::CREATE_VERTEX_DECLARATION:
        handle = m.as<RenderResource>().render_resource_handle;
        break;
      case resource_message::CREATE_SHADER:
        object = m.as<ObjectPayload>().object;
        handle = static_cast<const RenderResource*>(object)->render_resource_handle;
        break;
      case resource_message::CREATE_RENDER_TARGET: {
        object = m.as<ObjectPayload>().object;
        RenderTarget* t = const_cast<RenderTarget*>(static_cast<const RenderTarget*>(object));
        // A dependent target takes its size from this device at the moment its create message is
        // executed, so a resize has to create it again.
        if (t->type == RenderResource::DEPENDENT_RENDER_TARGET)
          static_cast<DependentRenderTarget*>(t)->resolve_size(*this);
        handle = t->render_resource_handle;
        break;
      }
      case resource_message::CREATE_TEXTURE:
        handle = m.as<TexturePayload>().handle;
        break;
      default:
        handle = m.as<ReleasePayload>().handle;
        break;
      }
      // Relies on the numbering of the message types: even ones create, odd ones release. A
      // message that breaks the rule is still recorded.
      if (m.type % 2 == 0) {
        if (!live.emplace(handle, object).second)
          errors.push_back("created twice: " + std::to_string(handle));
      } else if (!live.erase(handle)) {
        errors.push_back("released but not live: " + std::to_string(handle));
      }
      resource_messages.push_back(std::move(m));
    }
  }
}

void RecordingRenderDevice::dispatch(u32 count, RenderContext** contexts) {
  prepare_command_list(_command_list, count, contexts);
  // The list gives the execution order; the messages are copied out of the entry's own context.
  for (const SortEntry& e : _command_list)
    commands.push_back({e, decode_messages(*e.context, e.offset, e.offset + e.size)});
}

// swap_chain may be at most the number of windows so far, as it is the place of insertion. The
// handle is allocated directly, without a create message, so it does not appear in live.
BackBufferWrapper* RecordingRenderDevice::add_window(u32 swap_chain, u32 width, u32 height) {
  BackBufferWrapper* b = _allocator.make_new<BackBufferWrapper>();
  b->image.format = texture_format::R8G8B8A8;
  b->image.width = width;
  b->image.height = height;
  b->swap_chain = i32(swap_chain);
  b->render_resource_handle = handles().allocate(RenderResource::RENDER_TARGET);
  _back_buffers.insert(_back_buffers.begin() + swap_chain, b);
  add_swap_chain(swap_chain, b);
  return b;
}

void RecordingRenderDevice::resize_window(u32 swap_chain, u32 width, u32 height) {
  BackBufferWrapper* b = _back_buffers[swap_chain];
  // The back buffer changes first, in place, so that targets re-created below can resolve against
  // the new size.
  b->image.width = width;
  b->image.height = height;
  Vector<RenderTarget*> targets(_allocator);
  swap_chain_render_targets(targets, swap_chain);
  RenderResourceContext* context = create_resource_context();
  for (RenderTarget* t : targets) {
    if (t == b)
      continue;
    // The release comes before the create; the other way round, a handle still live would be
    // reported as created twice.
    context->release(*t);
    context->alloc(*t);
  }
  update_resources(1, &context);
  release_resource_context(context);
}

void RecordingRenderDevice::remove_window(u32 swap_chain) {
  remove_swap_chain(swap_chain);
  BackBufferWrapper* b = _back_buffers[swap_chain];
  // The handle must be given back while the wrapper still exists.
  handles().free(b->render_resource_handle);
  _allocator.make_delete(b);
  _back_buffers.erase(_back_buffers.begin() + swap_chain);
  // Later windows move down one place: after removing 0 of three, windows 1 and 2 become 0 and 1.
  for (u32 i = swap_chain; i < _back_buffers.size(); ++i)
    _back_buffers[i]->swap_chain = i32(i);
}

}  // namespace tundra::test
