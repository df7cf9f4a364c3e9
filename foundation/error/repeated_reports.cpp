/*
 * Decides which reports are written whole and which are counted, leaving the writing to the
 * caller. Each slot remembers one report by key, when it last came and its running count. Taking
 * or adding a report first flushes the counts that are due, then looks for a live slot; the
 * returned counts go out before the report.
 */
#include "foundation/error/repeated_reports.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/utility/murmur_hash.h"

namespace tundra {

// Each hash, folded to 32 bits, seeds the next, so the key depends on all three texts.
u64 RepeatedReports::key(const char* level, const char* system, const char* message) {
  u64 h = murmur_hash_64(level, int(strlen(level)), 0);
  h = murmur_hash_64(system, int(strlen(system)), u32(h ^ (h >> 32))) ^ h;
  return murmur_hash_64(message, int(strlen(message)), u32(h ^ (h >> 32))) ^ h;
}

void RepeatedReports::count_text(const Count& c, char* out, size_t size) {
  snprintf(out, size, "%s (repeated %" PRIu64 " more time%s)", c.line, c.times, c.times == 1 ? "" : "s");
}

void RepeatedReports::keep(Count& c, const char* level, const char* system, const char* message) {
  snprintf(c.level, sizeof c.level, "%s", level);
  snprintf(c.system, sizeof c.system, "%s", system);
  snprintf(c.line, sizeof c.line, "%.*s", int(strcspn(message, "\n")), message);
  c.times = 0;
}

// Only the count is reset: the slot stays live, and its next repeat begins a new count.
void RepeatedReports::write(Slot& s, Counts& out) {
  if (s.count.times == 0)
    return;
  out.counts[out.size++] = s.count;
  s.count.times = 0;
}

RepeatedReports::Slot* RepeatedReports::live(u64 key, f64 now) {
  for (Slot& s : _slots)
    if (s.used && s.key == key && now - s.last < WINDOW_SECONDS)
      return &s;
  return nullptr;
}

bool RepeatedReports::take(u64 key, const char* level, const char* system, const char* message, f64 now,
                           Counts& out) {
  flush(now, false, out);
  if (Slot* s = live(key, now)) {
    // With reports at 0, 0.5, 1 and 1.5 seconds, the first is written, the next two are counted,
    // and at 1.5 the flush above writes that count of 2 before the fourth begins another.
    if (s->count.times++ == 0)
      s->began = now;
    s->last = now;
    return false;
  }
  // Written whole: the counts so far come before it. Every slot is free to take then: its own gone
  // quiet, else an unused one, else the one heard from least recently.
  Slot* taken = nullptr;
  for (Slot& s : _slots) {
    write(s, out);
    if (s.used && s.key == key)
      taken = &s;
  }
  for (Slot& s : _slots)
    if (!taken || (taken->used && taken->key != key && (!s.used || s.last < taken->last)))
      taken = &s;
  taken->used = true;
  taken->key = key;
  taken->last = now;
  keep(taken->count, level, system, message);
  return true;
}

void RepeatedReports::add(u64 key, const char* level, const char* system, const char* message, u64 times, f64 now,
                          Counts& out) {
  flush(now, false, out);
  if (times == 0)
    return;
  if (Slot* s = live(key, now)) {
    if (s->count.times == 0)
      s->began = now;
    s->count.times += times;
    s->last = now;
    return;
  }
  // The flush fills at most SLOTS entries, so the extra one in Counts has room for this.
  Count& c = out.counts[out.size++];
  keep(c, level, system, message);
  c.times = times;
}

void RepeatedReports::flush(f64 now, bool all, Counts& out) {
  out.size = 0;
  for (Slot& s : _slots)
    if (s.count.times > 0 && (all || now - s.began >= WINDOW_SECONDS))
      write(s, out);
}

void RepeatedReports::clear() {
  for (Slot& s : _slots)
    s = Slot{};
}

}  // namespace tundra
