// The wav fuzzers' corpora replayed in the normal build: the sample tone, the compiler's table of
// files and damages, and damaged resources the load check refuses.
#include "fuzz/application/sound/wav_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(WavFuzzCorpus, CompilesReplay) { test::replay_corpus(TUNDRA_WAV_CORPUS "/wav_compile", fuzz_wav_compile); }

TEST(WavFuzzCorpus, LoadsReplay) { test::replay_corpus(TUNDRA_WAV_CORPUS "/wav_load", fuzz_wav_load); }

}  // namespace
}  // namespace tundra
