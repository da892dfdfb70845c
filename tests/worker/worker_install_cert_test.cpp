// The real worker program with its data folder in a temporary place.
#include <gtest/gtest.h>

#include <string>

#include "cert_files.h"
#include "certificate.h"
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
        const std::string command = "HOME='" + home.path().string() + "' XDG_RUNTIME_DIR='" +
                                    home.path().string() + "' XDG_STATE_HOME='" +
                                    home.path().string() + "/state' QUILLAR_DATA_DIR='" +
                                    data.string() + "' " + through + "'" QUILLAR_WORKER "' " +
                                    arguments + " > '" + out.string() + "' 2>&1";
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

} // namespace
} // namespace quillar
