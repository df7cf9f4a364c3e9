#pragma once

#include "engine/collada/collada_document.h"

namespace tundra {

class MeshGeometry;

// Compiles COLLADA geometries into the engine's mesh records.
namespace mesh_geometry {

// Semantic codes of vertex elements, as the renderer reads them.
enum Semantic : u32 {
  POSITION = 0,
  NORMAL = 1,
  TANGENT = 2,
  BINORMAL = 3,
  TEXCOORD = 4,
  COLOR = 5,
  BLENDINDICES = 6,
  BLENDWEIGHTS = 7,
  UNUSED = 8,  // skipped by the renderer
};

// Fills `mesh` (made empty by the caller) from one geometry and, when given, the skin that deforms
// it: one interleaved vertex per distinct corner (every stream's values, then the skin's weights
// and joint indices), triangles as 16-bit indices below 65,536 of them and 32-bit from there,
// one batch per primitive named by its material, and the bounds of the positions.
//
// Corners that name elements their streams lack, more vertex elements than a declaration holds,
// a skin without influences, triangles without positions and skins with more than four
// influences on a vertex are fatal errors naming `source` (the file) and the geometry; where the
// reporter returns, compile returns false and `mesh` holds no vertices, indices or batches.
bool compile(const collada::Geometry& geometry, const collada::Skin* skin, MeshGeometry& mesh, const char* source);

// The first input of `inputs` whose semantic is `semantic` ("POSITION" is looked for as "VERTEX",
// the input that brings positions to a primitive); a shared empty input (offset 0, set 0) when
// there is none.
const collada::Input& find_input(const String& semantic, const Vector<collada::Input>& inputs);

}  // namespace mesh_geometry
}  // namespace tundra
