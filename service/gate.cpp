#include "gate.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dispatch.h"
#include "log.h"
#include "platform/net_ports.h"
#include "platform/process.h"
#include "toolbox.h"

namespace quillar::service {

namespace {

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
    bool overflow = false;
    std::unique_ptr<MHD_PostProcessor, PostProcessorCloser> postProcessor;
};

bool equalIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

// Stores the compiler may not drop: the text is about to be freed.
void zeroText(std::string& text) noexcept {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = '\0';
    }
}

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

std::uint32_t serviceProcessId() {
    static const std::uint32_t id = platform::processId();
    return id;
}

MHD_Result finishRequest(MHD_Connection* connection, ConnectionInfo& info) {
    logNormal("", "Release Mode");
    JsonMapPtr reply;
    JsonMapPtr request;
    std::optional<std::string> originText;
    int code = 0;
    bool drop = false;
    bool decoded = false;

    const MHD_ConnectionInfo* tls = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    if (tls == nullptr) {
        logWarning("", "Get connection information error");
        code = resultNoTlsProtocol;
    } else if (checkTlsProtocol(static_cast<int>(tls->protocol)) == TlsOutcome::refused) {
        drop = true;
    }

    if (code == 0 && !drop) {
        if (!isLocalHost(header(connection, MHD_HTTP_HEADER_HOST))) {
            logWarning("", "This connection is NOT from localhost");
            code = resultNotLocalHost;
        }
    }
    if (code == 0 && !drop) {
        std::string data = std::move(info.data);
        info.data.clear();
        request = decodeRequest(std::move(data));
        decoded = request != nullptr;
    }
    if (code == 0 && decoded) {
        const char* referer = header(connection, MHD_HTTP_HEADER_REFERER);
        const char* origin = header(connection, MHD_HTTP_HEADER_ORIGIN);
        originText = origin != nullptr ? std::string(origin) : std::string();
        std::optional<std::string> derived = deriveOrigin(origin, referer);
        if (derived) {
            originText = std::move(derived);
            reply.reset(dispatchRequest(serviceProcessId(), request.get(), originText->c_str()));
        } else {
            code = resultNoOrigin;
        }
    }
    if (code != 0) {
        if (!reply) {
            reply.reset(newJsonMap());
        }
        if (!reply) {
            QUILLAR_LOG_NOMEM();
        } else {
            setJsonMapResult(reply.get(), code);
        }
    }
    const MHD_Result answer =
        sendReply(connection, false, std::move(reply), originText ? originText->c_str() : nullptr);
    request.reset();
    writeSeparatorLine();
    return answer;
}

} // namespace

void writeSeparatorLine() {
    if (logEnabled.load()) {
        writeLog(5, "%s", "===============================================================================");
    }
}

const char* tlsProtocolName(int protocol) {
    switch (protocol) {
    case 2: return "TLS 1.0";
    case 3: return "TLS 1.1";
    case 4: return "TLS 1.2";
    case 5: return "TLS 1.3";
    case 200: return "DTLS 0.9";
    case 201: return "DTLS 1.0";
    case 202: return "DTLS 1.2";
    default: return nullptr;
    }
}

TlsOutcome checkTlsProtocol(int protocol) {
    const char* name = tlsProtocolName(protocol);
    if (name == nullptr) {
        logWarning("Insecure connection: ", "Unknow connection protocol");
        logWarningInt("", protocol);
        return TlsOutcome::refused;
    }
    if (protocol == 2 || protocol == 3) {
        logWarning("Insecure connection: ", name);
        return TlsOutcome::refused;
    }
    logNormal("TLS version: ", name);
    return TlsOutcome::accepted;
}

bool isLocalHost(const char* host) {
    char buffer[64] = {};
    if (host != nullptr) {
        std::strncpy(buffer, host, sizeof buffer - 1);
    }
    logNormal("Host: ", buffer);
    return startsWith("localhost:", buffer) || startsWith("127.0.0.1:", buffer);
}

bool isPrivateNetworkPreflight(const char* method, const char* requestMethod,
                               const char* privateNetwork) {
    return method != nullptr && std::strcmp(method, "OPTIONS") == 0 && requestMethod != nullptr &&
           std::strcmp(requestMethod, "POST") == 0 && privateNetwork != nullptr &&
           std::strcmp(privateNetwork, "true") == 0;
}

JsonMapPtr decodeRequest(std::string data) {
    JsonMapPtr request;
    std::optional<std::string> body = base64DecodeText(data.c_str());
    zeroText(data);
    if (body) {
        request.reset(parseJsonMap(body->c_str()));
        zeroText(*body);
    }
    if (!request) {
        QUILLAR_LOG_NOMEM();
    }
    return request;
}

std::optional<std::string> deriveOrigin(const char* origin, const char* referer) {
    logNormal("Referer: ", referer);
    const std::string originCopy = origin != nullptr ? origin : "";
    logNormal("Origin: ", originCopy.c_str());
    if (!originCopy.empty() && originCopy != "null") {
        return originCopy;
    }
    logWarning("Empty origin: ", originCopy.c_str());
    logWarning("Extract origin from referer: ", "Start");
    if (referer == nullptr || referer[0] == '\0' || std::strcmp(referer, "null") == 0) {
        logWarning("Empty Referer: ", referer);
        logWarning("Extract origin from referer: ", "Fail");
        return std::nullopt;
    }
    const std::vector<std::string> pieces = splitText(referer, "/");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        char title[32];
        std::snprintf(title, sizeof title, "UrlList[%d]: ", static_cast<int>(i));
        logNormal(title, pieces[i].c_str());
    }
    if (pieces.size() < 3) {
        logWarning("", "UrlList error: ");
        logWarning("Extract origin from referer: ", "Fail");
        return std::nullopt;
    }
    std::string derived = pieces[0] + "/" + pieces[1] + "/" + pieces[2];
    logNormal("New Origin: ", derived.c_str());
    return derived;
}

std::vector<ReplyHeader> replyHeaders(bool preflight, const char* origin, const char* connection) {
    std::vector<ReplyHeader> headers;
    if (startsWith("http", origin)) {
        headers.push_back({"Access-Control-Allow-Origin", origin});
    }
    if (connection != nullptr && equalIgnoringCase(connection, "keep-alive")) {
        headers.push_back({"Keep-Alive", "timeout=15, max=100"});
    }
    if (preflight) {
        headers.push_back({"Access-Control-Allow-Methods", "POST"});
        headers.push_back({"Access-Control-Allow-Private-Network", "true"});
        headers.push_back({"Access-Control-Max-Age", "30"});
    } else {
        headers.push_back({"X-XSS-Protection", "1; mode=block"});
    }
    return headers;
}

MHD_Result sendReply(MHD_Connection* connection, bool preflight, JsonMapPtr reply,
                     const char* origin) {
    std::unique_ptr<MHD_Response, ResponseRelease> response;
    std::optional<std::string> originCopy;
    try {
        if (!preflight) {
            if (!reply) {
                return MHD_NO;
            }
            std::optional<std::string> json = serializeJsonMap(reply.get());
            reply.reset();
            if (!json) {
                QUILLAR_LOG_NOMEM();
                return MHD_NO;
            }
            response.reset(MHD_create_response_from_buffer(json->size(), json->data(),
                                                           MHD_RESPMEM_MUST_COPY));
            zeroText(*json);
        } else {
            response.reset(MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
            if (const char* value = header(connection, MHD_HTTP_HEADER_ORIGIN)) {
                originCopy = value;
            }
            origin = originCopy ? originCopy->c_str() : nullptr;
        }
        if (!response) {
            return MHD_NO;
        }
        for (const ReplyHeader& item :
             replyHeaders(preflight, origin, header(connection, MHD_HTTP_HEADER_CONNECTION))) {
            MHD_add_response_header(response.get(), item.name.c_str(), item.value.c_str());
        }
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return MHD_NO;
    }
    const unsigned status = preflight ? MHD_HTTP_NO_CONTENT : MHD_HTTP_OK;
    return MHD_queue_response(connection, status, response.get());
}

MHD_Result answerRequest(void* /*closure*/, MHD_Connection* connection, const char* /*url*/,
                         const char* method, const char* /*version*/, const char* uploadData,
                         std::size_t* uploadDataSize, void** requestState) {
    try {
        if (*requestState == nullptr) {
            auto info = std::make_unique<ConnectionInfo>();
            if (std::strcmp(method, "POST") == 0) {
                info->postProcessor.reset(
                    MHD_create_post_processor(connection, 8192, &iteratePost, info.get()));
                if (!info->postProcessor) {
                    return MHD_NO;
                }
                info->type = requestPost;
            }
            *requestState = info.release();
            return MHD_YES;
        }
        auto& info = *static_cast<ConnectionInfo*>(*requestState);
        if (info.type == requestPost && *uploadDataSize != 0) {
            MHD_post_process(info.postProcessor.get(), uploadData, *uploadDataSize);
            *uploadDataSize = 0;
            if (info.overflow) {
                logWarningInt("Parameter too long, limit: ", static_cast<std::int32_t>(maxParameterSize));
                return MHD_NO;
            }
            return MHD_YES;
        }
        if (info.type != requestPost) {
            if (isPrivateNetworkPreflight(method,
                                          header(connection, "Access-Control-Request-Method"),
                                          header(connection, "Access-Control-Request-Private-Network"))) {
                return sendReply(connection, true, nullptr, nullptr);
            }
            logError("Request method error: ", method);
            return MHD_NO;
        }
        return finishRequest(connection, info);
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return MHD_NO;
    }
}

MHD_Result iteratePost(void* requestState, MHD_ValueKind /*kind*/, const char* key,
                       const char* /*fileName*/, const char* /*contentType*/,
                       const char* /*transferEncoding*/, const char* data, std::uint64_t /*offset*/,
                       std::size_t size) {
    auto* info = static_cast<ConnectionInfo*>(requestState);
    if (info == nullptr || key == nullptr || std::strcmp(key, "Parameter") != 0 || data == nullptr) {
        return MHD_YES;
    }
    const void* zero = std::memchr(data, '\0', size);
    const std::size_t length =
        zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : size;
    if (info->overflow || info->data.size() + length > maxParameterSize) {
        info->overflow = true;
        zeroText(info->data);
        std::string().swap(info->data);
        return MHD_YES;
    }
    try {
        info->data.append(data, length);
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        info->overflow = true;
        std::string().swap(info->data);
    }
    return MHD_YES;
}

void requestCompleted(void* /*closure*/, MHD_Connection* /*connection*/, void** requestState,
                      MHD_RequestTerminationCode /*code*/) {
    if (requestState == nullptr || *requestState == nullptr) {
        return;
    }
    auto* info = static_cast<ConnectionInfo*>(*requestState);
    zeroText(info->data);
    delete info;
    *requestState = nullptr;
}

MHD_Result checkClientAddress(void* /*closure*/, const sockaddr* address, socklen_t length) {
    if (platform::isIPv4LoopbackPeer(address, length)) {
        return MHD_YES;
    }
    logWarning("Illegal connection ip: ", platform::addressBytesText(address, length).c_str());
    return MHD_NO;
}

void logEngineMessage(void* /*closure*/, const char* format, va_list arguments) {
    if (format == nullptr) {
        return;
    }
    char text[2048];
    std::vsnprintf(text, sizeof text, format, arguments);
    writeLog(5, "%s", text);
}

} // namespace quillar::service
