/*
 * Asks the platform for the processor count and keeps it, 0 meaning not yet asked.
 */
#include "application/system_info.h"

#include "platform/os/processor.h"

namespace tundra {

u32 SystemInfo::number_of_processors() {
  if (_number_of_processors == 0)
    _number_of_processors = processor_count();
  return _number_of_processors;
}

}  // namespace tundra
