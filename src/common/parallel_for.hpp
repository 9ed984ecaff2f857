#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace hapsweep {

// Runs work(i) for every i in [0, count) on up to `threads` threads (the
// calling thread among them; 0 or 1 runs everything on the calling thread,
// in order). Items are started in increasing order. When items throw, the
// exception of the lowest such item is rethrown after every started item has
// ended; items not yet started when a failure is known are not started.
// Threads the system cannot start leave their share to the others.
inline void parallelFor(size_t count, size_t threads, const std::function<void(size_t)>& work) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> errors(count);
  auto drain = [&] {
    for (size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
      try {
        work(i);
      } catch (...) {
        errors[i] = std::current_exception();
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t extra = std::min(threads, count) - 1;
  helpers.reserve(extra);
  for (size_t t = 0; t < extra; ++t) {
    // A thread the system refuses is a worker less; the items still all run.
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace hapsweep
