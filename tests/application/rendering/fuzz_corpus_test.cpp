/*
 * Replays a separate corpus directory through each rendering fuzz target as an ordinary unit test.
 */
#include <gtest/gtest.h>

#include "fuzz/application/rendering/rendering_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(RenderingFuzzCorpus, ShaderLibrarySourcesReplay) {
  // The macro must expand to a string literal, as adjacent literals form the path.
  test::replay_corpus(TUNDRA_RENDERING_CORPUS "/shader_library_source", fuzz_shader_library_source);
}

TEST(RenderingFuzzCorpus, RenderConfigurationsReplay) {
  test::replay_corpus(TUNDRA_RENDERING_CORPUS "/render_config", fuzz_render_config);
}

}  // namespace
}  // namespace tundra
