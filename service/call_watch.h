// Adapter calls that may be ended early. While an ordinary call of an adapter that exports
// cancelCall runs, it is listed here with its session and the socket of the page that waits for
// its answer; the adapter is asked to end it once its session closes (a close, a forced release,
// an eviction, the service's stop) or once that page hangs up.
//
// The page's socket is looked at by a watch thread about four times a second, and only while
// such calls run: at rest the thread sleeps without a time-out. A call asked to end is asked
// again at each look until it returns, since an adapter clears an earlier cancel when its call
// begins and a cancel may land just before that.
#pragma once

#include <cstdint>
#include <optional>

#include "adapters.h"
#include "platform/net/peer_hangup.h"

namespace quillar::service {

// How often the watch looks at the pages' sockets while calls run.
inline constexpr int callWatchLooksPerSecond = 4;

// Lists the running call of the slot's session (its generation) for as long as it lives. The
// adapter must stay loaded meanwhile, which it does: its end is queued behind the call.
class RunningCall {
  public:
    RunningCall(int slot, std::uint64_t generation, LoadedAdapter& adapter,
                std::optional<platform::SocketHandle> pageSocket);
    ~RunningCall();
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

  private:
    int slot_;
};

// Asks the call that the slot's session runs now, if any, to end.
void cancelSessionCall(int slot, std::uint64_t generation);
// Asks every running call to end (the service stops).
void cancelAllCalls();

} // namespace quillar::service
