#pragma once

#include "platform/os/clock.h"

namespace tundra::test {

// Polls pred every millisecond until it holds or thirty seconds pass; says whether it held. For
// outcomes another thread brings about at a time nobody signals. The deadline is wall time, and
// generous: on a loaded machine a sleep lasts far longer than asked, and the wait costs nothing
// when the outcome comes.
template <class F> bool eventually(F pred) {
  const u64 start = performance_counter();
  while (!pred()) {
    if (counter_seconds(start, performance_counter()) > 30.0)
      return pred();
    sleep_milliseconds(1);
  }
  return true;
}

}  // namespace tundra::test
