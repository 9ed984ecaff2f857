// Preloaded into a companion by its fault table: no thread can start, as
// when the system has no room for another thread's stack.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
