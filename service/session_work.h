// The threads adapter calls run on: each session slot has a queue of work that runs one item at a
// time, in the order it came; different slots run side by side on a pool of threads that grows
// with the slots that have work (at most one thread per slot) and shrinks when they are done.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace quillar::service {

// Calls that may wait behind a slot's running one; a call beyond them is refused at once.
inline constexpr std::size_t sessionQueueLimit = 16;
// A pool thread with nothing to do ends after this long.
inline constexpr std::chrono::milliseconds idleThreadLinger{2000};

// What a slot's work leaves to do once the slot is free again (sending the answer, so that a
// page that calls again at once finds its session idle); may be empty.
using AfterWork = std::function<void()>;
// Work for a slot. It is called exactly once: with false on a thread of the pool when its turn
// comes, or with true (on the thread that stops the pool) when it will never run.
using SessionWork = std::function<AfterWork(bool cancelled)>;

enum class QueueOutcome {
    queued,
    full,     // the slot already has sessionQueueLimit calls waiting
    stopping, // the service is stopping and runs nothing more
};

// Queues the work behind the slot's earlier work. A release (bypassLimit) is never refused for
// the queue's size. The work is not called when the outcome is not queued.
QueueOutcome queueSessionWork(int slot, SessionWork work, bool bypassLimit = false);

// Whether the slot has work running or waiting.
bool slotHasWork(int slot);

// Stops the pool: no work is taken any more, every waiting item is called as cancelled, and the
// running ones are waited for until the deadline, calling whileWaiting about every 100 ms. True
// when nothing runs any more.
bool stopSessionWork(std::chrono::steady_clock::time_point deadline,
                     const std::function<void()>& whileWaiting);
// Whether work still runs (after a stop whose deadline passed).
bool sessionWorkRunning();
// Takes work again after a stop (a new start of the session area in one process).
void restartSessionWork();

// Waits until no slot has work (a close's end of the adapter runs after its answer); false when
// the time ran out.
bool waitForIdleSessions(std::chrono::milliseconds timeout);

// The pool's threads alive now (for tests).
int sessionWorkThreads();

} // namespace quillar::service
