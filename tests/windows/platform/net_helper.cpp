// The other process of the Windows network tests: what it does is named by its first argument.
//   connect <port> <ms>        connects to 127.0.0.1 at the port, sends one byte as a client
//                              does, keeps the connection that long and ends with 0 (1 when it
//                              could not connect)
//   await-end <event>          hands the requests to end to handleTerminationRequests, sets the
//                              named event, and ends with 0 when such a request arrives (3 when
//                              none came within 30 s, 2 when the handler was refused)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/process/termination_signal.h"

namespace {

void endRequested() {
    ::ExitProcess(0);
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "connect" && argc > 3) {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            return 1;
        const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(argv[2])));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket == INVALID_SOCKET ||
            ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(socket, "x", 1, 0) != 1)
            return 1;
        ::Sleep(static_cast<DWORD>(std::atoi(argv[3])));
        ::closesocket(socket);
        return 0;
    }
    if (mode == "await-end" && argc > 2) {
        if (!quillar::platform::handleTerminationRequests(&endRequested))
            return 2;
        const HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        if (ready != nullptr)
            ::SetEvent(ready);
        ::Sleep(30000);
        return 3;
    }
    return 64;
}
