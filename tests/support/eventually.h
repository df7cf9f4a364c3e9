#pragma once

#include "platform/os/clock.h"
#include "tests/support/patience.h"

namespace tundra::test {

// Polls pred every millisecond until it holds or the patience of tests runs out; says whether it held. For
// outcomes another thread brings about at a time nobody signals. The deadline is wall time, and
// generous: on a loaded machine a sleep lasts far longer than asked, and the wait costs nothing
// when the outcome comes.
template <class F> bool eventually(F pred) {
  const u64 start = performance_counter();
  while (!pred()) {
    if (counter_seconds(start, performance_counter()) > PATIENCE_SECONDS)
      return pred();
    sleep_milliseconds(1);
  }
  return true;
}

}  // namespace tundra::test
