#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The bodies of the fuzzers of cooked meshes and of a unit's physics records, shared by the
// libFuzzer executables and by the test that replays their corpus. Each runs in the throwing
// error mode and again where the reporter returns; an error other than the code's own, a leak or
// a bad access ends the process. They build the process-wide allocator set if it does not exist.

// The first byte picks a triangle mesh or a convex hull, the rest are its cooked bytes: refused,
// or made into an SDK mesh that answers a ray and is released.
int fuzz_cooked_mesh(const uint8_t* data, size_t size);
// The first byte picks the actor, joint or mover reader, the rest is a stored record: refused, or
// read into a record that writes back the bytes it read (an actor also makes its meshes).
int fuzz_actor_records(const uint8_t* data, size_t size);
// The first byte picks the actor, joint or mover compiler, the rest is the element as simplified
// JSON, compiled against a fixed scene with a cube mesh; what compiles is written, read back and
// written again to the same bytes.
int fuzz_physics_compile(const uint8_t* data, size_t size);

}  // namespace tundra
