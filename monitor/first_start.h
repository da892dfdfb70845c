// What the monitor puts in order before it starts the service: the installation's certificates
// made when there are none and renewed when the service certificate is about to expire, and the
// root put into the user's stores once; each by a run of the worker beside the monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillar::monitor {

// A start renews the service certificate this long before its NotAfter.
inline constexpr std::int64_t renewalMarginDays = 30;
// One run of the worker may take this long; then it is ended with what it started (a certutil
// that hangs on a locked database).
inline constexpr std::chrono::milliseconds workerRunLimit{60000};

// The certificates' step for the data folder's files at the moment now (seconds since 1970):
// install when the chain, the key or the root is missing; renew when the dates file cannot be
// read or the service certificate ends within the margin; none otherwise. reason says why.
struct CertificatePlan {
    enum class Step { none, install, renew };
    Step step = Step::none;
    std::string reason;
};
CertificatePlan planCertificates(const std::string& copyPath, std::int64_t now);

struct FirstStartSetup {
    std::string copyPath;           // the data folder; empty when it could not be made
    std::string worker;             // the worker program, a full path
    std::function<bool()> stopping; // the monitor is ending: the steps stop at once
    std::chrono::milliseconds workerLimit = workerRunLimit;
};

// The certificates' step, then the import of the root when importedroot.txt does not name it
// (the worker writes that file once every store of the user holds the root). Every step and
// every failure is a log line; the result is the text of the one notification saying what was
// done or what failed and what to run by hand, empty when there was nothing to do (or the
// monitor is ending).
std::string prepareInstallation(const FirstStartSetup& setup);

} // namespace quillar::monitor
