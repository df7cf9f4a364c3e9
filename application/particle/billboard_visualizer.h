#pragma once

#include "application/particle/particle_tools.h"
#include "engine/renderer/render_messages.h"

namespace tundra {

// The record of a billboard visualizer in a compiled cloud (after its kind word): the material,
// the sort flag, the per-instance vertex elements and the vertex writers that fill them, whose
// records follow it.
struct BillboardRecord {
  static constexpr u32 MAX_ELEMENTS = 10;

  u32 material;  // IdString32 id of the material's name
  u32 unused;
  u8 sort;
  u8 padding[3];
  u32 element_count;
  VertexElement elements[MAX_ELEMENTS];  // semantic, type and semantic index; the rest 0
  u32 stride;
  u32 writer_count;
  u32 writer_offset;  // always sizeof(BillboardRecord)
  u32 end;            // the end of the last vertex writer record
};
static_assert(sizeof(BillboardRecord) == 232 && offsetof(BillboardRecord, stride) == 216);

class BillboardVisualizer {
public:
  // Appends the billboard record of a "billboard" visualizer object and its vertex writer
  // records. The elements' "component" ("position", "texcoord", "color") and "type" ("float1",
  // "float2", "float3", "ubyte4") are fatal when unknown ("Unknown component %s", "Unknown type
  // %s"). Refused: more than 10 elements, two of one name, and a sorting billboard without a
  // float3 position element to sort by.
  static void compile(const DynamicConfigValue& visualizer, Vector<u8>& out, KindCompileContext& c);
};

}  // namespace tundra
