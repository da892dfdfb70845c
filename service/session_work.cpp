// The session slots' work queues and the pool of threads that runs them.
#include "session_work.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "platform/crash/crash_handler.h"
#include "sessions.h"

namespace quillar::service {
namespace {

struct SlotQueue {
    std::deque<SessionWork> waiting;
    bool running = false; // a thread is in this slot's work now
    bool ready = false;   // listed in Pool::ready
};

struct Pool {
    std::mutex lock;
    std::condition_variable workCame; // idle threads wait here
    std::condition_variable workDone; // a stop waits here
    std::array<SlotQueue, sessionSlots> slots;
    std::deque<int> ready; // slots with waiting work and no thread in them, oldest first
    int threads = 0;
    int idle = 0;                   // waiting for work, or looking for it (hot below)
    std::atomic<int> readyCount{0}; // ready.size(), for threads that look without the lock
    std::atomic<int> lookingHot{0}; // threads looking without the lock now
    int running = 0;
    bool stopping = false;
};

// Never destroyed: a thread that is still in an adapter when the process ends finds it in place.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

void markReady(Pool& state, int slot) {
    SlotQueue& queue = state.slots[static_cast<std::size_t>(slot)];
    if (queue.running || queue.ready || queue.waiting.empty())
        return;
    queue.ready = true;
    state.ready.push_back(slot);
    state.readyCount.store(static_cast<int>(state.ready.size()), std::memory_order_release);
}

// A thread that has just finished work looks for more this long before it sleeps (one thread at
// a time, so that the cores stay for the listeners): a page that calls again at once, after its
// answer's round trip, finds it awake instead of paying for a wake-up.
constexpr std::chrono::microseconds hotLook{60};

void runThread();

// Makes sure a thread will take each ready slot: an idle one is woken, else one more is started
// (never more than one per slot). Under the pool's lock.
void wakeThreads(Pool& state) {
    const int ready = static_cast<int>(state.ready.size());
    if (ready > state.idle && state.threads < sessionSlots) {
        try {
            std::thread(runThread).detach();
            ++state.threads;
        } catch (const std::system_error& error) {
            // The work waits for a thread that is busy now; it is not lost.
            logError("Start session thread: ", error.what());
        }
    }
    // A thread looking without the lock takes the work without being woken.
    if (ready > state.lookingHot.load())
        state.workCame.notify_one();
}

void runThread() {
    // An adapter that overflows this thread's stack must still leave a crash dump.
    platform::ensureCrashStack();
    Pool& state = pool();
    std::unique_lock guard(state.lock);
    bool hot = false; // just finished work
    for (;;) {
        if (hot && state.ready.empty() && !state.stopping && state.lookingHot.load() == 0) {
            ++state.idle;
            ++state.lookingHot;
            guard.unlock();
            const auto until = std::chrono::steady_clock::now() + hotLook;
            while (state.readyCount.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            guard.lock();
            --state.lookingHot;
            --state.idle;
        }
        hot = false;
        if (state.ready.empty() || state.stopping) {
            ++state.idle;
            const bool woken = state.workCame.wait_for(
                guard, idleThreadLinger, [&] { return !state.ready.empty() && !state.stopping; });
            --state.idle;
            if (!woken) {
                --state.threads;
                state.workDone.notify_all();
                return;
            }
        }
        const int slot = state.ready.front();
        state.ready.pop_front();
        state.readyCount.store(static_cast<int>(state.ready.size()), std::memory_order_release);
        SlotQueue& queue = state.slots[static_cast<std::size_t>(slot)];
        queue.ready = false;
        queue.running = true;
        SessionWork work = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        ++state.running;
        guard.unlock();
        AfterWork after = work(false);
        work = nullptr; // whatever it holds goes before the slot counts as free
        guard.lock();
        queue.running = false;
        // Behind the other ready slots: a slot with a long queue does not hold a thread for ever.
        markReady(state, slot);
        if (queue.ready)
            state.workCame.notify_one();
        if (after) {
            // Still counted as running: a stop waits for the answer to be handed over too.
            guard.unlock();
            after();
            after = nullptr;
            guard.lock();
        }
        --state.running;
        state.workDone.notify_all();
        hot = true;
    }
}

} // namespace

QueueOutcome queueSessionWork(int slot, SessionWork work, bool bypassLimit) {
    if (slot < 0 || slot >= sessionSlots)
        return QueueOutcome::stopping;
    Pool& state = pool();
    const std::lock_guard guard(state.lock);
    if (state.stopping)
        return QueueOutcome::stopping;
    SlotQueue& queue = state.slots[static_cast<std::size_t>(slot)];
    if (!bypassLimit && queue.waiting.size() >= sessionQueueLimit)
        return QueueOutcome::full;
    queue.waiting.push_back(std::move(work));
    markReady(state, slot);
    wakeThreads(state);
    return QueueOutcome::queued;
}

bool slotHasWork(int slot) {
    if (slot < 0 || slot >= sessionSlots)
        return false;
    Pool& state = pool();
    const std::lock_guard guard(state.lock);
    const SlotQueue& queue = state.slots[static_cast<std::size_t>(slot)];
    return queue.running || !queue.waiting.empty();
}

bool stopSessionWork(std::chrono::steady_clock::time_point deadline,
                     const std::function<void()>& whileWaiting) {
    Pool& state = pool();
    std::deque<SessionWork> cancelled;
    {
        const std::lock_guard guard(state.lock);
        state.stopping = true;
        for (SlotQueue& queue : state.slots) {
            for (SessionWork& work : queue.waiting)
                cancelled.push_back(std::move(work));
            queue.waiting.clear();
            queue.ready = false;
        }
        state.ready.clear();
        state.readyCount.store(0);
        state.workCame.notify_all();
    }
    // Outside the lock: a cancelled call answers its page, which may take the gate's locks.
    for (SessionWork& work : cancelled)
        if (AfterWork after = work(true))
            after();
    cancelled.clear();

    std::unique_lock guard(state.lock);
    while (state.running > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        guard.unlock();
        if (whileWaiting)
            whileWaiting();
        guard.lock();
        state.workDone.wait_until(
            guard,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
            [&] { return state.running == 0; });
    }
    return true;
}

bool waitForIdleSessions(std::chrono::milliseconds timeout) {
    Pool& state = pool();
    std::unique_lock guard(state.lock);
    return state.workDone.wait_for(guard, timeout,
                                   [&] { return state.running == 0 && state.ready.empty(); });
}

bool sessionWorkRunning() {
    Pool& state = pool();
    const std::lock_guard guard(state.lock);
    return state.running > 0;
}

void restartSessionWork() {
    Pool& state = pool();
    const std::lock_guard guard(state.lock);
    state.stopping = false;
}

int sessionWorkThreads() {
    Pool& state = pool();
    const std::lock_guard guard(state.lock);
    return state.threads;
}

} // namespace quillar::service
