#pragma once

#include <iosfwd>

#include "platform/gpu/object.h"

namespace tundra::gpu {

// The calls a recording device logs.
enum class Call : u32 {
  CREATE,         // kind; the new object
  CREATE_FAILED,  // kind; nothing else: an injected failure
  RELEASE,        // kind; the object whose last reference went
  CLEAR_RENDER_TARGET_VIEW,       // view; r, g, b, a
  CLEAR_DEPTH_STENCIL_VIEW,       // view; flags, depth, stencil
  COPY_SUBRESOURCE_REGION,        // dst, src; dst subresource, x, y, z, src subresource[, box]
  UPDATE_SUBRESOURCE,             // dst; subresource, row pitch, depth pitch[, box]
  MAP,                            // resource; subresource, type, flags[, written begin, end]
  UNMAP,                          // resource; subresource
  FLUSH,
  IA_SET_INPUT_LAYOUT,            // layout
  IA_SET_VERTEX_BUFFERS,          // buffers; start, then stride and offset of each
  IA_SET_INDEX_BUFFER,            // buffer; format, offset
  IA_SET_PRIMITIVE_TOPOLOGY,      // ; topology
  SET_SHADER,                     // stage; shader
  SET_CONSTANT_BUFFERS,           // stage; buffers; start
  SET_SHADER_RESOURCES,           // stage; views; start
  SET_SAMPLERS,                   // stage; samplers; start
  CS_SET_UNORDERED_ACCESS_VIEWS,  // stage compute; views; start
  RS_SET_STATE,                   // state
  RS_SET_VIEWPORTS,               // ; count, then x, y, width, height, min and max depth of each
  RS_SET_SCISSOR_RECTS,           // ; count, then left, top, right, bottom of each
  OM_SET_RENDER_TARGETS,          // targets then depth; count
  OM_SET_DEPTH_STENCIL_STATE,     // state; stencil reference
  OM_SET_BLEND_STATE,             // state; factor (1s when null), sample mask
  DRAW,                           // ; vertex count, start vertex
  DRAW_INDEXED,                   // ; index count, start index, base vertex
  DRAW_INSTANCED,                 // ; vertex count, instances, start vertex, start instance
  DRAW_INDEXED_INSTANCED,         // ; index count, instances, start index, base, start instance
  DISPATCH,                       // ; x, y, z
  CLEAR_STATE,
  EXECUTE_COMMAND_LIST,           // list; restore (0, 1)
  TEXT,                           // a line logged as text alone
  COUNT
};
// The call's name as the text log writes it ("draw_indexed").
const char* call_name(Call call);

// One logged call as data, so a table test compares logs field by field rather than as text:
// the call, its stage or object kind where it has one, the ids of the objects it names in
// argument order (0 for null) in `ids`, and its numbers in argument order in `values` (every
// integer and float argument is exact as a double). Unused entries stay zero, so records
// compare with ==. Expected records are built the way the log builds them:
//   CallRecord(Call::SET_SHADER, ShaderStageKind::PIXEL).object(shader)
//   CallRecord(Call::DRAW_INDEXED).numbers(6, 0, -2)
//   CallRecord(Call::SET_SHADER_RESOURCES, ShaderStageKind::PIXEL).numbers(0).objects(a, b)
struct CallRecord {
  static constexpr u32 MAX_IDS = 33;              // 32 resource slots, or 8 targets and depth
  static constexpr u32 MAX_NUMBERS = 1 + 16 * 6;  // 16 viewports and their count

  Call call = Call::COUNT;
  ShaderStageKind stage = ShaderStageKind::COUNT;  // per-stage calls only
  ObjectKind kind = ObjectKind::COUNT;             // create and release only
  u32 id_count = 0;
  u32 number_count = 0;
  u64 ids[MAX_IDS] = {};
  f64 values[MAX_NUMBERS] = {};

  CallRecord() = default;
  explicit CallRecord(Call c) : call(c) {}
  CallRecord(Call c, ShaderStageKind s) : call(c), stage(s) {}
  CallRecord(Call c, ObjectKind k) : call(c), kind(k) {}

  // Appends an object's id (0 for null); entries past the limits are dropped.
  CallRecord& id(u64 value) {
    if (id_count < MAX_IDS)
      ids[id_count++] = value;
    return *this;
  }
  CallRecord& object(const Object* o) { return id(o ? o->id() : 0); }
  template <class... T> CallRecord& objects(const T*... list) {
    (object(list), ...);
    return *this;
  }
  CallRecord& number(f64 value) {
    if (number_count < MAX_NUMBERS)
      values[number_count++] = value;
    return *this;
  }
  template <class... T> CallRecord& numbers(T... list) {
    (number(static_cast<f64>(list)), ...);
    return *this;
  }

  bool operator==(const CallRecord&) const = default;
};

// "draw_indexed [] [6 0 -2]", "set_shader pixel [#12] []": for test failure messages.
void PrintTo(const CallRecord& record, std::ostream* out);

}  // namespace tundra::gpu
