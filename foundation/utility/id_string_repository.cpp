#include "foundation/utility/id_string.h"

namespace tundra {

// The compile run's "strings.txt" repository records hashed names here; the runtime never has one.
void register_id_string(const String&, u64) {}

}  // namespace tundra
