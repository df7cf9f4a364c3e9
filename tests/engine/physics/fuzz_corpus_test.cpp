#include <gtest/gtest.h>

#include "fuzz/engine/physics/physics_properties_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(PhysicsPropertiesFuzzCorpus, Load) {
  test::replay_corpus(TUNDRA_PHYSICS_CORPUS "/load", fuzz_physics_properties);
}
TEST(PhysicsPropertiesFuzzCorpus, Compile) {
  test::replay_corpus(TUNDRA_PHYSICS_CORPUS "/compile", fuzz_physics_properties_compile);
}

}  // namespace
}  // namespace tundra
