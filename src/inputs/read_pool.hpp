#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hapsweep {

// One task of the pool: queued, then run by a pool thread or by the thread
// that waits for it, whichever takes it first.
struct PoolTask {
  std::function<void()> run;
  int state = 0;  // guarded by the pool's mutex: 0 queued, 1 running, 2 done
  std::exception_ptr failure;
};

// The run's own threads for inflating and walking BAM blocks, shared by
// every chromosome worker: --threads N starts N of them. A thread that
// waits for a task runs queued ones meanwhile, so waiting never leaves a
// core idle while work is queued.
struct ReadPool {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<PoolTask>> queue;  // guarded by mutex
  bool stopping = false;                        // guarded by mutex
  std::vector<std::thread> threads;

  ReadPool() = default;
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;
  ~ReadPool();
};

// Starts up to `threads` threads; fewer (maybe none) when the system
// refuses them. Gives the number started.
size_t startReadPool(ReadPool& pool, size_t threads);

void submitTask(ReadPool& pool, const std::shared_ptr<PoolTask>& task);

// Waits until `task` is done, running queued tasks (it among them, if no
// thread has taken it) meanwhile; rethrows what it threw.
void finishTask(ReadPool& pool, const std::shared_ptr<PoolTask>& task);

// Takes `task` off the queue when no thread has started it, else waits
// until it is done; what it threw is dropped. For tasks whose results are
// no longer wanted, before the data they read goes away.
void cancelTask(ReadPool& pool, const std::shared_ptr<PoolTask>& task);

}  // namespace hapsweep
