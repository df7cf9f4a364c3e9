/*
 * Stands in for a graphics device by logging calls instead of drawing. Context methods build a
 * CallRecord and a matching text line and pass both to log_call, and append stores them as a pair
 * under one lock. realize gives buffers and textures zeroed CPU memory, map hands out pointers
 * into it, and bury frees it. The context also holds references to what is bound; deleting it does
 * not drop them, so release_bindings has to run before the device's destructor. The lock covers
 * the log and the failure counters, not the bindings.
 */
#include "platform/gpu/recording/recording_device.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/gpu/command_list.h"

namespace tundra::gpu {

namespace {

// "#id" of an object, or "null".
struct Name {
  // Room for '#', the 20 digits of the largest 64-bit id and the terminator, 22 bytes in all. A
  // temporary Name lasts to the end of the full expression, so its text stays valid through the
  // log_call it is passed to.
  char text[24];
  explicit Name(const Object* o) {
    if (o)
      snprintf(text, sizeof text, "#%llu", static_cast<unsigned long long>(o->id()));
    else
      snprintf(text, sizeof text, "null");
  }
};

// The ids of a list of objects, comma separated.
struct Names {
  char text[512];
  Names(Object* const* list, u32 count) {
    u32 used = 0;
    text[0] = 0;
    // An entry takes at most 22 characters with its comma, so stopping 24 bytes short of the end
    // keeps `used` inside the buffer. Longer lists are cut off in the text only. A null list
    // prints "null" for each entry.
    for (u32 i = 0; i < count && used < sizeof text - 24; ++i)
      used += snprintf(text + used, sizeof text - used, "%s%s", i ? "," : "",
                       Name(list ? list[i] : nullptr).text);
  }
};

// Appends the box's bounds, when there is one.
CallRecord& with_box(CallRecord& r, const Box* box) {
  // A null box adds nothing, so a copy record has 5 numbers for a whole subresource and 11 with a
  // box.
  if (box)
    r.numbers(box->left, box->top, box->front, box->right, box->bottom, box->back);
  return r;
}

// Size of a resource's CPU memory. The casts are unchecked, so it must be a Buffer or a Texture2D.
u32 byte_size(Resource& r) {
  if (r.is_buffer())
    return static_cast<Buffer&>(r).desc().byte_width;
  auto& t = static_cast<Texture2D&>(r);
  // The offset one past the last subresource is the total size.
  return t.cpu_offset(t.subresource_count());
}

}  // namespace

// Logs every call; maps hand out the resource's own memory.
class RecordingContext final : public DeviceContext {
public:
  explicit RecordingContext(RecordingDevice& device) : _d(device) {}

  void clear_render_target_view(RenderTargetView* v, const f32 c[4]) override {
    CallRecord r = CallRecord(Call::CLEAR_RENDER_TARGET_VIEW).object(v);
    _d.log_call(r.numbers(c[0], c[1], c[2], c[3]), "clear_render_target_view %s %g %g %g %g", Name(v).text, c[0], c[1], c[2], c[3]);
  }
  void clear_depth_stencil_view(DepthStencilView* v, u32 flags, f32 depth, u8 stencil) override {
    _d.log_call(CallRecord(Call::CLEAR_DEPTH_STENCIL_VIEW).object(v).numbers(flags, depth, stencil),
                "clear_depth_stencil_view %s %u %g %u", Name(v).text, flags, depth, stencil);
  }
  void copy_subresource_region(Resource* dst, u32 ds, u32 x, u32 y, u32 z, Resource* src, u32 ss,
                               const Box* box) override {
    CallRecord r = CallRecord(Call::COPY_SUBRESOURCE_REGION).objects(dst, src);
    // Only logged: neither resource's cpu_data changes. The text says just "box" or "whole", while
    // the bounds go in the record.
    _d.log_call(with_box(r.numbers(ds, x, y, z, ss), box), "copy_subresource_region %s %u %u %u %u %s %u %s", Name(dst).text,
                ds, x, y, z, Name(src).text, ss, box ? "box" : "whole");
  }
  void update_subresource(Resource* dst, u32 sub, const Box* box, const void*, u32 row_pitch,
                          u32 depth_pitch) override {
    CallRecord r = CallRecord(Call::UPDATE_SUBRESOURCE).object(dst);
    // The source pointer goes unused and cpu_data keeps its bytes. The depth pitch appears in the
    // record only.
    _d.log_call(with_box(r.numbers(sub, row_pitch, depth_pitch), box), "update_subresource %s %u %s %u", Name(dst).text, sub,
                box ? "box" : "whole", row_pitch);
  }
  // Logs the attempt before checking it, so a refused map still shows up in the log. The result is
  // reset first, so a failure leaves no stale pointer from an earlier map.
  Result map(Resource* r, u32 sub, MapType type, u32 flags, MappedSubresource* m,
             const WrittenRange* written) override {
    *m = MappedSubresource{};
    CallRecord record = CallRecord(Call::MAP).object(r).numbers(sub, type, flags);
    if (written)
      record.numbers(written->begin, written->end);
    _d.log_call(record, "map %s %u %u", Name(r).text, sub, type);
    // `mapped` keeps one bit per subresource in 64 bits, so indices from 64 up are refused before
    // they reach the shift, which would be undefined for them.
    if (!r || !r->cpu_data || sub >= r->subresource_count() || sub >= 64 ||
        r->usage() == USAGE_DEFAULT || r->usage() == USAGE_IMMUTABLE)
      return INVALID_ARG;
    // fetch_or sets the bit and returns the earlier mask in one step, so a subresource can be
    // mapped once until its unmap. For sub 3 the bit is 8: the first map finds it clear, a second
    // finds it set and gets FAIL.
    if (r->mapped.fetch_or(u64(1) << sub) & (u64(1) << sub))
      return FAIL;
    if (r->is_buffer()) {
      m->data = r->cpu_data;
      // A buffer counts as a single row, so both pitches are its whole size.
      m->row_pitch = m->depth_pitch = byte_size(*r);
    } else {
      auto* t = static_cast<Texture2D*>(r);
      // Subresources run through the mips of one array slice before the next: with 4 mips, sub 5
      // is mip 1 of slice 1.
      u32 mip = sub % t->desc().mip_levels;
      m->data = r->cpu_data + t->cpu_offset(sub);
      m->row_pitch = t->row_pitch(mip);
      m->depth_pitch = t->row_pitch(mip) * t->row_count(mip);
    }
    return OK;
  }
  void unmap(Resource* r, u32 sub) override {
    _d.log_call(CallRecord(Call::UNMAP).object(r).numbers(sub), "unmap %s %u", Name(r).text, sub);
    // Clears this subresource's bit alone, leaving other maps in place.
    if (r && sub < 64)
      r->mapped.fetch_and(~(u64(1) << sub));
  }
  void flush() override { _d.log_call(CallRecord(Call::FLUSH), "flush"); }
  Result read_back(Resource*, u32, Image&) override { return FAIL; }

  void ia_set_input_layout(InputLayout* l) override {
    bind(_layout, l);
    _d.log_call(CallRecord(Call::IA_SET_INPUT_LAYOUT).object(l), "ia_set_input_layout %s",
                Name(l).text);
  }
  void ia_set_vertex_buffers(u32 start, u32 count, Buffer* const* b, const u32* strides,
                             const u32* offsets) override {
    CallRecord r = CallRecord(Call::IA_SET_VERTEX_BUFFERS).numbers(start);
    // Each buffer adds its id and a stride and offset pair: start 2 with two buffers gives five
    // numbers, the 2 and then both pairs. A missing array counts as nulls or zeros.
    for (u32 i = 0; i < count; ++i)
      r.object(b ? b[i] : nullptr).numbers(strides ? strides[i] : 0, offsets ? offsets[i] : 0);
    _d.log_call(r, "ia_set_vertex_buffers %u %s %u %u", start,
                Names(reinterpret_cast<Object* const*>(b), count).text, strides ? strides[0] : 0,
                offsets ? offsets[0] : 0);
    // Slots past 15 are logged but not bound, which keeps the writes inside the 16 entries
    // reserved for vertex buffers.
    for (u32 i = 0; i < count && start + i < 16; ++i)
      bind(_vertex_buffers[start + i], b ? b[i] : nullptr);
  }
  void ia_set_index_buffer(Buffer* b, Format format, u32 offset) override {
    bind(_index_buffer, b);
    _d.log_call(CallRecord(Call::IA_SET_INDEX_BUFFER).object(b).numbers(format, offset),
                "ia_set_index_buffer %s %u %u", Name(b).text, format, offset);
  }
  void ia_set_primitive_topology(PrimitiveTopology t) override {
    _d.log_call(CallRecord(Call::IA_SET_PRIMITIVE_TOPOLOGY).numbers(t),
                "ia_set_primitive_topology %u", t);
  }
  void set_shader(ShaderStageKind stage, Shader* s) override {
    bind(_shaders[u32(stage)], s);
    _d.log_call(CallRecord(Call::SET_SHADER, stage).object(s), "set_shader %s %s",
                stage_kind_name(stage), Name(s).text);
  }
  void set_constant_buffers(ShaderStageKind stage, u32 start, u32 count,
                            Buffer* const* b) override {
    slots(Call::SET_CONSTANT_BUFFERS, stage, start, count, reinterpret_cast<Object* const*>(b));
  }
  void set_shader_resources(ShaderStageKind stage, u32 start, u32 count,
                            ShaderResourceView* const* v) override {
    slots(Call::SET_SHADER_RESOURCES, stage, start, count, reinterpret_cast<Object* const*>(v));
  }
  void set_samplers(ShaderStageKind stage, u32 start, u32 count,
                    SamplerState* const* s) override {
    slots(Call::SET_SAMPLERS, stage, start, count, reinterpret_cast<Object* const*>(s));
  }
  void cs_set_unordered_access_views(u32 start, u32 count,
                                     UnorderedAccessView* const* v) override {
    slots(Call::CS_SET_UNORDERED_ACCESS_VIEWS, ShaderStageKind::COMPUTE, start, count,
          reinterpret_cast<Object* const*>(v));
  }
  void rs_set_state(RasterizerState* s) override {
    bind(_states[0], s);
    _d.log_call(CallRecord(Call::RS_SET_STATE).object(s), "rs_set_state %s", Name(s).text);
  }
  void rs_set_viewports(u32 count, const Viewport* v) override {
    CallRecord r = CallRecord(Call::RS_SET_VIEWPORTS).numbers(count);
    for (u32 i = 0; i < count; ++i)
      r.numbers(v[i].top_left_x, v[i].top_left_y, v[i].width, v[i].height, v[i].min_depth,
                v[i].max_depth);
    _d.log_call(r, "rs_set_viewports %u %g %g %g %g", count, count ? v[0].top_left_x : 0,
                count ? v[0].top_left_y : 0, count ? v[0].width : 0, count ? v[0].height : 0);
  }
  void rs_set_scissor_rects(u32 count, const Rect* s) override {
    CallRecord r = CallRecord(Call::RS_SET_SCISSOR_RECTS).numbers(count);
    for (u32 i = 0; i < count; ++i)
      r.numbers(s[i].left, s[i].top, s[i].right, s[i].bottom);
    _d.log_call(r, "rs_set_scissor_rects %u %d %d %d %d", count, count ? s[0].left : 0,
                count ? s[0].top : 0, count ? s[0].right : 0, count ? s[0].bottom : 0);
  }
  void om_set_render_targets(u32 count, RenderTargetView* const* t,
                             DepthStencilView* depth) override {
    CallRecord r = CallRecord(Call::OM_SET_RENDER_TARGETS).numbers(count);
    // A null target still adds an id of 0, so the depth view's id keeps its place: with two
    // targets it is ids[2].
    for (u32 i = 0; i < count; ++i)
      r.object(t ? t[i] : nullptr);
    _d.log_call(r.object(depth), "om_set_render_targets %s %s",
                Names(reinterpret_cast<Object* const*>(t), count).text, Name(depth).text);
    // Replaces all eight slots, unlike the vertex buffer setter, which touches only its range: a
    // count of 2 unbinds targets 2 to 7.
    for (u32 i = 0; i < 8; ++i)
      bind(_targets[i], i < count && t ? t[i] : nullptr);
    bind(_depth, depth);
  }
  void om_set_depth_stencil_state(DepthStencilState* s, u32 ref) override {
    bind(_states[1], s);
    _d.log_call(CallRecord(Call::OM_SET_DEPTH_STENCIL_STATE).object(s).numbers(ref),
                "om_set_depth_stencil_state %s %u", Name(s).text, ref);
  }
  void om_set_blend_state(BlendState* s, const f32 f[4], u32 mask) override {
    bind(_states[2], s);
    const f32 one[4] = {1, 1, 1, 1};
    // A null factor is logged as four 1s, so it compares equal to passing them explicitly.
    const f32* factor = f ? f : one;
    _d.log_call(CallRecord(Call::OM_SET_BLEND_STATE)
                    .object(s)
                    .numbers(factor[0], factor[1], factor[2], factor[3], mask),
                "om_set_blend_state %s %g %g %g %g %x", Name(s).text, factor[0], factor[1],
                factor[2], factor[3], mask);
  }
  void draw(u32 count, u32 start) override {
    _d.log_call(CallRecord(Call::DRAW).numbers(count, start), "draw %u %u", count, start);
  }
  void draw_indexed(u32 count, u32 start, i32 base) override {
    _d.log_call(CallRecord(Call::DRAW_INDEXED).numbers(count, start, base),
                "draw_indexed %u %u %d", count, start, base);
  }
  void draw_instanced(u32 count, u32 instances, u32 start, u32 start_instance) override {
    _d.log_call(CallRecord(Call::DRAW_INSTANCED).numbers(count, instances, start, start_instance),
                "draw_instanced %u %u %u %u", count, instances, start, start_instance);
  }
  void draw_indexed_instanced(u32 count, u32 instances, u32 start, i32 base,
                              u32 start_instance) override {
    _d.log_call(CallRecord(Call::DRAW_INDEXED_INSTANCED)
                    .numbers(count, instances, start, base, start_instance),
                "draw_indexed_instanced %u %u %u %d %u", count, instances, start, base,
                start_instance);
  }
  void dispatch(u32 x, u32 y, u32 z) override {
    _d.log_call(CallRecord(Call::DISPATCH).numbers(x, y, z), "dispatch %u %u %u", x, y, z);
  }
  void clear_state() override {
    unbind();
    _d.log_call(CallRecord(Call::CLEAR_STATE), "clear_state");
  }
  Result finish_command_list(bool, CommandList** out) override {
    *out = nullptr;
    return FAIL;
  }
  Result execute_command_list(CommandList* list, bool restore) override {
    // A null list is refused before logging and leaves no line.
    if (!list)
      return INVALID_ARG;
    _d.log_call(CallRecord(Call::EXECUTE_COMMAND_LIST).object(list).numbers(restore ? 1 : 0),
                "execute_command_list %s %d", Name(list).text, restore ? 1 : 0);
    // Replays into this context, so the list's own calls are logged after the execute line.
    list->replay(*this);
    return OK;
  }

  // Lets go of everything bound.
  void unbind() {
    // The cast gives bind a pointer type to deduce U from, which a bare nullptr cannot.
    for (Object*& o : _bound)
      bind(o, static_cast<Object*>(nullptr));
  }

private:
  template <class T, class U> static void bind(T*& slot, U* object) {
    // The new reference is taken before the old one is dropped. Otherwise, rebinding an object
    // whose last reference is this slot would destroy it before it is stored again.
    if (object)
      object->add_ref();
    if (slot)
      static_cast<Object*>(slot)->release();
    slot = object;
  }
  void slots(Call call, ShaderStageKind stage, u32 start, u32 count, Object* const* list) {
    CallRecord r = CallRecord(call, stage).numbers(start);
    for (u32 i = 0; i < count; ++i)
      r.object(list ? list[i] : nullptr);
    _d.log_call(r, "%s %s %u %s", call_name(call), stage_kind_name(stage), start,
                Names(list, count).text);
    Object** table = _bound + SLOTS + u32(stage) * 32;
    // Clips at 32 so a stage cannot write into the next one's entries: start 30 with 4 objects
    // binds slots 30 and 31, while the record holds all four.
    for (u32 i = 0; i < count && start + i < 32; ++i)
      bind(table[start + i], list ? list[i] : nullptr);
  }
  // Objects bound, each referenced, in one table so unbinding walks them all.
  static constexpr u32 STAGES = u32(ShaderStageKind::COUNT);
  // Offsets into _bound, each group starting where the one before ends: vertex buffers take 1 to
  // 16, the index buffer 17, and shaders start at 18. BOUND is the total, so a new group goes
  // before it.
  enum : u32 {
    LAYOUT = 0,
    VERTEX_BUFFERS = 1,
    INDEX_BUFFER = VERTEX_BUFFERS + 16,
    SHADERS,
    SLOTS = SHADERS + STAGES,
    STATES = SLOTS + STAGES * 32,
    TARGETS = STATES + 3,
    DEPTH = TARGETS + 8,
    BOUND
  };

  RecordingDevice& _d;
  Object* _bound[BOUND] = {};
  // This and the members below alias parts of _bound, so whatever is bound through them is also
  // reached by unbind.
  Object*& _layout = _bound[LAYOUT];
  Object** _vertex_buffers = _bound + VERTEX_BUFFERS;
  Object*& _index_buffer = _bound[INDEX_BUFFER];
  Object** _shaders = _bound + SHADERS;
  // Rasterizer, depth-stencil and blend state, in that order.
  Object** _states = _bound + STATES;
  Object** _targets = _bound + TARGETS;
  Object*& _depth = _bound[DEPTH];
};

RecordingDevice* RecordingDevice::create(Allocator& allocator, FeatureLevel level) {
  return allocator.make_new<RecordingDevice>(allocator, level);
}

RecordingDevice::RecordingDevice(Allocator& backing, FeatureLevel level)
    : Device(backing, level, false), _calls(allocator()), _records(allocator()) {
  _limits = {16384, 2048, 1u << 30, 256, 16.0f, 96, 192, 96, 8};
  _immediate = allocator().make_new<RecordingContext>(*this);
}

RecordingDevice::~RecordingDevice() noexcept(false) {
  allocator().make_delete(_immediate);
  _calls.set_capacity(0);
  _records.set_capacity(0);
}

DeviceContext* RecordingDevice::immediate_context() { return _immediate; }

void RecordingDevice::release_bindings() { _immediate->unbind(); }

// Sets the counter rather than adding to it, so a later call replaces what is left and a count of
// 0 cancels it.
void RecordingDevice::fail_next(ObjectKind kind, u32 count) {
  std::lock_guard<std::mutex> guard(_lock);
  _failures[u32(kind)] = count;
}

void RecordingDevice::log_call(const char* format, ...) {
  va_list args;
  va_start(args, format);
  append(CallRecord(Call::TEXT), format, args);
  va_end(args);
}

void RecordingDevice::log_call(const CallRecord& record, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append(record, format, args);
  va_end(args);
}

// Formats into a local buffer before taking the lock, cutting the text at 1023 characters. Both
// pushes happen under one lock, so an index names the same call in _calls and _records even when
// several threads log.
void RecordingDevice::append(const CallRecord& record, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> guard(_lock);
  _calls.push_back(String(allocator(), text));
  _records.push_back(record);
}

u32 RecordingDevice::call_count() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _calls.size();
}

String RecordingDevice::call(u32 index, Allocator& a) const {
  std::lock_guard<std::mutex> guard(_lock);
  return String(a, index < _calls.size() ? _calls[index].c_str() : "");
}

CallRecord RecordingDevice::record(u32 index) const {
  std::lock_guard<std::mutex> guard(_lock);
  return index < _records.size() ? _records[index] : CallRecord();
}

Vector<CallRecord> RecordingDevice::records(Allocator& a) const {
  std::lock_guard<std::mutex> guard(_lock);
  Vector<CallRecord> out(a);
  out.set_capacity(_records.size());
  for (const CallRecord& r : _records)
    out.push_back(r);
  return out;
}

String RecordingDevice::calls(Allocator& a) const {
  std::lock_guard<std::mutex> guard(_lock);
  // One pass sums the lines with their newlines, the next copies them. "flush" and "draw 3 0" need
  // 6 + 9 = 15 bytes, and the extra one holds the terminator at text[15].
  u32 size = 0;
  for (const String& c : _calls)
    size += u32(strlen(c.c_str())) + 1;
  Vector<char> text(a);
  text.resize(size + 1);
  u32 at = 0;
  for (const String& c : _calls) {
    u32 n = u32(strlen(c.c_str()));
    memcpy(text.data() + at, c.c_str(), n);
    text[at + n] = '\n';
    at += n + 1;
  }
  text[at] = 0;
  return String(a, text.data());
}

void RecordingDevice::clear_calls() {
  std::lock_guard<std::mutex> guard(_lock);
  // Both are emptied together to keep indices paired. Pending fail_next counts stay.
  _calls.clear();
  _records.clear();
}

Result RecordingDevice::realize(Object& object, const SubresourceData* initial) {
  {
    // Pushes straight to the log, since log_call takes this same non-recursive mutex and would
    // deadlock. The block ends the lock before the log_call below for the same reason.
    std::lock_guard<std::mutex> guard(_lock);
    u32& failures = _failures[u32(object.kind())];
    // After fail_next with a count of 2, two creations of the kind fail and the third goes
    // through.
    if (failures) {
      --failures;
      _calls.push_back(String(allocator(), "create failed (injected)"));
      _records.push_back(CallRecord(Call::CREATE_FAILED, object.kind()));
      return OUT_OF_MEMORY;
    }
  }
  log_call(CallRecord(Call::CREATE, object.kind()).object(&object), "create %s %s",
           object_kind_name(object.kind()), Name(&object).text);
  if (object.kind() == ObjectKind::BUFFER || object.kind() == ObjectKind::TEXTURE_2D) {
    auto& r = static_cast<Resource&>(object);
    u32 size = byte_size(r);
    r.cpu_data = static_cast<u8*>(allocator().allocate(size, 16));
    memset(r.cpu_data, 0, size);
    if (initial && r.is_buffer())
      memcpy(r.cpu_data, initial->sys_mem, size);
  }
  return OK;
}

void RecordingDevice::bury(Object& object) {
  log_call(CallRecord(Call::RELEASE, object.kind()).object(&object), "release %s %s",
           object_kind_name(object.kind()), Name(&object).text);
  // The same two kinds that realize gives memory to, so the lists must change together.
  if (object.kind() == ObjectKind::BUFFER || object.kind() == ObjectKind::TEXTURE_2D) {
    auto& r = static_cast<Resource&>(object);
    allocator().deallocate(r.cpu_data);
    // With cpu_data null, map refuses the resource.
    r.cpu_data = nullptr;
  }
}

}  // namespace tundra::gpu
