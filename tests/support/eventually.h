#pragma once

#include "platform/os/clock.h"

namespace tundra::test {

// Polls pred every millisecond until it holds or five seconds pass; says whether it held. For
// outcomes another thread brings about at a time nobody signals.
template <class F> bool eventually(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred())
      return true;
    sleep_milliseconds(1);
  }
  return pred();
}

}  // namespace tundra::test
