// The sample arm read by ColladaDocument and by libassimp (a peer linked into this test only):
// every primitive's triangles, de-indexed in order, carry the same positions (in metres), normals
// and texture coordinates.

#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/collada/collada_document.h"
#include "tests/engine/collada/collada_test_support.h"

namespace tundra {
namespace {

class ColladaOracleTest : public test::ColladaTest {};

// Returns the first stream whose semantic matches, or null when none does, so the caller checks
// all three results before it reads their data.
const collada::Stream* stream_of(const collada::Geometry& g, const char* semantic) {
  for (const collada::Stream* s : g.streams) {
    if (strcmp(s->semantic.c_str(), semantic) == 0)
      return s;
  }
  return nullptr;
}

// ADD_FAILURE records the failure but does not return, so the 0 only lets the caller run on in a
// test that has already failed.
u32 offset_of(const collada::Primitive& p, const char* semantic) {
  for (const collada::Input& input : p.inputs) {
    if (strcmp(input.semantic.c_str(), semantic) == 0)
      return input.offset;
  }
  ADD_FAILURE() << "no input " << semantic;
  return 0;
}

TEST_F(ColladaOracleTest, SampleTrianglesEqualTheImportOfTheLibassimpPeer) {
  const std::string text = test::file_text(TUNDRA_ARM_DAE);
  ASSERT_FALSE(text.empty());
  ColladaDocument* d = read(text);
  ASSERT_TRUE(d->ok());
  const collada::Geometry& g = *d->_geometries[0];
  const collada::Stream* positions = stream_of(g, "POSITION");
  const collada::Stream* normals = stream_of(g, "NORMAL");
  const collada::Stream* uvs = stream_of(g, "TEXCOORD");
  ASSERT_TRUE(positions && normals && uvs);

  const std::string peer = test::peer_text(text);
  // The importer owns the scene it returns, so it has to stay alive for as long as the meshes are
  // read.
  Assimp::Importer importer;
  // Text in memory has no file name, so the "dae" hint picks the importer. Triangulation gives the
  // three indices per face that the loop relies on.
  const aiScene* scene = importer.ReadFileFromMemory(peer.data(), peer.size(), aiProcess_Triangulate, "dae");
  ASSERT_NE(scene, nullptr) << importer.GetErrorString();
  // Meshes and primitives are paired by index from here on, so equal counts are a precondition of
  // the loop.
  ASSERT_EQ(scene->mNumMeshes, g.primitives.size());

  for (u32 m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh& theirs = *scene->mMeshes[m];
    const collada::Primitive& ours = *g.primitives[m];
    SCOPED_TRACE("primitive " + std::to_string(m));
    ASSERT_EQ(theirs.mNumFaces, ours.count);
    ASSERT_TRUE(theirs.HasNormals() && theirs.HasTextureCoords(0));
    const u32 tuple = u32(ours.inputs.size());
    const u32 vertex = offset_of(ours, "VERTEX"), normal = offset_of(ours, "NORMAL"), uv = offset_of(ours, "TEXCOORD");
    for (u32 f = 0; f < theirs.mNumFaces; ++f) {
      ASSERT_EQ(theirs.mFaces[f].mNumIndices, 3u);
      for (u32 corner = 0; corner < 3; ++corner) {
        // Indices are interleaved, one per input for each corner. With 3 inputs, corner 2 of face
        // 1 starts at (1 * 3 + 2) * 3 = 15, and each input's offset selects within that tuple.
        const u32* t = &ours.indices[(f * 3 + corner) * tuple];
        const u32 i = theirs.mFaces[f].mIndices[corner];
        const f32 unit = d->_unit_meter;
        for (u32 c = 0; c < 3; ++c) {
          // Our positions are already in metres while the peer's are in document units, so only
          // the peer's side is scaled. Normals are directions and are compared unscaled.
          EXPECT_NEAR(positions->data[t[vertex] * 3 + c], (&theirs.mVertices[i].x)[c] * unit, 1e-6f) << f;
          EXPECT_NEAR(normals->data[t[normal] * 3 + c], (&theirs.mNormals[i].x)[c], 1e-6f) << f;
        }
        for (u32 c = 0; c < 2; ++c)
          EXPECT_NEAR(uvs->data[t[uv] * 2 + c], (&theirs.mTextureCoords[0][i].x)[c], 1e-6f) << f;
      }
    }
  }
  allocator.make_delete(d);
}

}  // namespace
}  // namespace tundra
