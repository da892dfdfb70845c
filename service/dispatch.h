// The application protocol's single entry point: a page's request map in, the answer map out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <quillar/jsonmap.h>

#include "platform/net/peer_hangup.h"
#include "json/jsonmap.h"

namespace quillar::service {

// Where a request's answer goes.
class AnswerSink {
  public:
    virtual ~AnswerSink() = default;
    // The answer will come later from a session's thread. Called at most once, on the
    // dispatching thread, before the work that answers is queued.
    virtual void defer() = 0;
    // The answer (null when there is none to send). Called exactly once: on the dispatching
    // thread when the service answers by itself, else on the session's thread.
    virtual void answer(JsonMapPtr answer) = 0;
    // The socket of the page that waits for a deferred answer, watched for its hang-up while an
    // adapter call runs for it (call_watch.h); nothing when no page waits on a connection.
    virtual std::optional<platform::SocketHandle> pageSocket() const { return std::nullopt; }
};

// Finds or creates the caller's session and answers the service's own functions (Echo, closes,
// the value store, refusals) at once. What needs the adapter (loading it for a new session, its
// calls) runs on the session's thread, one call of a session at a time in the order they came;
// the sink is deferred first. A missing request or origin is answered with null.
void dispatchRequest(std::uint32_t processId, JsonMapPtr request, std::string origin,
                     std::shared_ptr<AnswerSink> sink);

// The same, waiting for the answer; the request stays the caller's. The caller owns the answer.
JsonMap* dispatchRequest(std::uint32_t processId, const JsonMap* request, const char* origin);

} // namespace quillar::service
