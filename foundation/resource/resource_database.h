#pragma once

#include "foundation/collection/vector.h"
#include "foundation/io/byte_stream.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/utility/id_string.h"

namespace tundra {

// Where the runtime reads compiled resources from, each addressed by its type and name.
class ResourceDatabase {
public:
  virtual ~ResourceDatabase() {}
  // A stream over the compiled bytes of the resource, made on allocator.
  virtual SharedPtr<InputBuffer> open(const IdString64& type, const IdString64& name,
                                      Allocator& allocator) = 0;
  virtual bool has(const IdString64& type, const IdString64& name) = 0;
  // The full path of the file that open reads for the resource, into out (dynamic): reports of
  // a damaged resource name it.
  virtual void file_path(const IdString64& type, const IdString64& name, String& out) = 0;
  // The active property variants, most important first.
  virtual void set_properties(const Vector<IdString64>& properties) = 0;
};

}  // namespace tundra
