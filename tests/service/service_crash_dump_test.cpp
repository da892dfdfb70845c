// The real service crashing in an adapter: it ends with the crash's own exit status, leaves one
// dump in the user's private state folder, keeps the three newest, and gdb opens the dump beside
// the program and shows the adapter's function where it crashed, even after the next start has
// emptied the session folders. The dump carries none of the TLS key.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "service_harness.h"
#include "test_environment.h"
#include "version.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

// The test adapter whose functions crash the service, one way each.
constexpr const char* crashAdapter = "5D0C2B9A8E7F41C6B3A29D8E7F6C5B47";
const std::regex dumpName("KORVENTAQuillar[0-9]{10}\\.dmp");

std::string crashRequest(const std::string& function) {
    return parameterBody(std::string("{\"SessionId\":\"\",\"FunctionName\":\"") + function +
                         "\",\"PathID\":\"" + crashAdapter + "\",\"minServerVersion\":\"" +
                         service::serviceVersion + "\"}");
}

// gdb's backtrace of the dump, with the program beside it: the crashing thread's, or with
// "thread apply all bt" every thread's.
std::string backtraceOf(const fs::path& dump, const std::string& command = "bt") {
    return commandOutput("gdb -batch -nx -iex 'set debuginfod enabled off' -ex '" + command +
                         "' '" + std::string(QUILLAR_SERVICE_PROGRAM) + "' '" + dump.string() +
                         "'");
}

std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::string> dumpsIn(const fs::path& folder) {
    std::vector<std::string> dumps;
    for (const std::string& name : filesIn(folder))
        if (std::regex_match(name, dumpName))
            dumps.push_back(name);
    return dumps;
}

class CrashDumps : public ::testing::Test {
  protected:
    fs::path dumpFolder() const { return harness_.folder() / "state" / "KORVENTAQuillar"; }

    // Starts the service, sends the crashing call and gives the service's exit code.
    std::optional<int> crashWith(const std::string& function) {
        platform::ChildProcess& service = harness_.start();
        if (!harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            return std::nullopt;
        const HttpReply reply =
            harness_.post(crashRequest(function), {"-H", "Origin: https://app.example"});
        EXPECT_EQ(reply.status, 0) << "the crashing call got an answer";
        return service.waitFor(60000);
    }

    ServiceHarness harness_;
};

struct CrashCase {
    const char* function;
    int signal;
    const char* frame;
};

// Each crash signal: the exit status is the crash's, one private dump is left, and its
// backtrace names the adapter's function.
TEST_F(CrashDumps, EachCrashLeavesADumpWhoseBacktraceNamesTheAdaptersFunction) {
    const CrashCase cases[] = {
        {"NullPointer", SIGSEGV, "crashOnNullPointer"},
        {"Abort", SIGABRT, "crashOnAbort"},
        {"DivideByZero", SIGFPE, "crashOnDivideByZero"},
        {"IllegalInstruction", SIGILL, "crashOnIllegalInstruction"},
        {"BusError", SIGBUS, "crashOnBusError"},
        {"StackOverflow", SIGSEGV, "crashOnStackOverflow"},
    };
    for (const CrashCase& crash : cases) {
        SCOPED_TRACE(crash.function);
        std::error_code ignored;
        for (const std::string& name : filesIn(dumpFolder()))
            fs::remove(dumpFolder() / name, ignored);

        EXPECT_EQ(crashWith(crash.function), -crash.signal) << harness_.log();
        const std::vector<std::string> dumps = dumpsIn(dumpFolder());
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(fileMode(dumpFolder()), 0700u);
        EXPECT_EQ(fileMode(dumpFolder() / dumps[0]), 0600u);

        const std::string backtrace = backtraceOf(dumpFolder() / dumps[0]);
        EXPECT_NE(backtrace.find(crash.frame), std::string::npos) << backtrace;
        EXPECT_NE(backtrace.find("callSessionAdapter"), std::string::npos) << backtrace;
    }
}

// The bytes of every secret part of the installation's key, as the engine may hold them: the PEM
// text's lines, the DER form, and each secret number in both byte orders.
std::vector<std::string> keySecrets(const fs::path& keyFile) {
    std::vector<std::string> secrets;
    const std::string pem = readAll(keyFile);
    std::size_t start = 0;
    for (std::size_t end = pem.find('\n'); end != std::string::npos;
         start = end + 1, end = pem.find('\n', start)) {
        const std::string line = pem.substr(start, end - start);
        if (line.size() >= 32 && line.find("-----") == std::string::npos)
            secrets.push_back(line);
    }
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    const gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                              static_cast<unsigned>(pem.size())};
    if (gnutls_x509_privkey_import(key, &text, GNUTLS_X509_FMT_PEM) < 0) {
        gnutls_x509_privkey_deinit(key);
        return {};
    }
    auto add = [&](gnutls_datum_t& datum) {
        std::string bytes(reinterpret_cast<char*>(datum.data), datum.size);
        // Leading zero bytes keep a number positive; they are no part of its value.
        bytes.erase(0, std::min(bytes.find_first_not_of('\0'), bytes.size()));
        if (bytes.size() >= 16) {
            secrets.push_back(bytes);
            secrets.emplace_back(bytes.rbegin(), bytes.rend());
        }
        gnutls_free(datum.data);
    };
    gnutls_datum_t der{};
    if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &der) == 0) {
        secrets.emplace_back(reinterpret_cast<char*>(der.data), der.size);
        gnutls_free(der.data);
    }
    if (gnutls_x509_privkey_get_pk_algorithm(key) == GNUTLS_PK_RSA) {
        gnutls_datum_t m{}, e{}, d{}, p{}, q{}, u{}, e1{}, e2{};
        if (gnutls_x509_privkey_export_rsa_raw2(key, &m, &e, &d, &p, &q, &u, &e1, &e2) == 0) {
            gnutls_free(m.data);
            gnutls_free(e.data);
            for (gnutls_datum_t* secret : {&d, &p, &q, &u, &e1, &e2})
                add(*secret);
        }
    } else {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{}, y{}, k{};
        if (gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, &k) == 0) {
            gnutls_free(x.data);
            gnutls_free(y.data);
            add(k);
        }
    }
    gnutls_x509_privkey_deinit(key);
    return secrets;
}

// Four older dumps: the two oldest go with the libraries kept for them, and the new one makes
// three; names that are not this prefix's dumps stay. The next start empties the session
// folders, and the dump still shows the adapter's function from the copy kept beside it.
TEST_F(CrashDumps, OnlyTheNewestThreeStayAndTheyOutliveTheNextStart) {
    ASSERT_TRUE(fs::create_directories(dumpFolder()));
    fs::permissions(dumpFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> older{
        "KORVENTAQuillar1700000001.dmp", "KORVENTAQuillar1700000002.dmp",
        "KORVENTAQuillar1700000003.dmp", "KORVENTAQuillar1700000004.dmp"};
    const std::vector<std::string> others{"KORVENTAQuillar170000000.dmp", "Other1700000000.dmp",
                                          "KORVENTAQuillar1700000000.txt",
                                          "KORVENTAQuillar1700000005.dmp.old"};
    for (const std::string& name : older)
        writeAll(dumpFolder() / name, "old dump");
    for (const std::string& name : others)
        writeAll(dumpFolder() / name, "not a dump");
    writeAll(dumpFolder() / "KORVENTAQuillar1700000001.dmp.3.Crash.so", "kept");

    // A secret of the user's environment, which the service's main stack holds at its top.
    const std::string environmentSecret = "environment-secret-" + std::to_string(::getpid());
    ScopedEnvironment environment;
    environment.set("QUILLAR_TEST_SECRET", environmentSecret);
    EXPECT_EQ(crashWith("NullPointer"), -SIGSEGV) << harness_.log();
    const std::vector<std::string> dumps = dumpsIn(dumpFolder());
    ASSERT_EQ(dumps.size(), 3u);
    EXPECT_EQ(dumps[0], older[2]);
    EXPECT_EQ(dumps[1], older[3]);
    const fs::path dump = dumpFolder() / dumps[2];
    const std::set<std::string> files = filesIn(dumpFolder());
    for (const std::string& name : others)
        EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_EQ(files.count("KORVENTAQuillar1700000001.dmp.3.Crash.so"), 0u);
    const auto keptCopy = std::find_if(files.begin(), files.end(), [&](const std::string& name) {
        return name.rfind(dumps[2] + ".", 0) == 0 && name.find("Crash.so") != std::string::npos;
    });
    ASSERT_NE(keptCopy, files.end()) << "no copy of the adapter beside the dump";
    EXPECT_EQ(fileMode(dumpFolder() / *keptCopy), 0600u);

    // The next start, and its end: the session copy of the adapter is gone.
    platform::ChildProcess& next = harness_.start("1");
    ASSERT_TRUE(harness_.waitForLog("Detected Quillar crash")) << harness_.log();
    EXPECT_TRUE(harness_.waitForLog("Crash dump: " + dump.string())) << harness_.log();
    next.kill();
    next.wait();
    for (const auto& entry : fs::recursive_directory_iterator(harness_.dataFolder()))
        EXPECT_NE(entry.path().filename(), "Crash.so") << entry.path();

    // Every thread is there: the crashing one first, and the main thread waiting for the end.
    const std::string backtrace = backtraceOf(dump, "thread apply all bt");
    const std::size_t crashed = backtrace.find("crashOnNullPointer");
    EXPECT_NE(crashed, std::string::npos) << backtrace;
    EXPECT_LT(crashed, backtrace.find("runService")) << backtrace;

    const std::string content = readAll(dump);
    EXPECT_EQ(content.find(environmentSecret), std::string::npos);
    const std::vector<std::string> secrets = keySecrets(harness_.dataFolder() / "data.key");
    ASSERT_FALSE(secrets.empty());
    for (const std::string& secret : secrets)
        EXPECT_EQ(content.find(secret), std::string::npos)
            << "the dump holds " << secret.size() << " bytes of the key";
}

} // namespace
} // namespace quillar::testing
