// The sample arm's skinned mesh compiled and read back from its vertex and index bytes against
// libassimp's import of the same text (a peer linked into this test only): every triangle of every
// primitive carries the same positions (in metres), normals and texture coordinates, in order, and
// each batch uses as many distinct vertices as libassimp's vertex joining leaves in its mesh.

#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/collada/collada_document.h"
#include "tests/engine/collada/collada_test_support.h"
#include "tests/engine/geometry/geometry_fixture.h"

namespace tundra {
namespace {

class MeshGeometryOracleTest : public test::GeometryTest {};

TEST_F(MeshGeometryOracleTest, SampleArmEqualsTheImportOfTheLibassimpPeer) {
  const std::string text = test::file_text(TUNDRA_ARM_DAE);
  ColladaDocument* d = allocator.make_new<ColladaDocument>(text.c_str(), u32(text.size()), "arm.dae", allocator);
  ASSERT_TRUE(d->ok());
  const collada::Geometry& g = *d->_geometries[0];
  MeshGeometry mesh(allocator);
  ASSERT_TRUE(compile(g, d->_skins[0], mesh));
  // POSITION, NORMAL and TEXCOORD in the order the first primitive lists them, then the skin's.
  ASSERT_EQ(mesh.declaration.element_count, 5u);
  const u32 semantics[] = {0, 1, 4, 7, 6};
  for (u32 k = 0; k < 5; ++k)
    ASSERT_EQ(mesh.declaration.elements[k].semantic, semantics[k]) << k;

  const std::string peer = test::peer_text(text);
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFileFromMemory(peer.data(), peer.size(), aiProcess_Triangulate, "dae");
  ASSERT_NE(scene, nullptr) << importer.GetErrorString();
  ASSERT_EQ(scene->mNumMeshes, mesh.batches.size());
  Assimp::Importer joining;
  const aiScene* joined =
      joining.ReadFileFromMemory(peer.data(), peer.size(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices, "dae");
  ASSERT_NE(joined, nullptr) << joining.GetErrorString();
  ASSERT_EQ(joined->mNumMeshes, mesh.batches.size());

  for (u32 m = 0; m < scene->mNumMeshes; ++m) {
    SCOPED_TRACE("primitive " + std::to_string(m));
    const aiMesh& theirs = *scene->mMeshes[m];
    const MeshGeometryBatch& batch = mesh.batches[m];
    ASSERT_EQ(theirs.mNumFaces, batch.triangle_count);
    EXPECT_EQ(batch.material, IdString32(g.primitives[m]->material));
    std::set<u32> used;
    for (u32 f = 0; f < theirs.mNumFaces; ++f) {
      ASSERT_EQ(theirs.mFaces[f].mNumIndices, 3u);
      for (u32 corner = 0; corner < 3; ++corner) {
        const u32 v = index(mesh, (batch.first_triangle + f) * 3 + corner);
        ASSERT_LT(v, mesh.vertex_stream.count);
        used.insert(v);
        const u32 i = theirs.mFaces[f].mIndices[corner];
        const std::vector<f32> ours = floats(mesh, v, 0, 8);
        for (u32 c = 0; c < 3; ++c) {
          EXPECT_NEAR(ours[c], (&theirs.mVertices[i].x)[c] * d->_unit_meter, 1e-6f) << f;
          EXPECT_NEAR(ours[3 + c], (&theirs.mNormals[i].x)[c], 1e-6f) << f;
        }
        for (u32 c = 0; c < 2; ++c)
          EXPECT_NEAR(ours[6 + c], (&theirs.mTextureCoords[0][i].x)[c], 1e-6f) << f;
      }
    }
    EXPECT_EQ(used.size(), joined->mMeshes[m]->mNumVertices);
  }
  allocator.make_delete(d);
}

}  // namespace
}  // namespace tundra
