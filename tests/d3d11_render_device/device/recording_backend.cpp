/*
 * Plays the part of the graphics system from a script and writes down what it is asked. The
 * factory builds its adapters from the backend's scripts, adapters build outputs on demand, and
 * each swap chain creates its back buffer as a texture on the device it is given. All of them hold
 * a reference to the one backend, whose log, allocator and object count they share, so the backend
 * must outlive them. Ownership runs from factory to adapters to outputs, so releasing the factory
 * ends every adapter and output pointer it handed out.
 */
#include "tests/d3d11_render_device/device/recording_backend.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/gpu/swap_chain.h"

namespace tundra::test {

void RecordingBackend::add(const char* format, ...) {
  // Longer lines are cut to 511 characters and still end in a null.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log.push_back(text);
}

class RecordingOutput final : public gpu::Output {
public:
  explicit RecordingOutput(u32 index) : _index(index) {}
  void get_desc(gpu::OutputDesc* desc) override {
    *desc = gpu::OutputDesc{};
    snprintf(desc->device_name, sizeof desc->device_name, "output %u", _index);
  }
  u32 _index;
};

class RecordingAdapter final : public gpu::Adapter {
public:
  RecordingAdapter(RecordingBackend& backend, const RecordingBackend::AdapterScript& script)
      : _backend(backend), _script(script) {}
  ~RecordingAdapter() override {
    // Callers of enum_outputs get plain pointers without a reference of their own; the outputs
    // live exactly as long as the adapter.
    for (RecordingOutput* o : _outputs) {
      _backend.allocator().make_delete(o);
      --_backend.live_objects;
    }
  }
  gpu::Result get_desc(gpu::AdapterDesc* desc) override {
    *desc = gpu::AdapterDesc{};
    if (_script.desc_fails)
      return gpu::FAIL;
    snprintf(desc->description, sizeof desc->description, "%s", _script.description.c_str());
    return gpu::OK;
  }
  gpu::Result enum_outputs(u32 index, gpu::Output** out) override {
    *out = nullptr;
    if (index >= _script.outputs)
      return gpu::NOT_FOUND;
    // Fills the list up to the index, so an output's position matches its number: asking for 2
    // first makes 0, 1 and 2. Asking again returns the same object and leaves the count alone.
    while (_outputs.size() <= index) {
      _outputs.push_back(_backend.allocator().make_new<RecordingOutput>(u32(_outputs.size())));
      ++_backend.live_objects;
    }
    *out = _outputs[index];
    return gpu::OK;
  }
  const std::string& name() const { return _script.description; }

private:
  RecordingBackend& _backend;
  // A copy, so changing the backend's scripts later affects only factories made afterwards.
  RecordingBackend::AdapterScript _script;
  std::vector<RecordingOutput*> _outputs;
};

class RecordingSwapChain final : public gpu::SwapChain {
public:
  RecordingSwapChain(RecordingBackend& backend, gpu::Device& device, const gpu::SwapChainDesc& desc, u32 number)
      : _backend(backend), _device(device), _desc(desc), _number(number) {}
  ~RecordingSwapChain() override {
    if (_back)
      _back->release();
  }

  gpu::Result make_back_buffer() {
    // Each zero side takes the window's size by itself: 0 x 600 with a window 64 wide gives 64 x
    // 600. The result is stored in the description, so get_desc reports the real size.
    if (_desc.width == 0)
      _desc.width = _backend.window_width;
    if (_desc.height == 0)
      _desc.height = _backend.window_height;
    gpu::Texture2DDesc td{};
    td.width = _desc.width;
    td.height = _desc.height;
    td.mip_levels = 1;
    td.array_size = 1;
    // Typeless, so that both plain and sRGB views can be made on the texture; the format asked for
    // in the description is not used here.
    td.format = gpu::FORMAT_R8G8B8A8_TYPELESS;
    td.sample_desc = _desc.sample_desc;
    td.bind_flags = gpu::BIND_RENDER_TARGET | gpu::BIND_SHADER_RESOURCE;
    gpu::Texture2D* back = nullptr;
    const gpu::Result r = _device.create_texture_2d(td, nullptr, &back);
    if (gpu::failed(r))
      return r;
    // The old buffer goes only once the new one exists, so a failed creation leaves the chain with
    // the buffer it had.
    if (_back)
      _back->release();
    _back = back;
    return gpu::OK;
  }

  gpu::Result present(u32 interval, u32 flags) override {
    _backend.add("present %u %u %u", _number, interval, flags);
    return gpu::OK;
  }
  gpu::Result get_buffer(u32 index, gpu::Texture2D** out) override {
    *out = index == 0 ? _back : nullptr;
    if (!*out)
      return gpu::INVALID_ARG;
    // The caller gets a reference of its own and must release it; the chain keeps the one it
    // holds.
    _back->add_ref();
    return gpu::OK;
  }
  gpu::Result resize_buffers(u32 count, u32 width, u32 height, gpu::Format format, u32 flags) override {
    _backend.add("resize_buffers %u %u %u %u %u %u", _number, count, width, height, u32(format), flags);
    // Zero sizes again mean the window's size. The count, format and flags are only logged.
    _desc.width = width;
    _desc.height = height;
    return make_back_buffer();
  }
  gpu::Result set_fullscreen_state(bool fullscreen, gpu::Output* output) override {
    gpu::OutputDesc od{};
    if (output)
      output->get_desc(&od);
    _backend.add("set_fullscreen_state %u %d %s", _number, fullscreen ? 1 : 0, output ? od.device_name : "null");
    _desc.windowed = !fullscreen;
    return gpu::OK;
  }
  gpu::Result get_desc(gpu::SwapChainDesc* desc) override {
    *desc = _desc;
    return gpu::OK;
  }
  void set_capture(gpu::Image*) override {}
  void release() override {
    // Logged first, because the number is gone once the object deletes itself.
    _backend.add("release swap_chain %u", _number);
    _backend.allocator().make_delete(this);
  }

  gpu::Texture2D* back() const { return _back; }

private:
  RecordingBackend& _backend;
  gpu::Device& _device;
  gpu::SwapChainDesc _desc;
  u32 _number;
  gpu::Texture2D* _back = nullptr;
};

class RecordingFactory final : public gpu::Factory {
public:
  explicit RecordingFactory(RecordingBackend& backend) : _backend(backend) {
    for (const RecordingBackend::AdapterScript& s : backend.adapters) {
      _adapters.push_back(backend.allocator().make_new<RecordingAdapter>(backend, s));
      ++backend.live_objects;
    }
  }
  ~RecordingFactory() override {
    for (RecordingAdapter* a : _adapters) {
      _backend.allocator().make_delete(a);
      --_backend.live_objects;
    }
  }
  gpu::Result enum_adapters(u32 index, gpu::Adapter** out) override {
    *out = index < _adapters.size() ? _adapters[index] : nullptr;
    return *out ? gpu::OK : gpu::NOT_FOUND;
  }
  gpu::Result create_swap_chain(gpu::Device* device, const gpu::SwapChainDesc& desc, gpu::SwapChain** out) override {
    *out = nullptr;
    // Logged before the failure check, so refused attempts leave a line too.
    _backend.add("create_swap_chain %s %u %u %u %u %u", desc.window ? "window" : "null", desc.width, desc.height,
                 u32(desc.format), desc.sample_desc.count, desc.buffer_count);
    if (_backend.fail_swap_chain || !device)
      return gpu::FAIL;
    // The number is used up even if the back buffer then fails, but not when the script refuses
    // the chain above.
    auto* chain = _backend.allocator().make_new<RecordingSwapChain>(_backend, *device, desc, _backend._chains++);
    if (gpu::failed(chain->make_back_buffer())) {
      // The half-made chain goes through release, so the log shows its "release swap_chain" line.
      chain->release();
      return gpu::FAIL;
    }
    *out = chain;
    return gpu::OK;
  }
  gpu::Result make_window_association(NativeWindow*, u32 flags) override {
    _backend.add("make_window_association %u", flags);
    return gpu::OK;
  }
  void release() override {
    _backend.add("release factory");
    _backend.allocator().make_delete(this);
  }

private:
  RecordingBackend& _backend;
  std::vector<RecordingAdapter*> _adapters;
};

// On the test's allocator rather than the device's, so a factory never released fails the test
// instead of ending the run in the device's leak check.
gpu::Result RecordingBackend::create_factory(Allocator&, gpu::Factory** out) {
  *out = _allocator.make_new<RecordingFactory>(*this);
  return gpu::OK;
}

gpu::Result RecordingBackend::create_device(gpu::Factory*, gpu::Adapter* adapter, DriverType driver, u32 flags,
                                            const gpu::FeatureLevel* levels, u32 level_count, Allocator& allocator,
                                            gpu::Device** out, gpu::FeatureLevel* obtained,
                                            gpu::DeviceContext** immediate) {
  std::string asked;
  // The major version is in bits 12 to 15 and the minor in bits 8 to 11: 0xb000 gives "11_0" and
  // 0xa100 gives "10_1".
  for (u32 i = 0; i < level_count; ++i)
    asked += (i ? "," : "") + std::to_string(u32(levels[i]) >> 12 & 0xf) + "_" + std::to_string(u32(levels[i]) >> 8 & 0xf);
  // The cast holds only for adapters that came from this backend's own factory.
  add("create_device %s %u %u %s", adapter ? static_cast<RecordingAdapter*>(adapter)->name().c_str() : "null",
      u32(driver), flags, asked.c_str());
  *out = nullptr;
  // A null adapter is refused as well, not replaced by a default one. On failure the obtained
  // level and the immediate context are not written.
  if (fail_device || !adapter)
    return gpu::FAIL;
  // The requested levels do not affect the outcome: the device gets the scripted level even if it
  // was not in the list.
  device = make_device ? make_device(allocator, level) : gpu::RecordingDevice::create(allocator, level);
  *out = device;
  *obtained = level;
  *immediate = device->immediate_context();
  return gpu::OK;
}

}  // namespace tundra::test
