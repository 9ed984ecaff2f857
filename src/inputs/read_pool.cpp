/*
 * Runs queued tasks on pool threads and on threads waiting in finishTask. A task's state moves
 * under the pool's mutex from 0 in the queue to 1 when taken and 2 when done, while its work runs
 * with the mutex free. One condition variable announces both new work and finished tasks.
 */
#include "inputs/read_pool.hpp"

#include <algorithm>
#include <system_error>

namespace hapsweep {
namespace {

void runTask(ReadPool& pool, PoolTask& task) {
  try {
    task.run();
  } catch (...) {
    task.failure = std::current_exception();
  }
  {
    // The failure is stored before state 2 is set under the mutex, so a waiter that sees 2 there
    // can read it without a race.
    std::lock_guard lock(pool.mutex);
    task.state = 2;
  }
  pool.changed.notify_all();
}

void poolLoop(ReadPool& pool) {
  for (;;) {
    std::shared_ptr<PoolTask> task;
    {
      std::unique_lock lock(pool.mutex);
      pool.changed.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
      // The wait ended with nothing queued, so the pool is stopping.
      if (pool.queue.empty()) return;
      task = std::move(pool.queue.front());
      pool.queue.pop_front();
      task->state = 1;
    }
    runTask(pool, *task);
  }
}

}  // namespace

size_t startReadPool(ReadPool& pool, size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool.threads.emplace_back(poolLoop, std::ref(pool));
    } catch (const std::system_error&) {
      break;
    }
  }
  return pool.threads.size();
}

ReadPool::~ReadPool() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    queue.clear();
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void submitTask(ReadPool& pool, const std::shared_ptr<PoolTask>& task) {
  {
    std::lock_guard lock(pool.mutex);
    task->state = 0;
    pool.queue.push_back(task);
  }
  pool.changed.notify_one();
}

void finishTask(ReadPool& pool, const std::shared_ptr<PoolTask>& task) {
  std::unique_lock lock(pool.mutex);
  // While the task waits or runs, this thread runs the oldest queued task,
  // so it adds to the pool instead of idling beside it.
  while (task->state != 2) {
    if (pool.queue.empty()) {
      pool.changed.wait(lock, [&] { return task->state == 2 || !pool.queue.empty(); });
      continue;
    }
    std::shared_ptr<PoolTask> next = std::move(pool.queue.front());
    pool.queue.pop_front();
    next->state = 1;
    // runTask locks this same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    runTask(pool, *next);
    lock.lock();
  }
  if (task->failure) std::rethrow_exception(task->failure);
}

void cancelTask(ReadPool& pool, const std::shared_ptr<PoolTask>& task) {
  std::unique_lock lock(pool.mutex);
  // A submitted task still at 0 must be in the queue, so the find succeeds.
  if (task->state == 0) {
    pool.queue.erase(std::find(pool.queue.begin(), pool.queue.end(), task));
    task->state = 2;
    return;
  }
  pool.changed.wait(lock, [&] { return task->state == 2; });
}

}  // namespace hapsweep
