// Ports and their owners, peers that hung up, lock files, requests to end and the ROOT
// certificate store on Windows, with real sockets and a helper program as the other process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <wincrypt.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/trust_store.h"
#include "platform/files/folders.h"
#include "platform/ipc/lock_file.h"
#include "platform/net/net_ports.h"
#include "platform/net/peer_hangup.h"
#include "platform/process/process.h"
#include "windows_fixture.h"
#include "windows_socket.h"

namespace fs = std::filesystem;
using namespace quillar::platform;
using quillar::testing::securityOf;
using quillar::testing::Socket;
using quillar::testing::TemporaryFolder;
using quillar::testing::underWine;
using quillar::testing::utf8;

namespace {

using Clock = std::chrono::steady_clock;

// The helper is looked for in the folder of the running test program, so the two have to be
// deployed side by side. The path is unquoted; whoever builds a command line from it by hand has
// to add the quotes.
std::string netHelper() {
    return executePath() + "\\quillar_net_helper.exe";
}

// Winsock is started once for the whole suite and released after its last test. The functions that
// make sockets hand back an empty Socket on failure instead of asserting, so each test decides
// whether that is an error or a reason to leave a case out.
class Sockets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        WSADATA data{};
        // WSAStartup returns its error code directly, so the comparison with 0 is the whole check,
        // and a failure message shows the code itself.
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    static void TearDownTestSuite() { ::WSACleanup(); }

    // A listener on the loopback address at a port the system picks, bound through the
    // platform's own socket address; its port is in `port`.
    static Socket listenOnLoopback(bool ipv6, std::uint16_t& port) {
        Socket listener(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
        // Port 0 lets bind choose a free port, so runs side by side don't fight over a fixed
        // number.
        const LoopbackAddress any(0, ipv6);
        // On any failure the caller gets an empty Socket and `port` keeps its old value, so the
        // Socket has to be tested before the port is used.
        if (!listener ||
            ::bind(listener.get(), static_cast<const sockaddr*>(any.data()),
                   static_cast<int>(any.size())) != 0 ||
            ::listen(listener.get(), 8) != 0)
            return {};
        // The port was asked for as 0, so the real one has to be read back after bind.
        // sockaddr_storage is large enough for an address of either family.
        sockaddr_storage bound{};
        int length = sizeof bound;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        // The port lies in network byte order. Port 56722 is stored as DD 92, which a
        // little-endian machine would read as 37597 without ntohs.
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        return listener;
    }

    // A loopback connect completes as soon as the listener's queue takes the connection, before
    // anyone calls accept. That is why a test can connect and then accept on the same thread
    // without blocking itself.
    static Socket connectTo(std::uint16_t port, bool ipv6) {
        Socket client(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
        const LoopbackAddress target(port, ipv6);
        if (!client || ::connect(client.get(), static_cast<const sockaddr*>(target.data()),
                                 static_cast<int>(target.size())) != 0)
            return {};
        return client;
    }

    struct Accepted {
        Socket socket;
        sockaddr_storage peer{};
        // accept reads this as the room available and overwrites it with the length of the peer's
        // address, so it must start at the full size of the buffer.
        int peerLength = sizeof(sockaddr_storage);
    };

    // The next connection of the listener, waiting up to the time.
    static Accepted acceptWithin(const Socket& listener, int timeoutMs) {
        Accepted accepted;
        // A bare accept would wait forever for a peer that never comes. Polling first bounds the
        // wait: a listener turns readable when a connection is queued. After a timeout the
        // returned socket is empty, which callers must check.
        WSAPOLLFD watched{listener.get(), POLLRDNORM, 0};
        if (::WSAPoll(&watched, 1, timeoutMs) == 1)
            accepted.socket.reset(::accept(
                listener.get(), reinterpret_cast<sockaddr*>(&accepted.peer), &accepted.peerLength));
        return accepted;
    }

    static bool hungUp(const Socket& socket) {
        const SocketHandle handle = static_cast<SocketHandle>(socket.get());
        // One handle goes in as a span of length one, so exactly one answer is expected; at(0)
        // throws instead of reading past the end if none came back.
        return peersHungUp(std::span<const SocketHandle>(&handle, 1)).at(0);
    }
};

// ---- ports and their owners ----

TEST_F(Sockets, ALoopbackListenerIsInUseAndHeldByThisUser) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        std::uint16_t port = 0;
        Socket listener = listenOnLoopback(ipv6, port);
        // IPv6 may be switched off on a machine, so only its case may be left out. Without an IPv4
        // listener the assertion below fails the test.
        if (!listener && ipv6) {
            std::printf("no IPv6 loopback here: its case is left out\n");
            continue;
        }
        ASSERT_TRUE(listener);
        EXPECT_TRUE(isLoopbackPortInUse(port, ipv6));
        EXPECT_FALSE(isLoopbackPortHeldByAnotherUser(port, ipv6));
        // The table of the other family knows nothing of it.
        EXPECT_FALSE(isLoopbackPortInUse(port, !ipv6));
        // No connection was made to this listener, so closing it leaves nothing behind on the port
        // and the next check can expect it to be free at once.
        listener.reset();
        EXPECT_FALSE(isLoopbackPortInUse(port, ipv6));
    }
}

TEST_F(Sockets, ConnectionsOfThisUsersProcessesAreNamedAsOurs) {
    std::uint16_t port = 0;
    const Socket listener = listenOnLoopback(false, port);
    ASSERT_TRUE(listener);
    const LoopbackAddress own(port, false);
    // The neighbouring port stands for a different listener. At 65535 adding one would give 65536,
    // which wraps to port 0 in sixteen bits, so 1 is taken instead.
    const LoopbackAddress elsewhere(static_cast<std::uint16_t>(port == 65535 ? 1 : port + 1),
                                    false);

    // From this process, which sends its first byte as clients do.
    const Socket client = connectTo(port, false);
    ASSERT_TRUE(client);
    ASSERT_EQ(::send(client.get(), "x", 1, 0), 1);
    const Accepted here = acceptWithin(listener, 5000);
    ASSERT_TRUE(here.socket);
    EXPECT_TRUE(isIPv4LoopbackPeer(&here.peer, here.peerLength));
    // Port 56722 is bytes DD 92, printed as signed numbers, then 127.0.0.1 and eight zeros.
    const LoopbackAddress logged(56722, false);
    // DD is 221, and 221 - 256 = -35; 92 is 146, and 146 - 256 = -110. The text has fourteen
    // numbers for a sixteen-byte address because the two bytes of the address family are left out.
    EXPECT_EQ(addressBytesText(logged.data(), logged.size()), "-35.-110.127.0.0.1.0.0.0.0.0.0.0.0");
    EXPECT_EQ(localPeerOwner(&here.peer, here.peerLength, own), userId());
    // The same peer seen from a listener it is not connected to is nobody.
    EXPECT_EQ(localPeerOwner(&here.peer, here.peerLength, elsewhere), std::nullopt);
    // A missing peer address is answered with "nobody", not with this user.
    EXPECT_EQ(localPeerOwner(nullptr, 0, own), std::nullopt);

    // From another process of this user.
    auto helper = spawnHidden({netHelper(), "connect", std::to_string(port), "20000"});
    ASSERT_NE(helper, nullptr);
    // The wait is longer than for the connection above because a whole process has to start before
    // it can connect.
    const Accepted other = acceptWithin(listener, 20000);
    ASSERT_TRUE(other.socket) << "the helper did not connect";
    EXPECT_EQ(localPeerOwner(&other.peer, other.peerLength, own), userId());
    // The helper is ended only after the lookup, so that its end of the connection still has a
    // living owner when the question is asked.
    helper->kill();
}

TEST_F(Sockets, AConnectionFromAHostProcessIsUnnamed) {
    if (!underWine())
        GTEST_SKIP() << "only wine runs processes of the host beside Windows ones";
    // Wine by default shows the root of the host's file system as drive Z:, which makes the host's
    // interpreter reachable by a Windows path.
    const wchar_t* interpreter = L"Z:\\usr\\bin\\python3";
    if (::GetFileAttributesW(interpreter) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the host has no /usr/bin/python3 to connect from";
    std::uint16_t port = 0;
    const Socket listener = listenOnLoopback(false, port);
    ASSERT_TRUE(listener);

    // Wine starts a program of the host when asked to run it; it keeps its connection open for
    // a while and then ends by itself.
    std::wstring command = L"python3 -c \"import socket, time; "
                           L"s = socket.create_connection(('127.0.0.1', " +
                           std::to_wstring(port) + L")); time.sleep(3)\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line it is given, so the text is held in a wstring
    // that is not const and passed through data().
    ASSERT_TRUE(::CreateProcessW(interpreter, command.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started))
        << "wine did not start the host's program: " << ::GetLastError();
    // Success is not taken to mean that handles came back, so each is closed only when there is
    // one. Closing them does not end the program, which still has to connect.
    if (started.hProcess != nullptr)
        ::CloseHandle(started.hProcess);
    if (started.hThread != nullptr)
        ::CloseHandle(started.hThread);

    const Accepted host = acceptWithin(listener, 30000);
    ASSERT_TRUE(host.socket) << "the host's program did not connect";
    // The peer is on the loopback address and yet has no owner to report. The answer must be
    // empty: falling back to this user would pass off a foreign process as ours.
    EXPECT_EQ(localPeerOwner(&host.peer, host.peerLength, LoopbackAddress(port, false)),
              std::nullopt);
}

// ---- hang-ups ----

TEST_F(Sockets, APeerThatClosedHasHungUpOneWithDataWaitingHasNot) {
    std::uint16_t port = 0;
    const Socket listener = listenOnLoopback(false, port);
    ASSERT_TRUE(listener);
    // Connects first, then accepts, and leaves the client's end with the caller so that it stays
    // open. If the connect fails, the accept times out and returns an empty socket, so checking
    // the served end covers both steps.
    const auto pair = [&](Socket& client) {
        client = connectTo(port, false);
        return acceptWithin(listener, 5000);
    };

    Socket talking;
    Accepted served = pair(talking);
    ASSERT_TRUE(served.socket);
    EXPECT_FALSE(hungUp(served.socket));
    ASSERT_EQ(::send(talking.get(), "ab", 2, 0), 2);
    ::Sleep(100);
    EXPECT_FALSE(hungUp(served.socket));
    // The look took nothing away.
    char got[4] = {};
    // The buffer is zeroed and longer than the two bytes sent, so what arrives is already a
    // terminated string for the comparison below.
    EXPECT_EQ(::recv(served.socket.get(), got, sizeof got, 0), 2);
    EXPECT_STREQ(got, "ab");

    // An orderly close, and a reset (no lingering: the connection is aborted).
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "reset" : "closed");
        Socket leaving;
        Accepted left = pair(leaving);
        ASSERT_TRUE(left.socket);
        if (abort) {
            // Lingering switched on with a time of zero makes closing the socket send a reset
            // instead of the orderly end.
            const linger none{1, 0};
            ::setsockopt(leaving.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&none),
                         sizeof none);
        }
        leaving.reset();
        ::Sleep(100);
        // Asking about both at once shows that answers come in the order of the handles: the
        // connection still open gives false, the one just left gives true.
        const SocketHandle handles[] = {static_cast<SocketHandle>(served.socket.get()),
                                        static_cast<SocketHandle>(left.socket.get())};
        EXPECT_EQ(peersHungUp(handles), (std::vector<bool>{false, true}));
    }

    // A handle that is no socket counts as not hung up.
    const SocketHandle unknown[] = {static_cast<SocketHandle>(INVALID_SOCKET)};
    EXPECT_EQ(peersHungUp(unknown), std::vector<bool>{false});
    EXPECT_TRUE(peersHungUp({}).empty());
}

// ---- lock files ----

TEST(platformWindowsLockFile, TwoOpensOfOneFileExcludeEachOtherForAsLongAsAsked) {
    const TemporaryFolder folder;
    const std::string path = utf8(folder / "turn.lock");
    auto first = openLockFile(path);
    // Both opens are made by the same process, so what follows shows that the lock belongs to each
    // open and not to the process.
    auto second = openLockFile(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // wine keeps access lists as the umask's modes
    EXPECT_TRUE(underWine() || securityOf(folder / "turn.lock").privateToUs());

    ASSERT_TRUE(first->lock(std::chrono::milliseconds(0)));
    EXPECT_FALSE(second->lock(std::chrono::milliseconds(0)));
    const auto start = Clock::now();
    EXPECT_FALSE(second->lock(std::chrono::milliseconds(150)));
    // Only a lower bound is checked: a refusal must use up the time it was given, while a busy
    // machine may make it take longer.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));

    // A waiter gets the lock once its holder lets go, from whichever thread.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        first->unlock();
    });
    // The holder lets go after about 200 ms, so ten seconds is only a ceiling; the wait should end
    // soon after the unlock.
    EXPECT_TRUE(second->lock(std::chrono::seconds(10)));
    // The other thread uses `first`, so it has to be finished before this one touches that object
    // again.
    holder.join();
    EXPECT_FALSE(first->lock(std::chrono::milliseconds(0)));
    // The lock is not in the way of the file's content.
    const HANDLE other = ::CreateFileW((folder / "turn.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // Windows enforces byte-range locks on reads and writes, so this write at the start of the
    // file would fail if the lock covered those bytes. `second` still holds the lock here.
    EXPECT_TRUE(::WriteFile(other, "held", 4, &written, nullptr));
    ::CloseHandle(other);
    second->unlock();
    // `first` takes the lock again so that it is really held when the object is dropped below;
    // otherwise the last check would prove nothing.
    EXPECT_TRUE(first->lock(std::chrono::milliseconds(0)));

    // Dropping the holder ends its lock.
    first.reset();
    EXPECT_TRUE(second->lock(std::chrono::milliseconds(0)));
}

TEST(platformWindowsLockFile, WhatIsNoPlainFileIsRefused) {
    const TemporaryFolder folder;
    fs::create_directory(folder / "folder.lock");
    EXPECT_EQ(openLockFile(utf8(folder / "folder.lock")), nullptr);
    // The parent folder does not exist, and opening a lock file is not expected to create it.
    EXPECT_EQ(openLockFile(utf8(folder / "missing" / "x.lock")), nullptr);
    EXPECT_EQ(openLockFile(""), nullptr);

    const fs::path target = folder / "target";
    { const auto made = openLockFile(utf8(target)); }
    ::CreateSymbolicLinkW((folder / "link.lock").c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // GetFileAttributesW describes the link itself and not its target, so the reparse flag tells
    // whether a link was really made, whatever the call above returned.
    const DWORD attributes = ::GetFileAttributesW((folder / "link.lock").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system makes no symbolic links (wine 8 reports success and makes "
                        "none)";
    // The target is a plain file that could be opened as a lock file, so the refusal here is due
    // to the link alone.
    EXPECT_EQ(openLockFile(utf8(folder / "link.lock")), nullptr);
}

// ---- requests to end ----

// The test's own end: Ctrl+C goes to every process of the console, this one included.
BOOL WINAPI letPass(DWORD event) {
    // TRUE marks the event as handled, which keeps the default handler from ending the test
    // program. Other events return FALSE and go on to the next handler.
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

TEST(platformWindowsTermination, ACtrlCReachesTheProgramsOwnEnd) {
    // A console of this test's own, which the helper shares; the test's output stays where it
    // went.
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    // A process can have only one console, so the old one is given up before a new one is made.
    // The new console may replace the standard handles, which is why they are saved first and put
    // back afterwards.
    HANDLE saved[3];
    for (int i = 0; i < 3; ++i)
        saved[i] = ::GetStdHandle(streams[i]);
    ::FreeConsole();
    const bool made = ::AllocConsole() != FALSE;
    for (int i = 0; i < 3; ++i)
        ::SetStdHandle(streams[i], saved[i]);
    if (!made)
        GTEST_SKIP() << "no console can be made here (error " << ::GetLastError() << ")";
    ASSERT_TRUE(::SetConsoleCtrlHandler(&letPass, TRUE));

    // The process id in the name keeps test runs side by side from signalling each other's event.
    const std::wstring name = L"quillar-await-end-" + std::to_wstring(::GetCurrentProcessId());
    // The event exists before the helper starts, so the helper can find it by name. It is
    // manual-reset and starts unsignalled, so a signal given before the wait below begins is not
    // lost.
    const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(ready, nullptr);
    // The path is quoted because it may hold spaces. With no program name passed to
    // CreateProcessW, the first word of this text decides what is run.
    std::wstring command =
        L"\"" + quillar::testing::fromUtf8(netHelper()).wstring() + L"\" await-end " + name;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The creation flags stay 0 so that the helper shares this console. A console of its own would
    // put it out of reach, and a new process group would start it with Ctrl+C switched off.
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &started));
    ::CloseHandle(started.hThread);
    // Ctrl+C may be sent only after the helper has said it is ready; an earlier one could meet the
    // default handler, which simply ends the process.
    const bool listening = ::WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0;
    ::CloseHandle(ready);
    // Group 0 means every process on this console, which is why this test needs a handler of its
    // own.
    const bool sent = listening && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    // The error is taken at once, since the calls that follow may overwrite it.
    const DWORD sendError = ::GetLastError();
    // Without a request the helper has no reason to end, so it is stopped here instead of being
    // waited for.
    if (!sent)
        ::TerminateProcess(started.hProcess, 9);
    DWORD code = 0;
    if (::WaitForSingleObject(started.hProcess, 20000) != WAIT_OBJECT_0)
        ::TerminateProcess(started.hProcess, 9);
    ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hProcess);
    ::SetConsoleCtrlHandler(&letPass, FALSE);
    ::FreeConsole();
    // The verdicts wait until the handles, the handler and the console have been given back; an
    // assertion higher up would return from the test and leave them behind.
    ASSERT_TRUE(listening) << "the helper did not take the requests to end";
    // The helper was listening, as just asserted, so a request not sent here means the console
    // refused it.
    if (!sent)
        GTEST_SKIP() << "the console sends no Ctrl+C here (error " << sendError << ")";
    EXPECT_EQ(code, 0u) << "3: the request never arrived";
}

// ---- the ROOT store ----

// A self-signed authority of the tests' own, never used for anything but this.
const char* const testRoot = "-----BEGIN CERTIFICATE-----\n"
                             "MIIBjjCCATOgAwIBAgIUQvrFSIxskcy9yZw6O273iT0bD/swCgYIKoZIzj0EAwIw\n"
                             "HDEaMBgGA1UEAwwRUXVpbGxhciB0ZXN0IHJvb3QwHhcNMjYxMjE4MDcwNjUzWhcN\n"
                             "NDYxMjEzMDcwNjUzWjAcMRowGAYDVQQDDBFRdWlsbGFyIHRlc3Qgcm9vdDBZMBMG\n"
                             "ByqGSM49AgEGCCqGSM49AwEHA0IABHkHXfLcdZmQ3gIGxABmSRW+9V3uzOnuNscE\n"
                             "2L2wBZHIORo13VFipNAOerGKvZuzEsGIjFVJrjR6eR0riLdSVYKjUzBRMB0GA1Ud\n"
                             "DgQWBBQcXyC5SQRHZLVeCQVJUHc/U0wVpjAfBgNVHSMEGDAWgBQcXyC5SQRHZLVe\n"
                             "CQVJUHc/U0wVpjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCB\n"
                             "BPLRrWOZEmYakcNt7HE+0EEGZwSdGHdt/nw2vgIfowIhAN/oQFwR/5Zx+Pd7SW9/\n"
                             "u1Lvq+2DfCnNfzwObknxtc5q\n"
                             "-----END CERTIFICATE-----\n";

std::vector<BYTE> testRootDer() {
    // The first call has no buffer and only reports the size needed; the second one decodes.
    DWORD size = 0;
    ::CryptStringToBinaryA(testRoot, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                           nullptr);
    std::vector<BYTE> der(size);
    ::CryptStringToBinaryA(testRoot, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                           nullptr);
    // The second call overwrites the size with the number of bytes written, so the buffer is cut
    // to that. viewOf compares lengths exactly, and spare bytes would keep a copy from matching.
    der.resize(size);
    return der;
}

// What a freshly opened ROOT store holds: the copies of the test root with the uses each is
// trusted for (its own property; "any" when it has none), and how many other certificates.
struct RootStoreView {
    // Tells a store that could not be opened from one that is empty, since both leave the other
    // fields as they are.
    bool opened = false;
    std::vector<std::vector<std::string>> copies;
    int others = 0;
};

// Opens the store anew on each call, so the view does not depend on a handle from before a change,
// and read-only, so looking cannot alter what is being tested.
RootStoreView viewOf(bool machine) {
    RootStoreView view;
    const HCERTSTORE store = ::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
            CERT_STORE_READONLY_FLAG,
        L"ROOT");
    if (store == nullptr)
        return view;
    view.opened = true;
    const std::vector<BYTE> der = testRootDer();
    PCCERT_CONTEXT entry = nullptr;
    // Each call frees the entry passed in and returns the next, with null at the end. The loop
    // therefore frees nothing itself, but leaving it early would leak the current entry.
    while ((entry = ::CertEnumCertificatesInStore(store, entry)) != nullptr) {
        // Only a byte-for-byte equal certificate counts as a copy. The lengths are compared first
        // so that memcmp stays within both buffers.
        if (entry->cbCertEncoded != der.size() ||
            std::memcmp(entry->pbCertEncoded, der.data(), der.size()) != 0) {
            ++view.others;
            continue;
        }
        std::vector<std::string> uses;
        DWORD size = 0;
        // The flag asks for the property the store attaches to the entry and ignores any usage
        // extension inside the certificate. As above, the first call only gives the size.
        if (::CertGetEnhancedKeyUsage(entry, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr,
                                      &size)) {
            // The identifiers are pointers into this same buffer, so they are copied into strings
            // before it goes out of scope.
            std::vector<BYTE> buffer(size);
            auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
            if (::CertGetEnhancedKeyUsage(entry, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage,
                                          &size))
                for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
                    uses.emplace_back(usage->rgpszUsageIdentifier[i]);
        }
        view.copies.push_back(uses.empty() ? std::vector<std::string>{"any"} : uses);
    }
    ::CertCloseStore(store, 0);
    return view;
}

using Result = StoreOutcome::Result;

// Checks what the successful cases share: one outcome, for the expected store, with no detail
// text. It returns a value, so it can use only expectations that carry on; an empty list therefore
// comes back as failed instead of being indexed.
Result only(const std::vector<StoreOutcome>& outcomes, bool machine) {
    EXPECT_EQ(outcomes.size(), 1u);
    if (outcomes.empty())
        return Result::failed;
    EXPECT_EQ(outcomes[0].machine, machine);
    EXPECT_EQ(outcomes[0].detail, "");
    return outcomes[0].result;
}

// One test: the stores are the machine's and the user's, which tests run side by side would share.
TEST(platformWindowsTrustStore, ARootGoesIntoTheStoreOfItsScopeOnceForServersAndLeavesAlone) {
    TrustedRoot root;
    root.pem = testRoot;
    // Clears what an interrupted earlier run may have left in either store. The results are
    // ignored because having nothing to remove is just as good.
    removeTrustedRoot(root);
    removeTrustedRoot(root, StoreScope::userOnly);
    const RootStoreView before = viewOf(true);
    ASSERT_TRUE(before.opened);
    // If a copy is still there after the removal, the counts below would mean nothing, so the test
    // stops.
    ASSERT_TRUE(before.copies.empty());
    // The outer list is the copies, the inner one the uses of each. A second copy, a further use
    // or an entry trusted for "any" would all make the comparison fail.
    const std::vector<std::vector<std::string>> onceForServers = {{szOID_PKIX_KP_SERVER_AUTH}};

    // The machine's store.
    EXPECT_EQ(only(addTrustedRoot(root), true), Result::added);
    // Adding again must report the root as present, and the view that follows must still show a
    // single copy.
    EXPECT_EQ(only(addTrustedRoot(root), true), Result::present);
    const RootStoreView added = viewOf(true);
    EXPECT_EQ(added.copies, onceForServers);
    // The number of unrelated certificates must not change, neither here nor after the removal.
    EXPECT_EQ(added.others, before.others);
    EXPECT_EQ(only(removeTrustedRoot(root), true), Result::removed);
    EXPECT_EQ(only(removeTrustedRoot(root), true), Result::absent);
    const RootStoreView removed = viewOf(true);
    EXPECT_TRUE(removed.copies.empty());
    EXPECT_EQ(removed.others, before.others);

    // The user's own, with the machine's left alone.
    EXPECT_EQ(only(addTrustedRoot(root, StoreScope::userOnly), false), Result::added);
    EXPECT_TRUE(viewOf(true).copies.empty());
    EXPECT_EQ(viewOf(false).copies, onceForServers);
    EXPECT_EQ(only(removeTrustedRoot(root, StoreScope::userOnly), false), Result::removed);
    EXPECT_TRUE(viewOf(false).copies.empty());

    // What is no certificate fails, and says so.
    root.pem = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    // This outcome is checked by hand because `only` expects an empty detail, while a failure has
    // to carry one.
    const auto broken = addTrustedRoot(root);
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].result, Result::failed);
    EXPECT_NE(broken[0].detail, "");
}

} // namespace
