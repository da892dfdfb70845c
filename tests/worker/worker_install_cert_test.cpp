// The real worker program with its data folder in a temporary place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cert_files.h"
#include "certificate.h"
#include "platform/process/process.h"
#include "toolbox/commands.h"

namespace quillar {
namespace {

namespace fs = std::filesystem;

struct WorkerRun {
    int exitCode;
    std::string output;
};

class WorkerInstallCert : public ::testing::Test {
  protected:
    WorkerRun worker(const std::string& arguments, const std::string& through = "") {
        const fs::path out = home.path() / "out.txt";
        const std::string command =
            "HOME='" + home.path().string() + "' XDG_RUNTIME_DIR='" + home.path().string() +
            "' XDG_STATE_HOME='" + home.path().string() + "/state' XDG_DATA_HOME='" +
            home.path().string() + "/share' QUILLAR_DATA_DIR='" + data.string() + "' " + through +
            "'" QUILLAR_WORKER "' " + arguments + " > '" + out.string() + "' 2>&1";
        WorkerRun run{runCommand(command.c_str(), true), ""};
        run.output = testing::readAll(out);
        return run;
    }
    // The worker killed (SIGKILL) when it enters its count-th call of the system call.
    WorkerRun withStrace(const std::string& call, int count, const std::string& arguments) {
        const std::string inject = "strace -f -o /dev/null -e trace=" + call +
                                   " -e inject=" + call +
                                   ":signal=KILL:when=" + std::to_string(count) + " ";
        return worker(arguments, inject);
    }
    std::string files() {
        std::string all;
        for (const char* name : {"data.dat", "data.key", "root.crt", "certdate.txt"})
            all += testing::readAll(data / name) + "|";
        return all;
    }
    // The Chromium database the worker fills in this home, and what certutil lists of it.
    fs::path database() const { return home.path() / "share" / "pki" / "nssdb"; }
    std::string listing() const {
        return platform::runAndRead({certutil, "-L", "-d", "sql:" + database().string()}).output;
    }
    static std::string nickname(const std::string& fingerprint) {
        return "KORVENTAQuillar Local Root CA " + fingerprint.substr(0, 16);
    }
    std::string rootFingerprint() const {
        std::string problem;
        const auto root = readRootCertificate(testing::readAll(data / "root.crt"), problem);
        return root ? root->fingerprint : problem;
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    }

    static constexpr const char* certutil = "/usr/bin/certutil";
    testing::TempFolder home{"quillar-worker"};
    fs::path data = home.path() / "data" / "KORVENTAQuillar";
};

TEST_F(WorkerInstallCert, InstallsOnceAndRenewsOnRequest) {
    const WorkerRun first = worker("-installCert");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    for (const char* name : {"data.dat", "data.key", "root.crt", "certdate.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(data / name)) << name;
        EXPECT_NE(first.output.find((data / name).string()), std::string::npos) << first.output;
    }
    EXPECT_NE(first.output.find("valid from"), std::string::npos) << first.output;
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    const std::string installed = files();

    const WorkerRun again = worker("-INSTALLCERT");
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("left untouched"), std::string::npos) << again.output;
    EXPECT_EQ(files(), installed);

    // A key file that became readable by others is replaced by a private one.
    fs::permissions(data / "data.key", fs::perms::others_read, fs::perm_options::add);
    const WorkerRun renewed = worker("-installCert -renew");
    ASSERT_EQ(renewed.exitCode, 0) << renewed.output;
    EXPECT_NE(files(), installed);
    EXPECT_EQ(fs::status(data / "data.key").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WorkerInstallCert, HalfInstallationIsCompleted) {
    ASSERT_EQ(worker("-installCert").exitCode, 0);
    fs::remove(data / "data.key");
    const WorkerRun run = worker("-installCert");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(data / "data.key"));
    EXPECT_NE(run.output.find("wrote"), std::string::npos) << run.output;
}

// Roots made before they carried name constraints could vouch for any site: the next
// "-installCert" replaces such an installation with one whose root is limited to loopback names.
TEST_F(WorkerInstallCert, ARootWithoutNameConstraintsIsReplaced) {
    ASSERT_EQ(worker("-installCert").exitCode, 0);
    const fs::path key = home.path() / "old.key";
    ASSERT_EQ(runCommand(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes "
                          "-keyout '" +
                          key.string() + "' -out '" + (data / "root.crt").string() +
                          "' -subj '/CN=KORVENTAQuillar Local Root CA/O=KORVENTAQuillar' -days 30 "
                          "-addext basicConstraints=critical,CA:true >/dev/null 2>&1")
                             .c_str(),
                         true),
              0);
    const std::string unconstrained = files();
    const WorkerRun run = worker("-installCert");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("wrote a new root"), std::string::npos) << run.output;
    EXPECT_NE(files(), unconstrained);
    std::string problem;
    const auto root = readRootCertificate(testing::readAll(data / "root.crt"), problem);
    ASSERT_TRUE(root.has_value()) << problem;
    EXPECT_TRUE(root->loopbackOnly);

    // A constrained root stays as it is.
    const std::string constrained = files();
    EXPECT_NE(worker("-installCert").output.find("left untouched"), std::string::npos);
    EXPECT_EQ(files(), constrained);
}

// A renewal killed at any step leaves either a certificate with its own key or no certificate
// file at all, and the next "-installCert" completes the installation.
TEST_F(WorkerInstallCert, ARenewalKilledAtAnyStepNeverLeavesAForeignKey) {
    if (runCommand("command -v strace >/dev/null", true) != 0)
        GTEST_SKIP() << "strace is needed to kill the worker at a chosen system call";
    int killed = 0;
    for (const char* call : {"write", "fsync", "unlink", "rename"}) {
        for (int count = 1; count <= 6; ++count) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(count));
            fs::remove_all(data);
            ASSERT_EQ(worker("-installCert").exitCode, 0);
            const std::string renewal = "-installCert -renew";
            const WorkerRun run = withStrace(call, count, renewal);
            killed += run.exitCode != 0;
            if (fs::exists(data / "data.dat")) {
                EXPECT_TRUE(testing::keyMatchesChain(testing::readAll(data / "data.dat"),
                                                     testing::readAll(data / "data.key")));
            }
            const WorkerRun completed = worker("-installCert");
            ASSERT_EQ(completed.exitCode, 0) << completed.output;
            EXPECT_TRUE(testing::keyMatchesChain(testing::readAll(data / "data.dat"),
                                                 testing::readAll(data / "data.key")));
        }
    }
    EXPECT_GE(killed, 14) << "the renewal was interrupted at its steps";
}

TEST_F(WorkerInstallCert, UnknownSwitchesGiveUsage) {
    for (const char* arguments : {"", "-bogus", "-installCert -later", "-installCert -renew x"}) {
        const WorkerRun run = worker(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments;
        EXPECT_NE(run.output.find("usage: "), std::string::npos) << arguments << run.output;
        EXPECT_FALSE(fs::exists(data / "data.dat")) << arguments;
    }
}

// "-user" reaches the user's stores alone, even when the administrator runs it: the machine's
// folder of local authorities and its bundle never see the root. The import is remembered.
TEST_F(WorkerInstallCert, ImportForTheUserLeavesTheMachineStoreAlone) {
    if (!fs::exists(certutil))
        GTEST_SKIP() << "certutil (libnss3-tools) is missing";
    ASSERT_EQ(worker("-installCert").exitCode, 0);
    const std::string fingerprint = rootFingerprint();
    const std::string rootText = testing::readAll(data / "root.crt");
    // A line of the root's Base64 body, which any copy of it in a bundle holds.
    const std::string bodyLine = rootText.substr(rootText.find('\n') + 1, 64);

    for (const char* pass : {"added", "already present"}) {
        const WorkerRun run = worker("-importRootCACert -user");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output.find("machine store"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("user store " + database().string() + ": " + pass),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(count(listing(), nickname(fingerprint)), 1u) << listing();
    }
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/usr/local/share/ca-certificates/KORVENTAQuillar", error))
        EXPECT_EQ(entry.path().filename().string().find(fingerprint), std::string::npos)
            << entry.path();
    EXPECT_EQ(testing::readAll("/etc/ssl/certs/ca-certificates.crt").find(bodyLine),
              std::string::npos);
    EXPECT_EQ(testing::readAll(data / "importedroot.txt"), fingerprint + "\n");
    EXPECT_EQ(fs::status(data / "importedroot.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// A renewal keeps the old root in previousroots.pem, and the next import puts the new root in
// and takes the old one out, found by its bytes whatever name it is listed under; a kept root
// that is still the current one stays. The removal takes every root of the installation out.
TEST_F(WorkerInstallCert, AfterARenewalTheImportReplacesTheOldRoot) {
    if (!fs::exists(certutil))
        GTEST_SKIP() << "certutil (libnss3-tools) is missing";
    ASSERT_EQ(worker("-installCert").exitCode, 0);
    ASSERT_EQ(worker("-importRootCACert -user").exitCode, 0);
    const std::string old = rootFingerprint();
    const std::string oldText = testing::readAll(data / "root.crt");
    ASSERT_EQ(count(listing(), nickname(old)), 1u) << listing();

    const WorkerRun renewed = worker("-installCert -renew");
    ASSERT_EQ(renewed.exitCode, 0) << renewed.output;
    const std::string fresh = rootFingerprint();
    ASSERT_NE(fresh, old);
    EXPECT_NE(testing::readAll(data / "previousroots.pem").find(oldText), std::string::npos);
    EXPECT_EQ(fs::status(data / "previousroots.pem").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    const WorkerRun imported = worker("-importRootCACert -user");
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    EXPECT_NE(imported.output.find("previous root " + old.substr(0, 16) + ": user store " +
                                   database().string() + ": removed"),
              std::string::npos)
        << imported.output;
    EXPECT_EQ(count(listing(), nickname(fresh)), 1u) << listing();
    EXPECT_EQ(count(listing(), "KORVENTAQuillar Local Root CA"), 1u) << listing();
    EXPECT_EQ(testing::readAll(data / "importedroot.txt"), fresh + "\n");

    // The old root back under a name of someone else's, and the current root kept as if a
    // renewal had failed after it kept it.
    ASSERT_EQ(platform::runAndRead({certutil, "-A", "-d", "sql:" + database().string(), "-n",
                                    "Another Authority", "-t", "C,,", "-a"},
                                   oldText)
                  .exitCode,
              0);
    {
        std::ofstream kept(data / "previousroots.pem", std::ios::app);
        kept << testing::readAll(data / "root.crt");
    }
    ASSERT_EQ(worker("-importRootCACert -user").exitCode, 0);
    EXPECT_EQ(listing().find("Another Authority"), std::string::npos) << listing();
    EXPECT_EQ(count(listing(), nickname(fresh)), 1u) << listing();

    const WorkerRun removed = worker("-removeRootCACert");
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_EQ(listing().find("KORVENTAQuillar"), std::string::npos) << listing();
    EXPECT_FALSE(fs::exists(data / "importedroot.txt"));
}

} // namespace
} // namespace quillar
