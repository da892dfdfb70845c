// The slots' work queues: one item of a slot at a time and in order, slots side by side, the
// queue's bound, and a stop that answers what waits and waits for what runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_work.h"
#include "sessions.h"

namespace quillar::testing {
namespace {

using namespace std::chrono_literals;
using service::AfterWork;
using service::QueueOutcome;
using service::queueSessionWork;

// A gate the test opens: work that waits on it holds its slot.
class Gate {
  public:
    void open() { opened_.set_value(); }
    void pass() const { shared_.wait(); }

  private:
    std::promise<void> opened_;
    std::shared_future<void> shared_{opened_.get_future().share()};
};

class SessionWork : public ::testing::Test {
  protected:
    void SetUp() override { service::restartSessionWork(); }
    void TearDown() override {
        service::stopSessionWork(std::chrono::steady_clock::now() + 5s, {});
        service::restartSessionWork();
    }
};

TEST_F(SessionWork, OneSlotRunsInOrderWhileOtherSlotsRunBesideIt) {
    Gate gate;
    std::mutex lock;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        const std::lock_guard guard(lock);
        order.push_back(std::move(what));
    };
    // Slot 0: a first item held at the gate, then three more.
    ASSERT_EQ(queueSessionWork(0,
                               [&](bool) -> AfterWork {
                                   gate.pass();
                                   note("0:first");
                                   return {};
                               }),
              QueueOutcome::queued);
    for (const char* name : {"0:a", "0:b", "0:c"})
        ASSERT_EQ(queueSessionWork(0,
                                   [&, name](bool) -> AfterWork {
                                       note(name);
                                       return {};
                                   }),
                  QueueOutcome::queued);
    // Slot 1 is not held up by slot 0; its answer is handed over after the slot is free.
    std::promise<bool> slotOneIdle;
    ASSERT_EQ(queueSessionWork(1,
                               [&](bool) -> AfterWork {
                                   note("1");
                                   return [&] { slotOneIdle.set_value(!service::slotHasWork(1)); };
                               }),
              QueueOutcome::queued);
    auto idle = slotOneIdle.get_future();
    ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(idle.get()) << "the answer comes once the slot is free";
    EXPECT_TRUE(service::slotHasWork(0));

    gate.open();
    ASSERT_TRUE(service::waitForIdleSessions(10s));
    EXPECT_EQ(order, (std::vector<std::string>{"1", "0:first", "0:a", "0:b", "0:c"}));
}

TEST_F(SessionWork, AFullQueueRefusesCallsButNotReleases) {
    Gate gate;
    std::atomic<int> ran{0};
    const auto count = [&](bool cancelled) -> AfterWork {
        if (!cancelled)
            ++ran;
        return {};
    };
    std::promise<void> started;
    ASSERT_EQ(queueSessionWork(2,
                               [&](bool) -> AfterWork {
                                   started.set_value();
                                   gate.pass();
                                   return {};
                               }),
              QueueOutcome::queued);
    // Once the first item runs, the queue holds exactly what follows.
    started.get_future().wait();
    int refused = 0;
    for (std::size_t i = 0; i < service::sessionQueueLimit + 10; ++i)
        refused += queueSessionWork(2, count) == QueueOutcome::full ? 1 : 0;
    EXPECT_EQ(refused, 10);
    EXPECT_EQ(queueSessionWork(2, count, true), QueueOutcome::queued) << "a release";
    gate.open();
    ASSERT_TRUE(service::waitForIdleSessions(10s));
    EXPECT_EQ(ran.load(), static_cast<int>(service::sessionQueueLimit) + 1);
    EXPECT_EQ(queueSessionWork(2, count), QueueOutcome::queued) << "drained: takes calls again";
}

TEST_F(SessionWork, AStopCancelsWhatWaitsAndWaitsForWhatRuns) {
    Gate gate;
    std::atomic<bool> firstEnded{false};
    std::atomic<int> cancelled{0};
    std::promise<void> started;
    ASSERT_EQ(queueSessionWork(3,
                               [&](bool) -> AfterWork {
                                   started.set_value();
                                   gate.pass();
                                   firstEnded = true;
                                   return {};
                               }),
              QueueOutcome::queued);
    for (int i = 0; i < 3; ++i)
        queueSessionWork(3, [&](bool wasCancelled) -> AfterWork {
            cancelled += wasCancelled ? 1 : 0;
            return {};
        });
    started.get_future().wait();

    // The running item outlasts a short stop; the waiting ones are answered as cancelled.
    int asked = 0;
    EXPECT_FALSE(
        service::stopSessionWork(std::chrono::steady_clock::now() + 300ms, [&] { ++asked; }));
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_GE(asked, 2) << "asked again while it waits";
    EXPECT_TRUE(service::sessionWorkRunning());
    EXPECT_EQ(queueSessionWork(4, [](bool) -> AfterWork { return {}; }), QueueOutcome::stopping);

    gate.open();
    EXPECT_TRUE(service::stopSessionWork(std::chrono::steady_clock::now() + 10s, {}));
    EXPECT_TRUE(firstEnded.load());
}

// Threads come with work and go after it: none is left once the linger has passed.
TEST_F(SessionWork, ThreadsEndWhenThereIsNoWork) {
    // Threads of earlier work end first.
    for (int i = 0; i < 100 && service::sessionWorkThreads() > 0; ++i)
        std::this_thread::sleep_for(service::idleThreadLinger / 20);
    ASSERT_EQ(service::sessionWorkThreads(), 0);
    std::vector<Gate> gates(8);
    for (int slot = 0; slot < 8; ++slot)
        queueSessionWork(slot, [&gates, slot](bool) -> AfterWork {
            gates[static_cast<std::size_t>(slot)].pass();
            return {};
        });
    for (int i = 0; i < 1000 && service::sessionWorkThreads() < 8; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(service::sessionWorkThreads(), 8) << "one per slot with work";
    for (Gate& gate : gates)
        gate.open();
    ASSERT_TRUE(service::waitForIdleSessions(10s));
    for (int i = 0; i < 100 && service::sessionWorkThreads() > 0; ++i)
        std::this_thread::sleep_for(service::idleThreadLinger / 20);
    EXPECT_EQ(service::sessionWorkThreads(), 0);
}

} // namespace
} // namespace quillar::testing
