#pragma once

#include <string>
#include <vector>

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

namespace tundra::test {

// The texts of a vector of strings, for comparing with a list of literals.
inline std::vector<std::string> texts(const Vector<String>& strings) {
  std::vector<std::string> out;
  for (const String& s : strings)
    out.push_back(s.c_str());
  return out;
}

}  // namespace tundra::test
