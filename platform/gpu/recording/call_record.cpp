/*
 * Turns a logged call into readable text, using a name table indexed by Call and a printer that
 * adds the stage, object kind, ids and numbers the record carries.
 */
#include "platform/gpu/recording/call_record.h"

#include <ostream>

namespace tundra::gpu {

const char* call_name(Call call) {
  // Entries follow the order of Call, so a new call needs its name at the same position here.
  static const char* const NAMES[] = {
      "create", "create_failed", "release", "clear_render_target_view",
      "clear_depth_stencil_view", "copy_subresource_region", "update_subresource", "map", "unmap",
      "flush", "ia_set_input_layout", "ia_set_vertex_buffers", "ia_set_index_buffer",
      "ia_set_primitive_topology", "set_shader", "set_constant_buffers", "set_shader_resources",
      "set_samplers", "cs_set_unordered_access_views", "rs_set_state", "rs_set_viewports",
      "rs_set_scissor_rects", "om_set_render_targets", "om_set_depth_stencil_state",
      "om_set_blend_state", "draw", "draw_indexed", "draw_instanced", "draw_indexed_instanced",
      "dispatch", "clear_state", "execute_command_list", "text"};
  // Catches a missing or extra name, but not two that are swapped.
  static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == u32(Call::COUNT));
  // COUNT, the call of a default record, falls outside the table and gives "none".
  return u32(call) < u32(Call::COUNT) ? NAMES[u32(call)] : "none";
}

void PrintTo(const CallRecord& record, std::ostream* out) {
  *out << call_name(record.call);
  // COUNT marks a record without a stage.
  if (record.stage != ShaderStageKind::COUNT)
    *out << ' ' << stage_kind_name(record.stage);
  if (record.kind != ObjectKind::COUNT)
    *out << ' ' << object_kind_name(record.kind);
  *out << " [";
  for (u32 i = 0; i < record.id_count; ++i)
    *out << (i ? " #" : "#") << record.ids[i];
  *out << "] [";
  for (u32 i = 0; i < record.number_count; ++i)
    *out << (i ? " " : "") << record.values[i];
  *out << ']';
}

}  // namespace tundra::gpu
