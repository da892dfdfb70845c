// The installation's root in the stores of trusted authorities: the worker puts it into the
// machine's store and the browsers' databases, a real Chromium then reaches the running service
// without a certificate error, and after the removal nothing trusts it any more.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "page_browser.h"
#include "platform/process/process.h"
#include "service_harness.h"
#include "test_environment.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* certutil = "/usr/bin/certutil";
constexpr const char* machineParent = "/usr/local/share/ca-certificates";
constexpr const char* machineFolder = "/usr/local/share/ca-certificates/KORVENTAQuillar";
constexpr const char* machineBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* ourNames = "KORVENTAQuillar Local Root CA ";

std::string readAll(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string withoutBlanks(std::string text) {
    std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
    return text;
}

std::string nss(const fs::path& folder) {
    return "sql:" + folder.string();
}

// The database's entries whose nickname starts with the text, in listing order.
std::vector<std::string> entriesNamed(const fs::path& database, const std::string& start) {
    std::vector<std::string> names;
    std::istringstream listing(platform::runAndRead({certutil, "-L", "-d", nss(database)}).output);
    for (std::string line; std::getline(listing, line);)
        if (line.starts_with(start))
            names.push_back(line.substr(0, line.find("  ")));
    return names;
}

// The certificate that the database lists under the nickname, PEM without line ends.
std::string entry(const fs::path& database, const std::string& nickname) {
    return withoutBlanks(
        platform::runAndRead({certutil, "-L", "-d", nss(database), "-n", nickname, "-a"}).output);
}

bool machineStoreWritable() {
    return ::access(machineParent, W_OK) == 0;
}

class RootTrust : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(certutil, X_OK) != 0)
            GTEST_SKIP() << "certutil is missing";
        // Chromium's newer database is below ~/.local/share unless the user's data folder is set.
        unsetenv("XDG_DATA_HOME");
        rootPem_ = withoutBlanks(readAll(harness_.rootCertificate()));
    }
    void TearDown() override {
        // Whatever a failed test left in the machine's store goes again.
        if (machineStoreWritable())
            worker({"-removeRootCACert"});
    }

    struct Run {
        int exitCode;
        std::string output;
    };
    Run worker(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{QUILLAR_WORKER_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const platform::ProgramOutput run = platform::runAndRead(argv);
        return {run.exitCode, run.output};
    }
    fs::path home() const { return harness_.folder() / "home"; }
    // The entries of our installation's root in the database: each nickname of ours must list
    // exactly this certificate.
    std::size_t copiesOfRoot(const fs::path& database) const {
        std::size_t copies = 0;
        for (const std::string& name : entriesNamed(database, ourNames))
            if (entry(database, name) == rootPem_)
                ++copies;
        return copies;
    }
    // A self-signed authority of another product.
    std::string foreignRoot(const std::string& subject) const {
        const fs::path key = harness_.folder() / "foreign.key";
        const fs::path pem = harness_.folder() / "foreign.pem";
        EXPECT_EQ(
            platform::runAndRead({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", key.string(),
                                  "-out", pem.string(), "-subj", subject, "-days", "30", "-addext",
                                  "basicConstraints=critical,CA:true"})
                .exitCode,
            0);
        return readAll(pem);
    }

    ServiceHarness harness_;
    std::string rootPem_;
};

// Import, the service reached from a page without a certificate error, removal, and nothing
// trusts the root any more; another product's root of a like name stays throughout.
TEST_F(RootTrust, ImportTrustsTheServiceEverywhereAndRemovalTakesItBack) {
    if (!PageBrowser::available())
        GTEST_SKIP() << "chromium, node with the browser driver (scripts/bootstrap.sh) or certutil "
                        "is missing";
    harness_.start();
    ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success")) << harness_.log();

    // Firefox profiles in the classic and the newer place; the classic list also names a broken
    // profile and one whose folder is gone. The classic profile holds another product's root.
    const fs::path classic = home() / ".mozilla/firefox";
    const fs::path xdg = home() / ".config/mozilla/firefox";
    writeFile(classic / "profiles.ini", "[General]\nStartWithLastProfile=1\n\n"
                                        "[Profile0]\nName=default\nIsRelative=1\n"
                                        "Path=abcd.default\nDefault=1\n\n"
                                        "[Profile1]\nName=broken\nIsRelative=1\nPath=broken\n\n"
                                        "[Profile2]\nName=gone\nIsRelative=1\nPath=gone\n");
    writeFile(xdg / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\n"
                                    "Path=Profiles/wxyz.default-release\n");
    const fs::path classicProfile = classic / "abcd.default";
    const fs::path xdgProfile = xdg / "Profiles/wxyz.default-release";
    fs::create_directories(classicProfile);
    fs::create_directories(xdgProfile);
    writeFile(classic / "broken/cert9.db", "not a database");
    writeFile(classic / "broken/key4.db", "not a database");
    ASSERT_EQ(platform::runAndRead({certutil, "-N", "-d", nss(classicProfile), "--empty-password"})
                  .exitCode,
              0);
    const std::string foreign = foreignRoot("/CN=KORVENTAQuillar Local Root CA/O=Another Product");
    ASSERT_EQ(platform::runAndRead({certutil, "-A", "-d", nss(classicProfile), "-n",
                                    "KORVENTAQuillar Local Root CA", "-t", "C,,", "-a"},
                                   foreign)
                  .exitCode,
              0);
    const fs::path chromiumDatabase = home() / ".local/share/pki/nssdb";
    const fs::path foreignInMachine = fs::path(machineFolder) / "another-user-0000.crt";

    const bool machine = machineStoreWritable();
    const fs::path serviceCertificate = harness_.folder() / "service.pem";
    const std::string chain = readAll(harness_.dataFolder() / "data.dat");
    writeFile(serviceCertificate, chain.substr(0, chain.find("-----BEGIN", 10)));
    const auto machineTrusts = [&] {
        return platform::runAndRead({"/usr/bin/openssl", "verify", "-CAfile", machineBundle,
                                     serviceCertificate.string()})
                   .exitCode == 0;
    };
    PageBrowser browser(harness_.folder(), QUILLAR_PAGES);
    ASSERT_FALSE(browser.port().empty());
    const auto pageAnswers = [&](const std::string& name, const std::string& service) {
        PageLoad load;
        load.name = name;
        load.page = "echo.html?service=" + service;
        load.until = "answers";
        return browser.load(load);
    };

    for (int round = 0; round < 2; ++round) { // importing twice leaves one copy
        const Run run = worker({"-importRootCACert"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.output.find((classic / "broken").string() + ": failed: "), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find((classic / "gone").string() + ": listed but missing"),
                  std::string::npos)
            << run.output;
    }
    EXPECT_NE(harness_.log().find("Import root CA failed ECC"), std::string::npos)
        << "the broken profile is reported";
    EXPECT_EQ(copiesOfRoot(chromiumDatabase), 1u);
    EXPECT_EQ(copiesOfRoot(classicProfile), 1u);
    EXPECT_EQ(copiesOfRoot(xdgProfile), 1u);
    EXPECT_EQ(entry(classicProfile, "KORVENTAQuillar Local Root CA"), withoutBlanks(foreign));
    EXPECT_FALSE(fs::exists(classic / "gone"));
    if (machine) {
        EXPECT_TRUE(machineTrusts());
        // Another user's root in the same folder (which holds ours now, so it stays).
        writeFile(foreignInMachine, foreign);
    }
    for (const char* service : {"https://127.0.0.1:56722/", "https://localhost:56722/"}) {
        const std::string shown = pageAnswers("trusted", service);
        EXPECT_NE(shown.find("echo.result: 0\n"), std::string::npos) << service << "\n" << shown;
        EXPECT_EQ(shown.find("error"), std::string::npos) << service << "\n" << shown;
    }

    const Run removal = worker({"-removeRootCACert"});
    EXPECT_EQ(removal.exitCode, 0);
    EXPECT_EQ(copiesOfRoot(chromiumDatabase), 0u);
    EXPECT_EQ(copiesOfRoot(classicProfile), 0u);
    EXPECT_EQ(copiesOfRoot(xdgProfile), 0u);
    EXPECT_TRUE(entriesNamed(chromiumDatabase, ourNames).empty());
    EXPECT_EQ(entry(classicProfile, "KORVENTAQuillar Local Root CA"), withoutBlanks(foreign));
    if (machine) {
        EXPECT_FALSE(machineTrusts());
        EXPECT_EQ(readAll(foreignInMachine), foreign);
        fs::remove(foreignInMachine);
        std::error_code othersLeft; // another test's root may be there too
        fs::remove(machineFolder, othersLeft);
        // Under the lock the worker takes, so that no other test's rebuild runs at the same time.
        platform::runAndRead({"/usr/bin/flock", machineParent, "/usr/sbin/update-ca-certificates"});
    }
    for (const char* service : {"https://127.0.0.1:56722/", "https://localhost:56722/"}) {
        const std::string shown = pageAnswers("removed", service);
        EXPECT_NE(shown.find("error: "), std::string::npos) << service << "\n" << shown;
        EXPECT_EQ(shown.find("echo.result"), std::string::npos) << service << "\n" << shown;
    }
}

// Chromium's classic database is used when it exists (and no newer one is made), and the snap
// Chromium's database when it is there.
TEST_F(RootTrust, ExistingChromiumDatabasesGetTheRoot) {
    const fs::path classic = home() / ".pki/nssdb";
    const fs::path snap = home() / "snap/chromium/current/.pki/nssdb";
    for (const fs::path& database : {classic, snap}) {
        fs::create_directories(database);
        ASSERT_EQ(platform::runAndRead({certutil, "-N", "-d", nss(database), "--empty-password"})
                      .exitCode,
                  0);
    }
    EXPECT_EQ(worker({"-importRootCACert"}).exitCode, 0);
    EXPECT_EQ(copiesOfRoot(classic), 1u);
    EXPECT_EQ(copiesOfRoot(snap), 1u);
    EXPECT_FALSE(fs::exists(home() / ".local/share/pki"));
    EXPECT_EQ(worker({"-removeRootCACert"}).exitCode, 0);
    EXPECT_EQ(copiesOfRoot(classic), 0u);
    EXPECT_EQ(copiesOfRoot(snap), 0u);
}

// A root file that is missing, cut short or no certificate is refused before any store is
// touched.
TEST_F(RootTrust, ABadRootFileTouchesNoStore) {
    const fs::path rootFile = harness_.rootCertificate();
    const std::string good = readAll(rootFile);
    const struct {
        const char* what;
        std::optional<std::string> text; // nothing: no file
    } cases[] = {
        {"missing", std::nullopt},
        {"truncated", good.substr(0, good.size() / 2)},
        {"not a certificate", "hello\n"},
        {"a private key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& c : cases) {
        fs::remove(rootFile);
        if (c.text)
            writeFile(rootFile, *c.text);
        const std::size_t logBefore = harness_.log().size();
        for (const char* action : {"-importRootCACert", "-removeRootCACert"}) {
            const Run run = worker({action});
            EXPECT_EQ(run.exitCode, 0) << c.what;
            EXPECT_NE(run.output.find(rootFile.string() + ": "), std::string::npos)
                << c.what << "\n"
                << run.output;
        }
        const std::string text = harness_.log().substr(logBefore);
        EXPECT_NE(text.find("Parse root CA failed: " + rootFile.string() + ": "), std::string::npos)
            << c.what << "\n"
            << text;
        EXPECT_NE(text.find("Import root CA failed ECC"), std::string::npos) << c.what;
        EXPECT_NE(text.find("Remove root CA failed ECC"), std::string::npos) << c.what;
        EXPECT_FALSE(fs::exists(home() / ".local/share/pki")) << c.what;
    }
}

// Without the administrator's rights the machine store fails with the system's error number and
// the user's own stores still get the root.
TEST_F(RootTrust, WithoutAdministratorRightsTheUserStoresStillGetTheRoot) {
    // Root may write the machine store, so root runs the worker as nobody, in folders of
    // nobody's.
    const bool asNobody = ::geteuid() == 0;
    const fs::path world = asNobody ? makeUniqueTestFolder("quillar-nobody") : harness_.folder();
    const fs::path userHome = asNobody ? world / "home" : home();
    fs::path program = QUILLAR_WORKER_PROGRAM;
    std::vector<std::string> argv;
    if (asNobody) {
        for (const char* name : {"home", "run", "data", "state", "log"})
            fs::create_directories(world / name);
        fs::copy_file(harness_.rootCertificate(), world / "data/root.crt");
        fs::copy_file(QUILLAR_WORKER_PROGRAM, world / "KORVENTAQuillarWorker");
        program = world / "KORVENTAQuillarWorker";
        writeFile(world / "run/KORVENTAQuillar.ini",
                  "[KORVENTAQuillar]\nLog File=" + (world / "log/worker.log").string() +
                      "\nLog Level=5\n");
        for (const auto& path : fs::recursive_directory_iterator(world))
            EXPECT_EQ(::chown(path.path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(::chown(world.c_str(), 65534, 65534), 0);
        argv = {"/usr/bin/env",
                "HOME=" + userHome.string(),
                "XDG_RUNTIME_DIR=" + (world / "run").string(),
                "QUILLAR_DATA_DIR=" + (world / "data").string(),
                "XDG_STATE_HOME=" + (world / "state").string(),
                "/usr/bin/setpriv",
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups"};
    }
    argv.push_back(program.string());
    argv.push_back("-importRootCACert");
    const platform::ProgramOutput run = platform::runAndRead(argv);
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("machine store "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(": failed: "), std::string::npos) << run.output;

    std::string log = harness_.log();
    if (asNobody) {
        log.clear();
        for (const auto& file : fs::directory_iterator(world / "log"))
            log += readAll(file.path());
    }
    const bool notOpened = log.find("The CA system store did not open: 13") != std::string::npos;
    const bool notAdded = log.find("Import root CA failed: 13") != std::string::npos;
    EXPECT_TRUE(notOpened || notAdded) << log;
    EXPECT_NE(log.find("Import root CA failed ECC"), std::string::npos) << log;
    EXPECT_EQ(copiesOfRoot(userHome / ".local/share/pki/nssdb"), 1u);
    if (asNobody)
        fs::remove_all(world);
}

} // namespace
} // namespace quillar::testing
