// Pages call the service through the client library, in real browsers: the demo page, served
// from a loopback web server, runs its steps in Chromium and Firefox ESR against the real
// service, whose root the worker's -importRootCACert put into the browsers' stores of a private
// HOME. A page counted as public needs the user's local-network permission; a stopped service is
// reported as unreachable within the connect time-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "page_browser.h"
#include "platform/process/process.h"
#include "service_harness.h"
#include "test_tokens.h"
#include "toolbox/encoding.h"
#include "version.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

// connect()'s time-out on the demo page, and what a browser may add to it around the page.
constexpr long connectTimeoutMs = 5000;
constexpr long slackMs = 1500;

class Pages : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!PageBrowser::available(GetParam()))
            GTEST_SKIP() << GetParam()
                         << ", node with the browser driver (scripts/bootstrap.sh) or certutil "
                            "is missing";
        // The user's data folder in a place of its own: Chromium's database is below it, and the
        // worker must put the root where Chromium reads it.
        setenv("XDG_DATA_HOME", (harness_.folder() / "share").c_str(), 1);
        // A Firefox profile of the user's, listed as Firefox lists it: the worker finds it there.
        const fs::path firefox = home() / ".mozilla/firefox";
        fs::create_directories(firefoxProfile());
        std::ofstream(firefox / "profiles.ini") << "[Profile0]\nName=default\nIsRelative=1\n"
                                                   "Path=quillar.default\nDefault=1\n";
        const platform::ProgramOutput import =
            platform::runAndRead({QUILLAR_WORKER_PROGRAM, "-importRootCACert"});
        ASSERT_EQ(import.exitCode, 0) << import.output;
        for (const fs::path& database : {harness_.folder() / "share/pki/nssdb", firefoxProfile()})
            ASSERT_NE(import.output.find(database.string() + ": added"), std::string::npos)
                << import.output;
        browser_ = std::make_unique<PageBrowser>(harness_.folder(), QUILLAR_CLIENT_JS);
        ASSERT_FALSE(browser_->port().empty()) << "the page server did not start";
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        // The import also reached the machine's store when the test runs as root.
        if (::access("/usr/local/share/ca-certificates", W_OK) == 0)
            platform::runAndRead({QUILLAR_WORKER_PROGRAM, "-removeRootCACert"});
    }

    fs::path home() const { return harness_.folder() / "home"; }
    fs::path firefoxProfile() const { return home() / ".mozilla/firefox/quillar.default"; }

    void startService() {
        harness_.start();
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }

    // The demo page's "Run all" in the browser of the test; the shown fields and requests.
    std::string runDemo(const std::string& name, const std::string& permission = "",
                        bool publicPage = false) const {
        PageLoad load;
        load.browser = GetParam();
        load.name = GetParam() + "-" + name;
        load.page = "demo/index.html";
        load.permission = permission;
        load.publicPage = publicPage;
        load.click = "#run-all";
        if (GetParam() == "firefox")
            load.profile = firefoxProfile();
        return browser_->load(load);
    }

    // The demo page with one of its buttons pressed, from the page server's origin or its other
    // one; the shown fields and requests.
    std::string pressOnDemo(const std::string& name, const std::string& button,
                            bool otherOrigin = false) const {
        PageLoad load;
        load.browser = GetParam();
        load.name = GetParam() + "-" + name;
        load.page = "demo/index.html";
        load.click = button;
        load.otherOrigin = otherOrigin;
        if (GetParam() == "firefox")
            load.profile = firefoxProfile();
        return browser_->load(load);
    }

    void expectRoundTrip(const std::string& shown, const std::string& origin = "") const {
        for (const std::string& line :
             {std::string("status: done"), std::string("address: https://127.0.0.1:56722"),
              std::string("version: ") + service::serviceVersion,
              std::string("echo: Hello + / = ?& from the demo"),
              std::string("value: kept for a.example"), std::string("session: closed"),
              std::string("error: -")})
            EXPECT_NE(shown.find(line + "\n"), std::string::npos) << line << "\n" << shown;
        // Every step's request and answer is listed, the answers decoded.
        EXPECT_NE(shown.find("exchange: → call DemoEcho {\"Data\":\"Hello + / = ?& from the "
                             "demo\"}\n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("exchange: ← {\"result\":\"Hello + / = ?& from the demo\"}\n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(harness_.log().find("Origin: " + (origin.empty() ? browser_->origin() : origin)),
                  std::string::npos)
            << "the service saw the page's origin";
    }

    // The text a page showed in a field, from its line "<name>: <text>"; empty without one.
    static std::string field(const std::string& shown, const std::string& name) {
        const std::string start = "\n" + name + ": ";
        const std::size_t at = shown.find(start);
        if (at == std::string::npos)
            return {};
        const std::size_t from = at + start.size();
        return shown.substr(from, shown.find('\n', from) - from);
    }
    static std::string readAll(const fs::path& path) {
        std::ifstream stream(path);
        std::stringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    // The lines of one tab, without their "tab <n> " prefix.
    static std::string tabLines(const std::string& shown, int tab) {
        const std::string prefix = "tab " + std::to_string(tab) + " ";
        std::istringstream lines(shown);
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(prefix))
                kept += line.substr(prefix.size()) + "\n";
        return kept;
    }

    ServiceHarness harness_;
    std::unique_ptr<PageBrowser> browser_;
};

TEST_P(Pages, LoopbackPageRunsTheDemo) {
    startService();
    expectRoundTrip(runDemo("loopback"));
}

// The page server counts as a public address: the page reaches the service only with the user's
// local-network permission, and a refusal is told apart from a stopped service.
TEST_P(Pages, PublicPageNeedsTheLocalNetworkPermission) {
    startService();
    const std::string refused = runDemo("public-denied", "denied", true);
    EXPECT_NE(refused.find("status: failed\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("error: PermissionDeniedError: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("permission: denied\n"), std::string::npos) << refused;
    EXPECT_LT(PageBrowser::elapsedMs(refused), connectTimeoutMs + slackMs) << refused;

    const std::string granted = runDemo("public-granted", "granted", true);
    expectRoundTrip(granted);
    EXPECT_NE(granted.find("permission: granted\n"), std::string::npos) << granted;
}

TEST_P(Pages, StoppedServiceIsUnreachableWithinTheTimeOut) {
    const std::string shown = runDemo("stopped");
    EXPECT_NE(shown.find("status: failed\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("error: ServiceUnreachableError: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("-importRootCACert"), std::string::npos) << "names a likely cause";
    const long elapsed = PageBrowser::elapsedMs(shown);
    EXPECT_GE(elapsed, 0) << shown;
    EXPECT_LT(elapsed, connectTimeoutMs + slackMs) << shown;
}

// The demo page lists the certificates of the user's tokens and signs the SHA-256 of its text;
// the user approves the page and gives the PIN in the dialogs; the signature verifies.
TEST_P(Pages, DemoPageSignsWithAToken) {
    if (!fs::exists("/usr/bin/softhsm2-util") || !fs::exists("/usr/bin/pkcs11-tool"))
        GTEST_SKIP() << "softhsm2 or opensc is missing";
    TestTokens tokens(harness_.folder());
    ASSERT_TRUE(tokens.made()) << tokens.madeOutput();
    // Which certificate the page lists first depends on the token's order; the key that wants
    // the PIN at each use asks once more.
    tokens.answers(
        {"once", "pin " + std::string(TestTokens::pin), "pin " + std::string(TestTokens::pin)});
    startService();
    PageLoad load;
    load.browser = GetParam();
    load.name = GetParam() + "-signing";
    load.page = "demo/index.html";
    load.click = "#run-signing";
    if (GetParam() == "firefox")
        load.profile = firefoxProfile();
    const std::string shown = browser_->load(load);
    ASSERT_NE(shown.find("status: done\n"), std::string::npos) << shown;
    // Signing and login certificates (make_tokens.sh); the page signs with a signing one.
    EXPECT_NE(shown.find("certificates: 6 found\n"), std::string::npos) << shown;
    const auto value = [&](const std::string& name) {
        const std::size_t at = shown.find("\n" + name + ": ");
        if (at == std::string::npos)
            return std::string();
        const std::size_t from = at + name.size() + 3;
        return shown.substr(from, shown.find('\n', from) - from);
    };
    const std::map<std::string, std::string> certificateOf{
        {"CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW", "01.pem"},
        {"CN=Quillar Each Use Signer,O=KORVENTAQuillar Tests,C=TW", "02.pem"},
        {"CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW", "11.pem"}};
    ASSERT_TRUE(certificateOf.contains(value("signer"))) << shown;
    const std::string certificate = certificateOf.at(value("signer"));
    const auto hash = base64DecodeText(value("signed-hash").c_str());
    const auto signature = base64DecodeText(value("signature").c_str());
    ASSERT_TRUE(hash && signature) << shown;
    std::vector<std::string> options;
    if (certificate == "11.pem")
        options = {"-pkeyopt", "digest:sha256"};
    EXPECT_TRUE(tokens.verifies(certificate, *hash, *signature, options)) << shown;
    EXPECT_EQ(tokens.dialogCount(), certificate == "02.pem" ? 3u : 2u)
        << "the consent question and the PIN (twice for the key that asks at each use)";
    EXPECT_EQ(harness_.log().find(value("signed-hash")), std::string::npos)
        << "the hash stays out of the log";
}

// The demo page logs its user in with a login certificate. Served by a plain static server, it
// makes the token with a nonce of its own and says nobody checked it. Served by a site's server
// that checks tokens (tests/browser/login_server.py), it gets the nonce there, and the server
// verifies the token against its own origin and that nonce and logs the certificate's person in;
// the nonce and the signature stay out of the service's log. The same server under another name
// is another origin: the token the page gets there is for that origin, and the site refuses it.
TEST_P(Pages, DemoPageLogsInWithAToken) {
    if (!fs::exists("/usr/bin/softhsm2-util") || !fs::exists("/usr/bin/pkcs11-tool"))
        GTEST_SKIP() << "softhsm2 or opensc is missing";
    TestTokens tokens(harness_.folder());
    ASSERT_TRUE(tokens.made()) << tokens.madeOutput();
    // Each page load is a session of its own: the consent question, then the PIN.
    const std::string pin = "pin " + std::string(TestTokens::pin);
    tokens.answers({"once", pin, "once", pin, "once", pin});
    startService();
    // The login certificates of make_tokens.sh and their keys' algorithms; which one the page
    // takes depends on the tokens' order.
    const std::map<std::string, std::string> algorithmOf{
        {"CN=Quillar EC Login,O=KORVENTAQuillar Tests,C=TW", "ES256"},
        {"CN=Quillar P-384 Login,O=KORVENTAQuillar Tests,C=TW", "ES384"},
        {"CN=Quillar RSA Login,O=KORVENTAQuillar Tests,C=TW", "RS256"}};

    const std::string unchecked = pressOnDemo("login-unchecked", "#run-login");
    ASSERT_NE(unchecked.find("status: done\n"), std::string::npos) << unchecked;
    EXPECT_EQ(field(unchecked, "login-result"),
              "no login server here: the token was made but nobody checked it")
        << unchecked;
    ASSERT_TRUE(algorithmOf.contains(field(unchecked, "login-certificate"))) << unchecked;
    EXPECT_EQ(field(unchecked, "login-algorithm"),
              algorithmOf.at(field(unchecked, "login-certificate")))
        << unchecked;

    browser_ =
        std::make_unique<PageBrowser>(harness_.folder(), QUILLAR_CLIENT_JS, PageServer::login);
    ASSERT_FALSE(browser_->port().empty()) << "the login server did not start";
    const std::string shown = pressOnDemo("login", "#run-login");
    ASSERT_NE(shown.find("status: done\n"), std::string::npos) << shown;
    const std::string subject = field(shown, "login-certificate");
    ASSERT_TRUE(algorithmOf.contains(subject)) << shown;
    EXPECT_EQ(field(shown, "login-algorithm"), algorithmOf.at(subject)) << shown;
    EXPECT_EQ(field(shown, "login-result"),
              "logged in as " + subject.substr(3, subject.find(',') - 3))
        << shown;
    EXPECT_EQ(tokens.dialogCount(), 4u) << "each page: the consent question and the PIN";
    EXPECT_NE(readAll(tokens.dialogs()).find(browser_->origin() + " wants to log in"),
              std::string::npos)
        << "the PIN dialog says who wants to log in";
    // What the server handed out and checked never reached the service's log.
    const std::string record = readAll(browser_->loginRecord());
    for (const std::string kind : {"nonce", "signature"}) {
        const std::string value = field("\n" + record, kind);
        ASSERT_GE(value.size(), 44u) << kind << " in the server's record:\n" << record;
        EXPECT_EQ(harness_.log().find(value), std::string::npos)
            << "the " << kind << " stays out of the log";
    }
    EXPECT_NE(harness_.log().find("Authenticate"), std::string::npos) << "the log lists the call\n"
                                                                      << harness_.log();

    const std::string refused = pressOnDemo("login-other-origin", "#run-login", true);
    EXPECT_NE(refused.find("status: failed\n"), std::string::npos) << refused;
    EXPECT_EQ(field(refused, "login-result"),
              "refused: the signature does not verify for this site (" + browser_->origin() +
                  ") and the challenge it gave")
        << refused;
    EXPECT_NE(refused.find("error: LoginRefusedError: "), std::string::npos) << refused;
}

// Where no dialog can be shown (here: no pinentry program at all), the page says so in words and
// what to do about it, beside the code's name.
TEST_P(Pages, DemoPageSaysWhatToDoWhenNoDialogCanBeShown) {
    if (!fs::exists("/usr/bin/softhsm2-util") || !fs::exists("/usr/bin/pkcs11-tool"))
        GTEST_SKIP() << "softhsm2 or opensc is missing";
    TestTokens tokens(harness_.folder());
    ASSERT_TRUE(tokens.made()) << tokens.madeOutput();
    setenv("QUILLAR_PINENTRY", (harness_.folder() / "no-pinentry").c_str(), 1);
    startService();
    const std::string shown = pressOnDemo("no-dialog", "#run-login");
    EXPECT_NE(shown.find("status: failed\n"), std::string::npos) << shown;
    const std::string error = field(shown, "error");
    EXPECT_TRUE(error.starts_with("QuillarError (61313) dialogFailed: no PIN or consent dialog "
                                  "could be shown on this desktop"))
        << shown;
    EXPECT_NE(error.find("pinentry-gtk2"), std::string::npos) << shown;
    EXPECT_NE(error.find("QUILLAR_PINENTRY"), std::string::npos) << shown;
}

// A page waits while its user takes their time over the consent question; meanwhile a page of
// another origin, in a second tab, finds the service, runs the demo and ends, and only then does
// the first page get its certificates, sign and end.
TEST_P(Pages, ASecondTabIsAnsweredWhileTheFirstWaitsInADialog) {
    if (!fs::exists("/usr/bin/softhsm2-util") || !fs::exists("/usr/bin/pkcs11-tool"))
        GTEST_SKIP() << "softhsm2 or opensc is missing";
    TestTokens tokens(harness_.folder());
    ASSERT_TRUE(tokens.made()) << tokens.madeOutput();
    tokens.answers({"after 8000 once", "pin " + std::string(TestTokens::pin),
                    "pin " + std::string(TestTokens::pin)});
    startService();
    PageLoad load;
    load.browser = GetParam();
    load.name = GetParam() + "-two-tabs";
    load.page = "demo/index.html";
    load.click = "#run-signing";
    // The second tab opens once the consent question is on the screen.
    load.tabs = {{.page = "demo/index.html",
                  .click = "#run-all",
                  .otherOrigin = true,
                  .after = tokens.dialogs()}};
    if (GetParam() == "firefox")
        load.profile = firefoxProfile();
    const std::string shown = browser_->load(load);

    expectRoundTrip(tabLines(shown, 2), browser_->otherOrigin());
    EXPECT_NE(shown.find("\nended: 2\nended: 1\n"), std::string::npos)
        << "the second tab ended while the first still waited\n"
        << shown;
    const std::string first = tabLines(shown, 1);
    EXPECT_NE(first.find("status: done\n"), std::string::npos) << shown;
    EXPECT_NE(first.find("certificates: 6 found\n"), std::string::npos) << shown;
    EXPECT_EQ(first.find("signature: -\n"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Browsers, Pages, ::testing::Values("chromium", "firefox"),
                         [](const ::testing::TestParamInfo<std::string>& browser) {
                             return browser.param;
                         });

} // namespace
} // namespace quillar::testing
