// The font fuzzers' corpora replayed in the normal build: the sample font, the refusals of the
// compiler's tests and the damaged fonts the load check refuses.
#include "fuzz/application/gui/font_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(FontFuzzCorpus, DescriptorsReplay) { test::replay_corpus(TUNDRA_FONT_CORPUS "/font_descriptor", fuzz_font_descriptor); }

TEST(FontFuzzCorpus, LoadsReplay) { test::replay_corpus(TUNDRA_FONT_CORPUS "/font_load", fuzz_font_load); }

}  // namespace
}  // namespace tundra
