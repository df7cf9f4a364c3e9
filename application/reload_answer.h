#pragma once

#include "foundation/error/log.h"

namespace tundra {

// What a refused reload leaves running, as its answer ends.
enum class Kept { ONE, EVERY, NOTHING_SAID };

// The console's answer to a reload that did not apply: "Cannot reload <what>: <reason>; the running
// one stays" ("the running ones stay" for a reload of every resource of a type; nothing after the
// reason where what runs is not the old resource as it was). `what` is what the answers call the
// resources: "config core/renderer", "every unit".
inline void log_reload_refused(const char* what, const char* reason, Kept kept = Kept::ONE) {
  if (kept == Kept::NOTHING_SAID)
    log_command("Cannot reload %s: %s", what, reason);
  else
    log_command("Cannot reload %s: %s; %s", what, reason,
                kept == Kept::EVERY ? "the running ones stay" : "the running one stays");
}

}  // namespace tundra
