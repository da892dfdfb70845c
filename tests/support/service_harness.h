// One running service in private folders, and the TLS clients that talk to it.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace quillar::testing {

struct HttpReply {
    int clientExit = -1; // curl's exit code; 52 is "empty reply", the gate's closed connection
    int status = 0;      // 0 when no HTTP status arrived
    std::map<std::string, std::string> headers; // names in lower case
    std::map<std::string, std::string> values;  // the reply JSON with its values decoded
};

class ServiceHarness {
  public:
    ServiceHarness(); // folders, ini, and the worker's installation certificate and key
    ~ServiceHarness();
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    const std::filesystem::path& dataFolder() const { return data_; }
    // The test's private folder (HOME is its "home").
    const std::filesystem::path& folder() const { return root_; }
    // The installation's root certificate, the one trust anchor of the clients.
    std::filesystem::path rootCertificate() const { return data_ / "root.crt"; }

    // Starts one more service; waits until it logged its initialization result or ended.
    platform::ChildProcess& start(const std::string& commandLine = "");
    // Every log line written so far.
    std::string log() const;
    // Waits until the log holds the text (true) or the time is up.
    bool waitForLog(const std::string& text, int timeoutMs = 10000) const;

    // A POST of the form body (already URL-encoded) with extra curl arguments. Requests may be
    // sent from several threads at once.
    HttpReply post(const std::string& body, const std::vector<std::string>& extra = {},
                   const std::string& url = "https://localhost:56722/") const;
    // A request with the given curl arguments and no body.
    HttpReply request(const std::vector<std::string>& arguments,
                      const std::string& url = "https://localhost:56722/") const;
    // gnutls-cli's exit code for a handshake under the priority string.
    int handshake(const std::string& priority) const;

  private:
    std::filesystem::path root_;
    std::filesystem::path data_;
    std::filesystem::path logs_;
    std::vector<std::unique_ptr<platform::ChildProcess>> services_;
    mutable std::atomic<unsigned> exchanges_{0};
};

// The form body "Parameter=<Base64 of json, URL-encoded>".
std::string parameterBody(const std::string& json);

// Index of the first line holding each text, in order; false when one is missing or out of order.
bool appearInOrder(const std::string& log, const std::vector<std::string>& texts);

} // namespace quillar::testing
