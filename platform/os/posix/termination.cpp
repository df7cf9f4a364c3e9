#include "platform/os/termination.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace tundra {

namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT};

std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction g_previous[2];
bool g_caught = false;

void on_request(int) { g_requested.store(true, std::memory_order_relaxed); }

}  // namespace

bool catch_termination_requests() {
  // Taken over already (the program does so first thing): a request that came since stays.
  if (g_caught)
    return false;
  g_requested.store(false, std::memory_order_relaxed);
  struct sigaction action = {};
  action.sa_handler = on_request;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i)
    sigaction(SIGNALS[i], &action, &g_previous[i]);
  g_caught = true;
  // A process started with the requests blocked (a mask its starter had and passed on) would
  // never see them; one that came before now, held pending, is taken at once.
  sigset_t requests;
  sigemptyset(&requests);
  for (int s : SIGNALS)
    sigaddset(&requests, s);
  pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
  return true;
}

void release_termination_requests() {
  if (!g_caught)
    return;
  for (int i = 0; i < 2; ++i)
    sigaction(SIGNALS[i], &g_previous[i], nullptr);
  g_caught = false;
}

bool termination_requested() { return g_requested.load(std::memory_order_relaxed); }

}  // namespace tundra
