#include "deskhand/core/queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace deskhand {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ASleepingTaskNeverHoldsUpAnother) {
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 10; ++i) {
    pool.submit([&, released] {
      ++blocked;
      released.wait();
    });
  }
  std::promise<void> quick;
  pool.submit([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

// Many short tasks at once keep the workers finishing one after another: they wait in the
// queue for the threads that exist rather than each getting one.
TEST(WorkerPool, ABurstOfShortTasksIsServedByTheThreadsThatExist) {
  WorkerPool pool;
  constexpr int kTasks = 20000;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      if (++done == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  // Cores (up to 4), and a few more at most when the machine stalls every worker at once.
  EXPECT_LE(pool.peakThreadCount(), 12u);
}

// A host that sends one request at a time: each task is submitted once the one before has run,
// after gaps on both sides of how long an idle worker watches for the next before it sleeps, so
// that tasks meet a worker still watching, one giving up right then, and one asleep. Each runs
// at once; a wake-up lost between watching and sleeping leaves one waiting for good.
TEST(WorkerPool, TasksOneAtATimeRunWhateverTheGapBeforeEach) {
  WorkerPool pool(std::chrono::seconds(30));
  const std::chrono::microseconds gaps[] = {0us, 10us, WorkerPool::kSpinFor / 2, WorkerPool::kSpinFor - 5us,
                                            WorkerPool::kSpinFor, WorkerPool::kSpinFor + 5us, 2 * WorkerPool::kSpinFor,
                                            2ms};
  for (int round = 0; round < 50; ++round) {
    for (auto gap : gaps) {
      const auto until = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < until) {
      }
      std::promise<void> ran;
      pool.submit([&] { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "gap " << gap.count() << " us";
    }
  }
}

TEST(WorkerPool, QueuesBeyondItsThreadLimitWithoutDropping) {
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (size_t i = 0; i < WorkerPool::kMaxThreads + 20; ++i) {
      pool.submit([&, released] {
        released.wait();
        ++done;
      });
    }
    EXPECT_LE(pool.threadCount(), WorkerPool::kMaxThreads);
    release.set_value();
  }  // the destructor runs everything queued
  EXPECT_EQ(done, static_cast<int>(WorkerPool::kMaxThreads + 20));
}

TEST(WorkerPool, ARequestStartsBetweenContinuationsThatAreDueTogether) {
  std::mutex lock;
  std::vector<int> started;  // guarded by lock
  {
    WorkerPool pool;
    constexpr int kContinuations = 200;
    for (int i = 0; i < kContinuations; ++i) {
      pool.submit(
          [&, i] {
            {
              std::lock_guard<std::mutex> hold(lock);
              started.push_back(i);
            }
            std::this_thread::sleep_for(200us);
          },
          WorkerPool::Lane::continuations);
    }
    pool.submit(
        [&] {
          std::lock_guard<std::mutex> hold(lock);
          started.push_back(-1);
        },
        WorkerPool::Lane::requests);
  }  // every task has run
  ASSERT_EQ(started.size(), 201u);
  const auto position = std::find(started.begin(), started.end(), -1) - started.begin();
  // In one queue it would start last; taken in turn, right after the steps already started.
  EXPECT_LT(position, 100) << "the request started after " << position << " continuations";
}

TEST(WorkerPool, IdleThreadsGoAway) {
  WorkerPool pool(20ms);
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().wait();
  for (int i = 0; i < 200 && pool.threadCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threadCount(), 0u);
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialQueue queue;
    for (int i = 0; i < 100; ++i) {
      queue.submit([&, i] {
        if (++running > 1) overlapped = true;
        order.push_back(i);
        --running;
      });
    }
    queue.runAndWait([&] { order.push_back(100); });
    EXPECT_EQ(order.size(), 101u);
  }
  EXPECT_FALSE(overlapped);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainThread, RunsBodiesOnTheLoopThreadAndPassesExceptionsBack) {
  asio::io_context loop;
  MainThread main(loop);
  auto guard = asio::make_work_guard(loop);
  std::promise<std::thread::id> adopted;
  std::thread runner([&] {
    main.adoptCurrentThread();
    adopted.set_value(std::this_thread::get_id());
    loop.run();
  });
  const std::thread::id loopThread = adopted.get_future().get();
  EXPECT_EQ(main.run([&] { return std::this_thread::get_id(); }), loopThread);
  EXPECT_THROW(main.run([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  guard.reset();
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace deskhand
