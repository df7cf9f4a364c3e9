#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The rule by which the log collapses a report that comes again and again (an error of a script's
// render function, once a frame): a report (an error or a warning) the same as one that came less
// than WINDOW_SECONDS before, by its level, system and words, is counted instead of written, for
// as long as it keeps coming. Its count is written as one line, "<its first line> (repeated N more
// times)": before the next report that is written (so the log reads in order), once WINDOW_SECONDS
// have passed since the count began (so a flood writes a line a second), and whenever the owner
// asks for every count (a fatal report, the end of the program). A report that has not come for
// WINDOW_SECONDS is written whole again. Nothing is lost: every time a report came is either a
// line written whole or part of a count that is written.
//
// Not thread safe: the log holds its lock around it. Times are seconds on a monotonic clock.
class RepeatedReports {
public:
  static constexpr f64 WINDOW_SECONDS = 1.0;
  // Reports told apart at once; a new one past them takes the place of the one heard from least
  // recently (whose count is written by then).
  static constexpr u32 SLOTS = 16;
  static constexpr u32 LEVEL_SIZE = 16, SYSTEM_SIZE = 32, LINE_SIZE = 200;

  // A count to be written: "level system line (repeated times more times)".
  struct Count {
    char level[LEVEL_SIZE];
    char system[SYSTEM_SIZE];
    char line[LINE_SIZE];
    u64 times;
  };
  // The counts an operation asks to write, in order, before what it answers.
  struct Counts {
    Count counts[SLOTS + 1];
    u32 size = 0;
  };

  // Tells reports apart: the same level, system and words give the same key.
  static u64 key(const char* level, const char* system, const char* message);
  // The count's line as it is written (its message part).
  static void count_text(const Count& count, char* out, size_t size);

  // A report at `now`: whether it is written whole (true) or counted. `out` receives the counts to
  // write first.
  bool take(u64 key, const char* level, const char* system, const char* message, f64 now, Counts& out);
  // `times` more of a report someone else counted (the Lua environment counts the errors repeated
  // within one call of a script): added to its count when it is live; otherwise its count is
  // written at once (in `out`).
  void add(u64 key, const char* level, const char* system, const char* message, u64 times, f64 now, Counts& out);
  // The counts begun at least WINDOW_SECONDS before `now` (every count, with `all`), in `out`.
  void flush(f64 now, bool all, Counts& out);
  // Forgets every report (after a flush of all).
  void clear();

private:
  struct Slot {
    u64 key;
    f64 last;   // when it came last (written or counted)
    f64 began;  // when its count began (count > 0)
    bool used;
    Count count;
  };
  Slot* live(u64 key, f64 now);
  static void keep(Count& c, const char* level, const char* system, const char* message);
  void write(Slot& s, Counts& out);

  Slot _slots[SLOTS] = {};
};

}  // namespace tundra
