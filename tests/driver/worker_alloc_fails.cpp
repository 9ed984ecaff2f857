// Preloaded into a companion by its fault table: every allocation through
// operator new on any thread but the process's first fails, as memory that
// has run out does, so only the worker threads meet it.
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

void* allocate(std::size_t size) {
  if (gettid() != getpid()) throw std::bad_alloc();
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
