// The real monitor's first start per user: the certificates made and the root put into the
// user's browser database by the worker before the service starts, nothing done again at the
// next start, a renewal when the service certificate is about to expire, and a monitor that
// starts and says what failed whatever fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "monitor_desktop.h"
#include "platform/process/process.h"
#include "port_holder.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* certutil = "/usr/bin/certutil";

bool serviceRuns() {
    return platform::findProcessesByImage("KORVENTAQuillar", false).size() == 1;
}

class MonitorFirstStart : public MonitorDesktop {
  protected:
    void SetUp() override {
        if (!fs::exists(certutil) || !fs::exists("/usr/bin/openssl"))
            GTEST_SKIP() << "certutil (libnss3-tools) or openssl is missing";
        MonitorDesktop::SetUp();
    }

    // The Chromium database of a home without one: below the user's data folder.
    fs::path database() const { return home() / ".local/share/pki/nssdb"; }
    std::string listing() const {
        return platform::runAndRead({certutil, "-L", "-d", "sql:" + database().string()}).output;
    }
    std::map<std::string, fs::file_time_type> databaseTimes() const {
        std::map<std::string, fs::file_time_type> times;
        for (const auto& entry : fs::directory_iterator(database()))
            times[entry.path().filename().string()] = entry.last_write_time();
        return times;
    }
    static std::string nickname(const std::string& fingerprint) {
        return "KORVENTAQuillar Local Root CA " + fingerprint.substr(0, 16);
    }
    // The root's SHA-256 fingerprint as openssl gives it, in the lower-case hex the files use.
    std::string rootFingerprint() const {
        const std::string said =
            platform::runAndRead({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256",
                                  "-in", (data() / "root.crt").string()})
                .output;
        std::string hex;
        for (const char c : said.substr(said.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        return hex;
    }
    void stop(platform::ChildProcess& monitor) {
        EXPECT_EQ(platform::startHidden(
                      {(programs() / "KORVENTAQuillarWorker").string(), "-allstop"}, true),
                  0);
        EXPECT_EQ(monitor.waitFor(10000).value_or(-1), 0) << log();
    }

    // Starts are slower than the menu: the worker runs first.
    static constexpr int startMs = 60000;
};

// A user who never ran it: the monitor makes the certificates, the database lists the root once,
// one notification says so; the next start changes no file and runs no worker.
TEST_F(MonitorFirstStart, MakesTheCertificatesAndPutsTheRootInOnce) {
    fs::remove_all(data());
    platform::ChildProcess& first = startMonitor();
    ASSERT_TRUE(waitFor(serviceRuns, startMs)) << log();
    for (const char* name : {"data.dat", "data.key", "root.crt", "certdate.txt"})
        EXPECT_TRUE(fs::is_regular_file(data() / name)) << name;
    const std::string fingerprint = rootFingerprint();
    EXPECT_TRUE(notified("KORVENTAQuillar made its certificates. Your browsers now trust the "
                         "service."))
        << notifications();
    EXPECT_EQ(count(listing(), nickname(fingerprint)), 1u) << listing();
    EXPECT_EQ(readText(data() / "importedroot.txt"), fingerprint + "\n");
    EXPECT_TRUE(logHas("First start: certificates made")) << log();
    stop(first);

    const std::string listed = listing();
    const auto times = databaseTimes();
    const std::string chain = readText(data() / "data.dat");
    platform::ChildProcess& second = startMonitor();
    ASSERT_TRUE(waitFor(serviceRuns, startMs)) << log();
    EXPECT_TRUE(logHas("First start: the root is in the user's stores already: " + fingerprint))
        << log();
    EXPECT_EQ(databaseTimes(), times);
    EXPECT_EQ(listing(), listed);
    EXPECT_EQ(readText(data() / "data.dat"), chain);
    EXPECT_EQ(count(log(), "First start: running KORVENTAQuillarWorker"), 2u) << log();
    EXPECT_EQ(count(notifications(), "trust the service"), 1u) << notifications();
    stop(second);
}

// Nine days before the service certificate ends, a start renews it, and the new root replaces
// the old one in the database.
TEST_F(MonitorFirstStart, AnExpiringCertificateIsRenewedAndItsRootReplacesTheOld) {
    platform::ChildProcess& first = startMonitor();
    ASSERT_TRUE(notified("KORVENTAQuillar put its root into your browsers' certificate stores: "
                         "they now trust the service.",
                         startMs))
        << notifications() << log();
    ASSERT_TRUE(waitFor(serviceRuns, startMs)) << log();
    const std::string old = rootFingerprint();
    stop(first);

    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string dates = readText(data() / "certdate.txt");
    writeAll(data() / "certdate.txt",
             dates.substr(0, dates.find('\n') + 1) + std::to_string(now + 9 * 86400) + "\n");
    platform::ChildProcess& second = startMonitor();
    ASSERT_TRUE(notified("KORVENTAQuillar renewed its certificates. Your browsers now trust the "
                         "service.",
                         startMs))
        << notifications() << log();
    ASSERT_TRUE(waitFor(serviceRuns, startMs)) << log();
    const std::string fresh = rootFingerprint();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(count(listing(), nickname(fresh)), 1u) << listing();
    EXPECT_EQ(count(listing(), nickname(old)), 0u) << listing();
    const std::string renewed = readText(data() / "certdate.txt");
    EXPECT_GT(std::stoll(renewed.substr(renewed.find('\n') + 1)), now + 800 * 86400);
    stop(second);
}

// Whatever fails, the monitor starts, keeps the service as far as the service can run, logs the
// failure and says in one notification what failed and what to run by hand.
TEST_F(MonitorFirstStart, AFailedStepStillStartsTheMonitorAndSaysWhatFailed) {
    const fs::path brokenDatabase = home() / ".pki/nssdb";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string logged;
        std::string noticed;
        bool serviceRuns;
    };
    const std::vector<Case> cases = {
        {"a data folder that is a file",
         [&] {
             fs::remove_all(data());
             writeAll(data(), "not a folder");
         },
         "[Error] First start: the certificates could not be made: KORVENTAQuillarWorker "
         "-installCert ended with 1: installCert: the data folder cannot be made",
         "KORVENTAQuillar could not make its certificates (KORVENTAQuillarWorker -installCert "
         "ended with 1: installCert: the data folder cannot be made), so the service cannot "
         "start: run \"" +
             (programs() / "KORVENTAQuillarWorker").string() + " -installCert\"",
         false},
        {"a broken browser database",
         [&] {
             fs::remove_all(data());
             fs::create_directories(brokenDatabase);
             writeAll(brokenDatabase / "cert9.db", "not a database");
         },
         "[Error] First start: the root could not be put into every store of the user: user "
         "store " +
             brokenDatabase.string() + ": failed: not a certificate database",
         "KORVENTAQuillar made its certificates. KORVENTAQuillar's root could not be put into "
         "every browser's certificate store (user store " +
             brokenDatabase.string() + ": failed: not a certificate database",
         true},
    };
    for (const Case& failure : cases) {
        SCOPED_TRACE(failure.name);
        failure.arrange();
        platform::ChildProcess& monitor = startMonitor();
        EXPECT_TRUE(logHas(failure.logged, startMs)) << log();
        EXPECT_TRUE(waitFor([&] {
            return notifications().find(failure.noticed) != std::string::npos;
        })) << notifications();
        EXPECT_NE(notifications().find("The log has the details."), std::string::npos);
        EXPECT_TRUE(logHas("Start Quillar main program")) << log();
        if (failure.serviceRuns)
            EXPECT_TRUE(waitFor(serviceRuns)) << log();
        else
            EXPECT_TRUE(logHas("[Error] Quillar error: 2")) << "the service's own refusal";
        EXPECT_FALSE(monitor.exitCodeIfEnded()) << log();
        EXPECT_FALSE(fs::exists(data() / "importedroot.txt"));
        stop(monitor);
        fs::remove_all(data());
        fs::remove_all(root_ / "log");
        fs::create_directories(root_ / "log");
    }
    // Nothing went where the data folder's files would be without a data folder.
    EXPECT_FALSE(fs::exists("/KORVENTAQuillarConfig"));
    EXPECT_FALSE(fs::exists("/CurrentLanguage.txt"));
}

// Another user's service started first and holds every port: this user's service cannot start,
// the monitor stays and says why.
TEST_F(MonitorFirstStart, EveryPortHeldByAnotherUserIsToldAndTheMonitorStays) {
    PortHolder first(56722, true);
    PortHolder second(56822, true);
    PortHolder third(56922, true);
    if (!first.holds() || !second.holds() || !third.holds())
        GTEST_SKIP() << "listeners of another user need root";
    platform::ChildProcess& monitor = startMonitor();
    EXPECT_TRUE(waitFor(
        [&] {
            return notifications().find(
                       "KORVENTAQuillar could not start its service: the ports 56722, 56822 and "
                       "56922 are in use by another user's session on this computer") !=
                   std::string::npos;
        },
        startMs))
        << notifications() << log();
    EXPECT_TRUE(logHas("Detect port 56922 state: Another user's on 127.0.0.1, try next port"))
        << log();
    EXPECT_TRUE(logHas("[Error] Quillar error: 1")) << log();
    EXPECT_FALSE(monitor.exitCodeIfEnded()) << log();
    stop(monitor);
}

} // namespace
} // namespace quillar::testing
