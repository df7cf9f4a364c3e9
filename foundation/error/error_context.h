#pragma once

#include "foundation/collection/vector.h"
#include "foundation/utility/id_string.h"

namespace tundra {

// One note on a thread's error-context stack: what the thread is doing and on what. Owns nothing;
// the texts belong to the code that pushed the entry and outlive it.
struct ErrorContextEntry {
  const char* name;
  const char* value;
  IdString32 id32;
  IdString64 id64;
};

// A scoped entry on the calling thread's error-context stack, printed first by every fatal-error
// report. Threads without a stack (all but the main thread) ignore it.
class ErrorContext {
public:
  ErrorContext(const char* name, const String& value);
  ErrorContext(const char* name, const IdString64& id);
  ~ErrorContext();
  ErrorContext(const ErrorContext&) = delete;
  ErrorContext& operator=(const ErrorContext&) = delete;

  // Gives the calling thread an empty stack on a; fatal if it has one.
  static void create_thread_stack(Allocator& a);
  // Frees the calling thread's stack to a; fatal if it has none.
  static void destroy_thread_stack(Allocator& a);
  // The calling thread's stack, or null.
  static Vector<ErrorContextEntry>* thread_stack();
};

}  // namespace tundra
