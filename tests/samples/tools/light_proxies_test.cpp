#include "samples/tools/light_proxies.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tundra {
namespace {

// The checked-in scene is what the generator makes: a change to either goes with the other
// (run generate_light_proxies from the source root).
TEST(LightProxiesGeneratorTest, TheSampleSceneIsTheGeneratorsOutput) {
  const std::string made = sample_tools::light_proxies_dae();
  const std::string path = std::string(SAMPLE_SOURCE_DIR) + "/core/light_proxies.dae";
  std::ifstream in(path, std::ios::binary);
  const std::string checked_in((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(checked_in, made) << path << " differs from the generator's output";
}

}  // namespace
}  // namespace tundra
