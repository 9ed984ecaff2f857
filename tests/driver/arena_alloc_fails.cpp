// Preloaded into a run by the fault table: the allocations of the size of a
// batch's record arena, which only the thread that reads records ahead
// makes, and of the own BAM reader's compressed buffer, made by the thread
// that walks the blocks, fail as memory that has run out does. Every other
// array comes from malloc as usual.
#include <cstdlib>
#include <new>

#include "inputs/bgzf_reader.hpp"
#include "inputs/read_ahead.hpp"

void* operator new[](std::size_t size) {
  if (size == hapsweep::ReadAhead::kArenaBytes || size == hapsweep::BlockReader::kReadBytes) throw std::bad_alloc();
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}

void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
