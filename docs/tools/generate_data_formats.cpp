// Writes the data formats reference from its template and the compilers' key tables:
// generate_data_formats docs/data-formats.md.in docs/data-formats.md (the build's target
// data_formats_reference runs it on the source tree). The test DataFormatsReferenceTest compares
// the file with what this writes.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "docs/tools/data_formats.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TEMPLATE OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const std::string out = tundra::data_formats::generate(text, error);
  if (!error.empty()) {
    fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  if (!file.flush()) {
    fprintf(stderr, "%s: cannot be written\n", argv[2]);
    return 1;
  }
  return 0;
}
