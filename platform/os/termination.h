#pragma once

namespace tundra {

// Requests from outside to end the process (SIGTERM, SIGINT) become a flag that the frame loop
// reads, so that the program ends its frame and shuts down in order instead of dying where it
// stands. Main thread; the flag itself may be read anywhere.

// Takes the requests over from now on and clears the flag; while they are taken over already it
// changes nothing, so a request that came before stays seen. The requests are unblocked on the
// calling thread (threads it starts later inherit that): one held pending since the process
// started is seen at once. True when it took them over now, false when they were taken already.
bool catch_termination_requests();
// Gives the requests back to the handling they had before.
void release_termination_requests();
// Whether a request came since catch_termination_requests.
bool termination_requested();

}  // namespace tundra
