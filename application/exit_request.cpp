/*
 * Holds two process-wide atomics, the first exit status requested and whether shutdown has begun,
 * which threads set and read without a lock.
 */
#include "application/exit_request.h"

#include <atomic>

namespace tundra {

namespace {
constexpr i32 NONE = -1;
std::atomic<i32> g_status{NONE};
std::atomic<bool> g_shutdown{false};
}  // namespace

void request_exit(i32 status) {
  i32 none = NONE;
  // Succeeds only while no status is stored: after requests for 3 and then 0, the status stays 3.
  g_status.compare_exchange_strong(none, status, std::memory_order_relaxed);
}

bool exit_requested() { return g_status.load(std::memory_order_relaxed) != NONE; }

i32 requested_exit_status() {
  const i32 status = g_status.load(std::memory_order_relaxed);
  return status == NONE ? 0 : status;
}

void clear_exit_request() {
  g_status.store(NONE, std::memory_order_relaxed);
  g_shutdown.store(false, std::memory_order_relaxed);
}

void note_shutdown_started() { g_shutdown.store(true, std::memory_order_relaxed); }

bool shutdown_started() { return g_shutdown.load(std::memory_order_relaxed); }

}  // namespace tundra
