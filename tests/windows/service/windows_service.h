// One real service under wine in private folders, the worker beside it, the Windows HTTPS
// client that talks to it, and the machine's ROOT store as Windows programs see it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace quillar::testing {

// What the Windows client saw: the HTTP status (0 without an answer), the answer's JSON values
// decoded, and the WinHTTP error of a failure (12157 for any TLS failure under wine).
struct WindowsReply {
    int status = 0;
    int error = 0;
    std::string output; // the client's whole output, for messages
    std::map<std::string, std::string> values;
};

// The service's Echo that opens a session with the demo adapter.
std::string echoRequest();
// The form body "Parameter=<Base64 of json, URL-encoded>".
std::string parameterBody(const std::string& json);
// Index of the first line holding each text, in order; false when one is missing or out of order.
bool appearInOrder(const std::string& log, const std::vector<std::string>& texts);

class WindowsService {
  public:
    // Private data, temporary and log folders (the ini file in the temporary one, which the
    // service reads), then the worker's -installCert. The environment names the folders for
    // every program started afterwards.
    WindowsService();
    // Kills what is still running, takes the installation's root out of the ROOT store again
    // and removes the folders.
    ~WindowsService();
    WindowsService(const WindowsService&) = delete;
    WindowsService& operator=(const WindowsService&) = delete;

    std::filesystem::path dataFolder() const { return root_ / "data"; }
    std::filesystem::path rootCertificate() const { return dataFolder() / "root.crt"; }

    // Starts one more service; waits until it logged its initialization result or ended.
    platform::ChildProcess& start(const std::string& argument = "");
    // Starts the worker with the switch and does not wait (the watchdog).
    platform::ChildProcess& startWorker(const std::string& argument);
    // Runs the worker with the switch to its end; its exit code.
    int runWorker(const std::string& argument) const;

    // The private programs folder: copies of the worker and of the monitor stand-in (a program
    // named like the tray monitor that records what it receives), side by side as an
    // installation has them. The worker deletes its own file in some modes and starts the
    // monitor and the watchdog from its own folder. The user's home folder is a private one too.
    std::filesystem::path programs() const { return root_ / "programs"; }
    std::filesystem::path home() const { return root_ / "home"; }
    // Runs the copied worker (copied again when gone) with the arguments, each one argv entry;
    // its exit code and what it wrote.
    platform::ProgramOutput runCopiedWorker(const std::vector<std::string>& arguments) const;
    // Starts the copied monitor stand-in and keeps it; the fixture kills it if it still runs.
    platform::ChildProcess& startMonitor();
    // What the monitor stand-ins recorded, "<pid> <what>" per line.
    std::string monitorRecord() const;
    bool waitForMonitorRecord(const std::string& text, std::size_t from = 0,
                              int timeoutMs = 15000) const;

    std::string log() const;
    bool waitForLog(const std::string& text, int timeoutMs = 15000) const;

    // A POST of the form body from the Windows client, with an Origin, to
    // https://localhost:<port>/.
    WindowsReply post(const std::string& body, const std::vector<std::string>& options = {},
                      int port = 56722) const;

  private:
    std::filesystem::path root_;
    std::vector<std::unique_ptr<platform::ChildProcess>> started_;
};

// How many entries of the local machine's ROOT store hold this PEM certificate.
int rootStoreEntries(const std::filesystem::path& pemFile);
// Takes every entry of this certificate out of the local machine's ROOT store.
void removeFromRootStore(const std::filesystem::path& pemFile);

// Ids of the running processes of that program file ("KORVENTAQuillarMonitor.exe").
std::vector<int> running(const char* program);
// Polls the condition every 50 ms until it holds (true) or the time is up (false).
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 15000);

// Whether the test runs under wine.
bool underWine();

template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace quillar::testing
