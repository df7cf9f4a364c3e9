// Writes the sample's light proxy scene: generate_light_proxies [path], by default
// samples/data_source/core/light_proxies.dae below the working directory.
#include <cstdio>
#include <fstream>

#include "samples/tools/light_proxies.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "samples/data_source/core/light_proxies.dae";
  std::ofstream out(path, std::ios::binary);
  out << tundra::sample_tools::light_proxies_dae();
  if (!out) {
    fprintf(stderr, "generate_light_proxies: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
