// The engine's callbacks: collecting a request, checking it with the gate's rules, dispatching
// it and queueing the reply.
#include "gate.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/result_code.h"
#include "base/secure_zero.h"
#include "dispatch.h"
#include "gate_rules.h"
#include "log/log.h"
#include "platform/net/net_ports.h"
#include "platform/process/process.h"

namespace quillar::service {

namespace {

// Takes one HTTP request through libmicrohttpd's callbacks. checkClientAddress decides whether the
// connection may start; answerRequest then runs several times per request, first creating a
// ConnectionInfo, then feeding body pieces through iteratePost, and at last calling finishRequest,
// which checks TLS, Host, body and origin before dispatching. The answer leaves through sendReply,
// at once or, if a session's thread gives it, after the suspended connection is resumed and
// answerRequest is entered again. ConnectionInfo is shared by these calls through the engine's
// requestState pointer, and requestCompleted frees it.
constexpr int requestPost = 1;
constexpr int requestOther = 2;

struct PostProcessorCloser {
    void operator()(MHD_PostProcessor* processor) const noexcept {
        MHD_destroy_post_processor(processor);
    }
};

struct ResponseRelease {
    void operator()(MHD_Response* response) const noexcept { MHD_destroy_response(response); }
};

// One request's own state, from the engine's first call to requestCompleted.
struct ConnectionInfo {
    int type = requestOther;
    std::string data;
    // Set when the text passes maxParameterSize or cannot be stored. It is not reset, and
    // answerRequest closes the connection when it sees it.
    bool overflow = false;
    // The processor keeps a raw pointer to this struct for iteratePost, so the struct must not
    // move in memory. Being declared after data and overflow, it is destroyed before them.
    std::unique_ptr<MHD_PostProcessor, PostProcessorCloser> postProcessor;
    // Once dispatched: the answer has come (answered), and the origin its headers name.
    bool answered = false;
    // Null is a possible answer too, which is why answered is a flag of its own.
    JsonMapPtr reply;
    std::optional<std::string> origin;
};

// The answer of a dispatched request. An answer that comes from a session's thread finds the
// connection suspended (deferred, on the polling thread, before the work was queued) and resumes
// it; the engine then calls answerRequest again, which sends it. The engine keeps a suspended
// connection and its request state until it is resumed.
class ConnectionAnswer final : public AnswerSink {
  public:
    // Keeps a reference, not a copy: info must outlive the last use made of it here, although the
    // sink itself may be held longer.
    ConnectionAnswer(MHD_Connection* connection, ConnectionInfo& info)
        : connection_(connection), info_(info) {}

    void defer() override {
        // The socket is noted before the work is queued, so the session's thread can read it
        // without a lock. It stays empty if the engine names no descriptor.
        if (const MHD_ConnectionInfo* socket =
                MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CONNECTION_FD))
            socket_ = static_cast<platform::SocketHandle>(socket->connect_fd);
        MHD_suspend_connection(connection_);
        suspended_ = true;
    }
    std::optional<platform::SocketHandle> pageSocket() const override { return socket_; }
    void answer(JsonMapPtr answer) override {
        // Reply and flag must be in place before the resume: from then on the polling thread may
        // enter answerRequest, read both, and later free info.
        info_.reply = std::move(answer);
        info_.answered = true;
        // An answer given on the dispatching thread finds nothing suspended; finishRequest then
        // sends it itself.
        if (suspended_)
            MHD_resume_connection(connection_);
    }

    // Only for the polling thread that dispatched.
    bool deferred() const { return suspended_; }

  private:
    MHD_Connection* connection_;
    ConnectionInfo& info_;
    bool suspended_ = false; // written before the work is queued, read after
    std::optional<platform::SocketHandle> socket_; // likewise
};

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

std::uint32_t serviceProcessId() {
    static const std::uint32_t id = platform::processId();
    return id;
}

// Sends the answer a dispatch gave.
MHD_Result sendAnswer(MHD_Connection* connection, ConnectionInfo& info) {
    JsonMapPtr reply = std::move(info.reply);
    // A null answer still gets a reply, a map with the unreadable result. If even that map cannot
    // be made, sendReply receives null and returns MHD_NO, which makes the engine close the
    // connection.
    if (!reply) {
        reply.reset(newJsonMap());
        if (!reply)
            QUILLAR_LOG_NOMEM();
        else
            setJsonMapResult(reply.get(), ResultCode::unreadable);
    }
    const MHD_Result answer = sendReply(connection, false, std::move(reply),
                                        info.origin ? info.origin->c_str() : nullptr);
    writeSeparatorLine();
    return answer;
}

// Runs the checks in a fixed order; code keeps the first failure, and the later steps run only
// while it is 0. There are three ways out: a dispatch, a reply that carries code, or a null reply,
// which closes the connection without an answer.
MHD_Result finishRequest(MHD_Connection* connection, ConnectionInfo& info) {
    logNormal("", "Release Mode");
    JsonMapPtr reply;
    JsonMapPtr request;
    std::optional<std::string> originText;
    int code = 0;
    bool drop = false;
    bool decoded = false;

    const MHD_ConnectionInfo* tls =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    // Missing protocol information is answered with a result code, while a refused version below
    // is dropped without a reply.
    if (tls == nullptr) {
        logWarning("", "Get connection information error");
        code = ResultCode::unreadable;
    } else if (checkTlsProtocol(static_cast<int>(tls->protocol)) == TlsOutcome::refused) {
        drop = true;
    }

    if (code == 0 && !drop) {
        // A host name that merely resolves to the loopback address does not pass here, since the
        // header's text is compared and not its address.
        if (!isLocalHost(header(connection, MHD_HTTP_HEADER_HOST))) {
            logWarning("", "This connection is NOT from localhost");
            code = ResultCode::notLocalHost;
        }
    }
    if (code == 0 && !drop) {
        std::string data = std::move(info.data);
        info.data.clear();
        request = decodeRequest(std::move(data));
        // A body that does not decode leaves code at 0 and reply null, so both blocks below are
        // skipped and sendReply closes the connection.
        decoded = request != nullptr;
    }
    if (code == 0 && decoded) {
        const char* referer = header(connection, MHD_HTTP_HEADER_REFERER);
        const char* origin = header(connection, MHD_HTTP_HEADER_ORIGIN);
        // This raw header is what the reply gets if the origin is refused; replyHeaders then
        // leaves out Access-Control-Allow-Origin, as it tests the shape again.
        originText = origin != nullptr ? std::string(origin) : std::string();
        std::optional<std::string> derived = deriveOrigin(origin, referer);
        if (derived && !isWellFormedOrigin(*derived)) {
            // Sessions, values and the adapter's unlock are keyed by the origin: only a real
            // one (scheme, host, port) may name them.
            logWarning("Origin refused: ", derived->c_str());
            code = ResultCode::noOrigin;
        } else if (derived) {
            originText = std::move(derived);
            // Stored before the dispatch, because a deferred answer is sent by a later call, when
            // originText is gone.
            info.origin = originText;
            // Shared, since a session's thread may still hold the sink after this function
            // returns. Below, the sink's own flag is asked and not info.answered, which that
            // thread may be writing at the same moment.
            auto sink = std::make_shared<ConnectionAnswer>(connection, info);
            dispatchRequest(serviceProcessId(), std::move(request), *originText, sink);
            // Answered at once, or later from the session's thread (which owns info until it
            // resumes the connection).
            return sink->deferred() ? MHD_YES : sendAnswer(connection, info);
        } else {
            code = ResultCode::noOrigin;
        }
    }
    if (code != 0) {
        if (!reply)
            reply.reset(newJsonMap());
        if (!reply)
            QUILLAR_LOG_NOMEM();
        else
            setJsonMapResult(reply.get(), code);
    }
    const MHD_Result answer =
        sendReply(connection, false, std::move(reply), originText ? originText->c_str() : nullptr);
    request.reset();
    writeSeparatorLine();
    return answer;
}

} // namespace

// Everything that allocates runs inside guardAllocation, with false as the fallback, so a failure
// ends in MHD_NO. The engine is written in C, and no exception may pass through it.
MHD_Result sendReply(MHD_Connection* connection, bool preflight, JsonMapPtr reply,
                     const char* origin) {
    std::unique_ptr<MHD_Response, ResponseRelease> response;
    std::optional<std::string> originCopy;
    const bool built = guardAllocation(
        [&] {
            if (!preflight) {
                // Callers pass a null reply to have the connection closed.
                if (!reply)
                    return false;
                std::optional<std::string> json = serializeJsonMap(reply.get());
                reply.reset();
                if (!json) {
                    QUILLAR_LOG_NOMEM();
                    return false;
                }
                // The engine must take its own copy, because the text is wiped and freed before
                // the response is sent.
                response.reset(MHD_create_response_from_buffer(json->size(), json->data(),
                                                               MHD_RESPMEM_MUST_COPY));
                // Comes before the test of response, so the text is wiped even when no response
                // could be made.
                secureZero(*json);
            } else {
                response.reset(MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
                // A preflight ignores the origin argument and names the request's own Origin
                // header. originCopy lives outside the lambda and keeps the text valid while the
                // headers are built.
                if (const char* value = header(connection, MHD_HTTP_HEADER_ORIGIN))
                    originCopy = value;
                origin = originCopy ? originCopy->c_str() : nullptr;
            }
            if (!response)
                return false;
            for (const ReplyHeader& item :
                 replyHeaders(preflight, origin, header(connection, MHD_HTTP_HEADER_CONNECTION)))
                MHD_add_response_header(response.get(), item.name.c_str(), item.value.c_str());
            return true;
        },
        false);
    if (!built)
        return MHD_NO;
    const unsigned status = preflight ? MHD_HTTP_NO_CONTENT : MHD_HTTP_OK;
    // The engine takes its own reference when it queues the response; ResponseRelease then gives
    // up only the one held here.
    return MHD_queue_response(connection, status, response.get());
}

// The state decides what each call does. A POST whose body comes in two pieces makes four calls:
// one creates the state, two take the pieces, and one with size 0 finishes. A deferred answer adds
// a fifth. Returning MHD_NO closes the connection.
MHD_Result answerRequest(void* /*closure*/, MHD_Connection* connection, const char* /*url*/,
                         const char* method, const char* /*version*/, const char* uploadData,
                         std::size_t* uploadDataSize, void** requestState) {
    return guardAllocation(
        [&]() -> MHD_Result {
            if (*requestState == nullptr) {
                // Ownership passes to the engine only at release(). If the post processor cannot
                // be made, info is freed here and requestState stays null, so requestCompleted has
                // nothing to free.
                auto info = std::make_unique<ConnectionInfo>();
                if (std::strcmp(method, "POST") == 0) {
                    // Null as well when the body's content type is not one of the two HTML form
                    // encodings, so such a POST is closed at its first call.
                    info->postProcessor.reset(
                        MHD_create_post_processor(connection, 8192, &iteratePost, info.get()));
                    if (!info->postProcessor)
                        return MHD_NO;
                    info->type = requestPost;
                }
                *requestState = info.release();
                return MHD_YES;
            }
            auto& info = *static_cast<ConnectionInfo*>(*requestState);
            // Must come before the tests below: the body is already used up, and finishRequest
            // would otherwise run a second time for the same request.
            if (info.answered) // resumed with the answer from the session's thread
                return sendAnswer(connection, info);
            if (info.type == requestPost && *uploadDataSize != 0) {
                // Calls iteratePost, perhaps several times, before it returns. Setting the size to
                // 0 afterwards tells the engine that the whole piece was taken.
                MHD_post_process(info.postProcessor.get(), uploadData, *uploadDataSize);
                *uploadDataSize = 0;
                if (info.overflow) {
                    logWarningInt("Parameter too long, limit: ",
                                  static_cast<std::int32_t>(maxParameterSize));
                    return MHD_NO;
                }
                return MHD_YES;
            }
            if (info.type != requestPost) {
                if (isPrivateNetworkPreflight(
                        method, header(connection, "Access-Control-Request-Method"),
                        header(connection, "Access-Control-Request-Private-Network")))
                    return sendReply(connection, true, nullptr, nullptr);
                logError("Request method error: ", method);
                return MHD_NO;
            }
            return finishRequest(connection, info);
        },
        MHD_NO);
}

// Gathers the "Parameter" field and skips the others. A long value comes in several calls, and its
// pieces are appended in order. MHD_YES is returned even on overflow, as answerRequest is the one
// that refuses.
MHD_Result iteratePost(void* requestState, MHD_ValueKind /*kind*/, const char* key,
                       const char* /*fileName*/, const char* /*contentType*/,
                       const char* /*transferEncoding*/, const char* data, std::uint64_t /*offset*/,
                       std::size_t size) {
    auto* info = static_cast<ConnectionInfo*>(requestState);
    if (info == nullptr || key == nullptr || std::strcmp(key, "Parameter") != 0 || data == nullptr)
        return MHD_YES;
    // Each piece is cut at its first zero byte: "ab", zero, "cd" adds 2 bytes.
    const void* zero = std::memchr(data, '\0', size);
    const std::size_t length =
        zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : size;
    // The limit is 1048576 bytes: with 1048570 held, 6 more fit and 7 overflow. The flag is tested
    // first, or the emptied text would start to grow again with the next piece.
    if (info->overflow || info->data.size() + length > maxParameterSize) {
        info->overflow = true;
        secureZero(info->data);
        // Swapping with an empty string gives the buffer back, where clear() could keep its
        // capacity.
        std::string().swap(info->data);
        return MHD_YES;
    }
    const bool appended = guardAllocation(
        [&] {
            info->data.append(data, length);
            return true;
        },
        false);
    if (!appended) {
        info->overflow = true;
        std::string().swap(info->data);
    }
    return MHD_YES;
}

// The state is null when answerRequest gave up before creating it.
void requestCompleted(void* /*closure*/, MHD_Connection* /*connection*/, void** requestState,
                      MHD_RequestTerminationCode /*code*/) {
    if (requestState == nullptr || *requestState == nullptr)
        return;
    auto* info = static_cast<ConnectionInfo*>(*requestState);
    // Matters for a request that ended before finishRequest took the text, such as an upload
    // broken off halfway.
    secureZero(info->data);
    delete info;
    *requestState = nullptr;
}

// Without a listener the IPv4 loopback test is the only one. An IPv6 listener skips that test and
// relies on the owner lookup below.
MHD_Result checkClientAddress(void* closure, const sockaddr* address, socklen_t length) {
    const auto* listener = static_cast<const platform::LoopbackAddress*>(closure);
    if ((listener == nullptr || listener->isIPv4()) &&
        !platform::isIPv4LoopbackPeer(address, length)) {
        logWarning("Illegal connection ip: ", platform::addressBytesText(address, length).c_str());
        return MHD_NO;
    }
    if (listener == nullptr)
        return MHD_YES;
    // Loopback TCP carries no user: the kernel tells who owns the client's socket, before a
    // byte of TLS is spoken. Only the service's own user is served.
    const std::optional<std::uint32_t> owner = platform::localPeerOwner(address, length, *listener);
    // An owner that cannot be found counts as a refusal, not as a match.
    if (!owner) {
        logWarning("Connection refused, owner unknown: ",
                   platform::addressBytesText(address, length).c_str());
        return MHD_NO;
    }
    if (*owner != platform::userId()) {
        logWarning("Connection of another user refused, uid: ", std::to_string(*owner).c_str());
        return MHD_NO;
    }
    return MHD_YES;
}

// Formats into a fixed buffer, so a message is cut after 2047 characters.
void logEngineMessage(void* /*closure*/, const char* format, va_list arguments) {
    if (format == nullptr)
        return;
    char text[2048];
    std::vsnprintf(text, sizeof text, format, arguments);
    // The engine ends its messages with a line break; the log line has its own.
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    writeLog(5, "%s", text);
}

} // namespace quillar::service
