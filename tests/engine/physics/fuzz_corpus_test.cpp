/*
 * Runs each physics fuzz target over its own corpus directory as an ordinary test, pairing one
 * directory with one entry point.
 */
#include <gtest/gtest.h>

#include "fuzz/engine/physics/physics_properties_fuzz_targets.h"
#include "fuzz/engine/physics/physics_records_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

// TUNDRA_PHYSICS_CORPUS must expand to a string literal, since the path is formed by joining
// adjacent literals.
TEST(PhysicsPropertiesFuzzCorpus, Load) {
  test::replay_corpus(TUNDRA_PHYSICS_CORPUS "/load", fuzz_physics_properties);
}
TEST(PhysicsPropertiesFuzzCorpus, Compile) {
  test::replay_corpus(TUNDRA_PHYSICS_CORPUS "/compile", fuzz_physics_properties_compile);
}
TEST(PhysicsRecordsFuzzCorpus, CookedMesh) {
  test::replay_corpus(TUNDRA_PHYSICS_CORPUS "/cooked_mesh", fuzz_cooked_mesh);
}
TEST(PhysicsRecordsFuzzCorpus, ActorRecords) {
  test::replay_corpus(TUNDRA_PHYSICS_CORPUS "/actor_records", fuzz_actor_records);
}
// Reads physics_compile, not compile, which feeds fuzz_physics_properties_compile under the same
// root.
TEST(PhysicsRecordsFuzzCorpus, Compile) {
  test::replay_corpus(TUNDRA_PHYSICS_CORPUS "/physics_compile", fuzz_physics_compile);
}

}  // namespace
}  // namespace tundra
