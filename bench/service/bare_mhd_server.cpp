// The engine's ceiling: a listener started with exactly the service's flags, priorities and
// connection callbacks, answering every POST with one fixed body and the service's reply headers,
// so that the service's own request handling is all that differs.
//   quillar_bare_server <port> <data folder with data.dat and data.key> <answer body file>
//                       [--no-peer-check]
#include <microhttpd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "credentials.h"
#include "gate.h"
#include "gate_rules.h"
#include "listener.h"
#include "platform/net/net_ports.h"

namespace {

std::string body;

std::string readWhole(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// Any non-null state marks "headers seen"; the body is read and dropped.
int seenHeaders = 0;

MHD_Result answerFixed(void* /*closure*/, MHD_Connection* connection, const char* /*url*/,
                       const char* method, const char* /*version*/, const char* /*uploadData*/,
                       std::size_t* uploadDataSize, void** requestState) {
    if (*requestState == nullptr) {
        *requestState = &seenHeaders;
        return MHD_YES;
    }
    if (*uploadDataSize != 0) {
        *uploadDataSize = 0;
        return MHD_YES;
    }
    if (std::strcmp(method, "POST") != 0)
        return MHD_NO;
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    const char* origin = header(connection, MHD_HTTP_HEADER_ORIGIN);
    for (const auto& item : quillar::service::replyHeaders(
             false, origin, header(connection, MHD_HTTP_HEADER_CONNECTION)))
        MHD_add_response_header(response, item.name.c_str(), item.value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

void completed(void* /*closure*/, MHD_Connection* /*connection*/, void** requestState,
               MHD_RequestTerminationCode /*code*/) {
    if (requestState != nullptr)
        *requestState = nullptr;
}

} // namespace

int main(int argc, char** argv) {
    const bool withPeerCheck = !(argc == 5 && std::strcmp(argv[4], "--no-peer-check") == 0);
    if (argc != 4 && withPeerCheck) {
        std::fprintf(stderr,
                     "usage: %s <port> <data folder> <answer body file> [--no-peer-check]\n",
                     argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string folder = argv[2];
    const std::string certificate = readWhole(folder + "/data.dat");
    const std::string key = readWhole(folder + "/data.key");
    body = readWhole(argv[3]);
    if (certificate.empty() || key.empty() || body.empty()) {
        std::fprintf(stderr, "bare server: certificate, key or body missing\n");
        return 1;
    }
    const std::string priorities = quillar::service::buildPriorityText();
    const quillar::platform::LoopbackAddress address(port, false);
    const quillar::service::Listener listener =
        quillar::service::startEngine(address, certificate.c_str(), key.c_str(), priorities.c_str(),
                                      {&answerFixed, &completed}, withPeerCheck);
    if (!listener) {
        std::fprintf(stderr, "bare server: the engine did not start on port %u\n", port);
        return 1;
    }
    std::printf("bare server: listening on 127.0.0.1:%u%s\n", port,
                withPeerCheck ? "" : " without the peer check");
    std::fflush(stdout);
    // Runs until the script ends it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
