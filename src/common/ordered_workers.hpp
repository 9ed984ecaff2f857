#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace hapsweep {

// Tells a running item whether an item before it has failed, so that its
// work no longer counts: it may stop at any point (by throwing anything).
struct ItemStop {
  const std::atomic<size_t>* firstFailed = nullptr;
  size_t item = 0;
  bool requested() const { return firstFailed != nullptr && firstFailed->load(std::memory_order_relaxed) < item; }
};

struct OrderedWork {
  size_t count = 0;
  size_t workers = 1;  // threads, the calling thread among them
  // Runs one item on one worker (below `workers`). A worker runs one item
  // at a time, so whatever is kept per worker is the item's alone.
  std::function<void(size_t item, size_t worker, const ItemStop& stop)> run;
  // Called for the items that ended without failure, in item order and one
  // at a time, as soon as every item before has been committed.
  std::function<void(size_t item)> commit;
  // True for an item that may start only once every item before it has
  // been committed (one that writes where an earlier item writes). Optional.
  std::function<bool(size_t item)> waitsForEarlier;
};

struct OrderedOutcome {
  size_t failedItem = 0;  // the lowest item that failed (in run or commit); count when none did
  std::exception_ptr failure;
  std::vector<char> started;  // by item: run was called for it
};

namespace detail {

struct OrderedState {
  const OrderedWork& work;
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;       // the next item to start; guarded by mutex
  size_t committed = 0;  // items [0, committed) are committed; guarded by mutex
  std::atomic<size_t> firstFailed;
  std::vector<char> ended;  // by item: 1 without failure, 2 failed; guarded by mutex
  std::vector<std::exception_ptr> errors;
  std::vector<char> started;

  explicit OrderedState(const OrderedWork& w)
      : work(w), firstFailed(w.count), ended(w.count, 0), errors(w.count), started(w.count, 0) {}

  void failLocked(size_t item, std::exception_ptr error) {
    ended[item] = 2;
    errors[item] = std::move(error);
    if (item < firstFailed.load()) firstFailed.store(item);
  }

  void commitReadyLocked() {
    while (committed < work.count && ended[committed] == 1) {
      try {
        if (work.commit) work.commit(committed);
      } catch (...) {
        failLocked(committed, std::current_exception());
        return;
      }
      ++committed;
    }
  }

  // The next item for a worker, or count when nothing more is to start.
  size_t claimLocked(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (next >= work.count || firstFailed.load() < next) return work.count;
      if (work.waitsForEarlier && committed < next && work.waitsForEarlier(next)) {
        changed.wait(lock);
        continue;
      }
      started[next] = 1;
      return next++;
    }
  }

  void drain(size_t worker) {
    std::unique_lock lock(mutex);
    for (size_t item; (item = claimLocked(lock)) < work.count;) {
      lock.unlock();
      std::exception_ptr error;
      try {
        work.run(item, worker, ItemStop{&firstFailed, item});
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) {
        failLocked(item, std::move(error));
      } else {
        ended[item] = 1;
      }
      commitReadyLocked();
      changed.notify_all();
    }
  }
};

}  // namespace detail

// Runs work.run for items [0, count) on up to `workers` threads, the calling
// thread among them; items start in increasing order. Once an item has
// failed, no item after it starts and the running ones after it are asked to
// stop; items before it run to their end. Returns when every started item
// has ended. With one worker every item runs on the calling thread, in order.
inline OrderedOutcome runOrdered(const OrderedWork& work) {
  detail::OrderedState state(work);
  std::vector<std::thread> helpers;
  const size_t threads = std::max<size_t>(1, std::min(work.workers, work.count));
  for (size_t worker = 1; worker < threads; ++worker) {
    // A thread the system refuses is a worker less; the items still all run.
    try {
      helpers.emplace_back([&state, worker] { state.drain(worker); });
    } catch (const std::system_error&) {
      break;
    }
  }
  state.drain(0);
  for (std::thread& helper : helpers) helper.join();
  OrderedOutcome outcome;
  outcome.failedItem = state.firstFailed.load();
  if (outcome.failedItem < work.count) outcome.failure = state.errors[outcome.failedItem];
  outcome.started = std::move(state.started);
  return outcome;
}

}  // namespace hapsweep
