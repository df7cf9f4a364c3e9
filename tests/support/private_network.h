#pragma once

namespace tundra::test {

// Moves the calling process (before it starts any thread) into a network namespace of its own
// whose only interface is a loopback that is up. Ports the tests listen on, the fixed console
// ports included, are then this process's and its children's alone: two test runs at once, or a
// test run beside a running engine, cannot take each other's ports. Returns false, leaving the
// process where it was, where the system allows no namespace; the reason goes to standard error.
bool enter_private_network();

// Whether enter_private_network moved the process. Tests of the engine's default console ports
// (fixed numbers) skip themselves without it: on the machine's network another run may hold them.
bool in_private_network();

}  // namespace tundra::test
