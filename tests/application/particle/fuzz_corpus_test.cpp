#include <gtest/gtest.h>

#include "fuzz/application/particle/particles_fuzz_target.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(ParticleFuzzCorpus, EffectCompiler) {
  test::replay_corpus(TUNDRA_PARTICLES_CORPUS, fuzz_particle_effect_compiler);
}

}  // namespace
}  // namespace tundra
