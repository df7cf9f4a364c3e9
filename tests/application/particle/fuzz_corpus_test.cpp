/*
 * Runs the particle fuzz targets over stored inputs as ordinary tests. Effect texts are also
 * compiled here, and the resulting bytes go through the load check intact and then damaged. On
 * request those bytes are written to the directory that the load check replay reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "application/particle/particles_resource.h"
#include "fuzz/application/particle/particles_fuzz_target.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

TEST(ParticleFuzzCorpus, EffectCompiler) {
  test::replay_corpus(TUNDRA_PARTICLES_CORPUS, fuzz_particle_effect_compiler);
}

TEST(ParticleFuzzCorpus, LoadCheck) {
  test::replay_corpus(TUNDRA_PARTICLES_LOAD_CORPUS, fuzz_particle_load_check);
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string,
  // without an error.
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The effects of the compiler's corpus and the sample, compiled, go through the load check
// whole and with each word damaged in turn: what the check takes must run within its blocks.
// With TUNDRA_WRITE_PARTICLE_LOAD_CORPUS=1 the compiled effects become the load corpus.
class ParticleLoadCorpusTest : public test::TracedTest {};

TEST_F(ParticleLoadCorpusTest, CompiledAndDamagedEffectsRunWithinTheirBlocks) {
  std::vector<std::filesystem::path> sources{TUNDRA_PARTICLES_SAMPLE};
  for (const auto& entry : std::filesystem::directory_iterator(TUNDRA_PARTICLES_CORPUS))
    sources.push_back(entry.path());
  // Being set is enough: even an empty value or 0 turns writing on.
  const bool write = getenv("TUNDRA_WRITE_PARTICLE_LOAD_CORPUS") != nullptr;
  u32 compiled = 0;
  for (const auto& path : sources) {
    SCOPED_TRACE(path.string());
    const std::string text = read_file(path);
    u32 size = 0;
    void* effect = nullptr;
    // A refused text leaves effect null, and the message is kept for the sample's check below.
    const std::string refusal = test::fatal_message([&] {
      effect = particles_resource::compile_effect(text.data(), u32(text.size()), allocator, size, "corpus");
    });
    if (path == std::filesystem::path(TUNDRA_PARTICLES_SAMPLE)) {
      EXPECT_NE(effect, nullptr) << refusal;
    }
    if (!effect)
      continue;  // the corpus keeps refused texts too
    ++compiled;
    const std::string bytes(static_cast<const char*>(effect), size);
    allocator.deallocate(effect);
    EXPECT_TRUE(particles_resource::check(bytes.data(), bytes.size()));
    if (write) {
      // The stem drops the extension, so sources that differ only in it overwrite each other. The
      // directory must exist, as the stream does not create it.
      std::ofstream out(std::filesystem::path(TUNDRA_PARTICLES_LOAD_CORPUS) / path.stem(), std::ios::binary);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    const u32 values[] = {0, 1, 4, 0xFFFFFFFFu, 0x7FFFFFFFu};
    // Steps over whole words only: 10 bytes give offsets 0 and 4, and the last two bytes stay as
    // they are.
    for (u32 at = 0; at + 4 <= bytes.size(); at += 4) {
      for (u32 v : values) {
        // A fresh copy each time keeps the damage to one word per run.
        std::string damaged = bytes;
        memcpy(damaged.data() + at, &v, 4);
        fuzz_particle_load_check(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size());
      }
    }
  }
  // Keeps the test from passing when nearly every text was refused and the loop checked little.
  EXPECT_GT(compiled, 2u);
}

}  // namespace
}  // namespace tundra
