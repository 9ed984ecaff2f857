/*
 * Runs small jobs through runOrdered and checks what its callbacks observe: run is called from
 * several workers at once, while commit must follow item order. The callbacks record into locals
 * of each test, and the outcome is checked after runOrdered returns. Between them the tests cover
 * a run without failure, a run with competing failures, and items that may start only after all
 * earlier commits.
 */
#include "common/ordered_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hapsweep {
namespace {

// Items of uneven length on four workers: later items often end first.
void unevenPause(size_t item) { std::this_thread::sleep_for(std::chrono::milliseconds((item * 7) % 5)); }

TEST(OrderedWorkers, CommitsInItemOrderWithEachWorkerRunningOneItemAtATime) {
  std::vector<size_t> committed;
  std::vector<std::atomic<int>> busy(4);
  std::atomic<bool> overlapped{false};
  OrderedWork work;
  work.count = 40;
  work.workers = 4;
  work.run = [&](size_t item, size_t worker, const ItemStop&) {
    // fetch_add returns the old value, so anything but 0 means another item is still running under
    // this worker index.
    if (busy[worker].fetch_add(1) != 0) overlapped = true;
    unevenPause(item);
    busy[worker].fetch_sub(1);
  };
  // No lock here: the vector relies on commits never overlapping.
  work.commit = [&](size_t item) { committed.push_back(item); };
  OrderedOutcome outcome = runOrdered(work);
  // With no failure, failedItem equals the item count.
  EXPECT_EQ(outcome.failedItem, 40u);
  EXPECT_FALSE(outcome.failure);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(committed.size(), 40u);
  for (size_t i = 0; i < committed.size(); ++i) EXPECT_EQ(committed[i], i);
}

TEST(OrderedWorkers, TheLowestFailureWinsAndStopsOnlyTheItemsAfterIt) {
  // First, middle and last item. For 5, item 7 throws as well; for 11, the second failure would be
  // item 13, past the count of 12.
  for (size_t failing : {0u, 5u, 11u}) {
    std::vector<size_t> committed;
    std::mutex mutex;
    std::vector<size_t> stoppedEarly;
    OrderedWork work;
    work.count = 12;
    work.workers = 4;
    work.run = [&](size_t item, size_t, const ItemStop& stop) {
      if (item == failing) throw std::runtime_error("item " + std::to_string(item));
      if (item == failing + 2) throw std::runtime_error("later");  // a later failure never wins
      for (int i = 0; i < 50; ++i) {
        if (stop.requested()) {
          std::lock_guard lock(mutex);
          stoppedEarly.push_back(item);
          // An int, not a runtime_error: if a stopped item were reported as the failure, the
          // rethrow below would escape its handler and fail the test.
          throw 0;
        }
        unevenPause(item);
      }
    };
    work.commit = [&](size_t item) { committed.push_back(item); };
    OrderedOutcome outcome = runOrdered(work);
    EXPECT_EQ(outcome.failedItem, failing);
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "item " + std::to_string(failing));
    }
    ASSERT_EQ(committed.size(), failing) << failing;
    for (size_t i = 0; i < committed.size(); ++i) EXPECT_EQ(committed[i], i);
    // The list may be empty, since an item can finish before it sees the stop; only a stop at or
    // before the failing item is wrong.
    for (size_t item : stoppedEarly) EXPECT_GT(item, failing);
    for (size_t item = 0; item <= failing; ++item) EXPECT_TRUE(outcome.started[item]) << item;
  }
}

TEST(OrderedWorkers, AnItemThatWaitsForEarlierStartsAfterTheirCommits) {
  std::vector<size_t> committed;
  std::atomic<bool> startedTooSoon{false};
  std::atomic<size_t> committedCount{0};
  OrderedWork work;
  work.count = 9;
  work.workers = 3;
  work.waitsForEarlier = [](size_t item) { return item == 4 || item == 8; };
  work.run = [&](size_t item, size_t, const ItemStop&) {
    // Commits come in item order, so a count equal to the item means exactly the earlier ones are
    // done: item 4 must see 4.
    if ((item == 4 || item == 8) && committedCount.load() != item) startedTooSoon = true;
    unevenPause(item);
  };
  work.commit = [&](size_t item) {
    committed.push_back(item);
    committedCount = committed.size();
  };
  runOrdered(work);
  EXPECT_FALSE(startedTooSoon);
  EXPECT_EQ(committed.size(), 9u);
}

}  // namespace
}  // namespace hapsweep
