#pragma once

namespace hapsweep {

// How many of `wanted` threads to hand to htslib. Its thread pool and BGZF
// reader (1.16) do not check that their threads started, and wait for a
// thread that never came for ever; a thread fails to start when the
// address space, limited by `ulimit -v`, has no room for its stack. Without
// such a limit: all of them; under one: as many as fit in the room left,
// after a margin for the run's own data. Zero means htslib works on the
// calling thread, which makes the same bytes.
int threadsThatFit(int wanted);

// Under a limit on the address space, glibc's malloc is kept to one arena:
// each further arena reserves 64 MiB of it for a thread that allocates.
// Called once, first thing in a program's main routine.
void keepOneArenaUnderALimit();

// Without a limit on the address space, glibc's malloc keeps the blocks a
// program frees (up to 32 MiB each, and the top of its heaps) for its next
// allocations instead of handing them back to the system: a companion that
// reads a run's files and builds many tables one after another then touches
// fresh pages (a page fault each) about half as often. Called once, first
// thing in a program's main routine.
void reuseFreedMemory();

}  // namespace hapsweep
