// A real browser talks to the service: headless Chromium trusts the installation's root through
// an NSS database of its own, loads a page from a loopback web server and shows the answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "page_browser.h"
#include "platform/process.h"
#include "service_harness.h"
#include "version.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

class BrowserRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PageBrowser::available())
            GTEST_SKIP() << "chromium, node or certutil is missing";
        harness_.start();
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();

        // Chromium reads the user's NSS database; trusting the root there is all a user does.
        const fs::path nss = harness_.folder() / "home/.pki/nssdb";
        fs::create_directories(nss);
        ASSERT_EQ(platform::runShell("certutil -N -d 'sql:" + nss.string() + "' --empty-password"),
                  0);
        ASSERT_EQ(platform::runShell("certutil -A -d 'sql:" + nss.string() +
                                     "' -n quillar-root -t 'C,,' -i '" +
                                     harness_.rootCertificate().string() + "'"),
                  0);

        browser_ = std::make_unique<PageBrowser>(harness_.folder());
        port_ = browser_->port();
        ASSERT_FALSE(port_.empty()) << "the page server did not start";
    }

    // The page's answer lines as the browser showed them; the screenshot lands in /tmp.
    std::string load(const std::string& name, bool grant, const std::string& flags = "") {
        return browser_->load(name, "echo.html", grant, flags);
    }
    void expectAnswers(const std::string& shown) const {
        EXPECT_NE(shown.find("echo.result: 0\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find(std::string("echo.ServerVersion: ") + service::serviceVersion + "\n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("echo.SessionID: "), std::string::npos) << shown;
        EXPECT_NE(shown.find("demo.result: from the browser + / = ?&\n"), std::string::npos)
            << shown;
        EXPECT_NE(shown.find("origin.result: http://127.0.0.1:" + port_ + "\n"), std::string::npos)
            << shown;
        EXPECT_EQ(shown.find("error"), std::string::npos) << shown;
    }

    ServiceHarness harness_;
    std::unique_ptr<PageBrowser> browser_;
    std::string port_;
};

TEST_F(BrowserRoundTrip, LoopbackPageGetsTheAnswers) {
    expectAnswers(load("loopback", false));
}

// The page server counts as a public address; the page reaches the service only once the user
// granted the local-network permission.
TEST_F(BrowserRoundTrip, PublicPageNeedsTheLocalNetworkPermission) {
    const std::string publicServer = "--ip-address-space-overrides=127.0.0.1:" + port_ + "=public";
    const std::string refused = load("public-refused", false, publicServer);
    EXPECT_NE(refused.find("error: "), std::string::npos) << refused;
    EXPECT_EQ(refused.find("echo.result"), std::string::npos) << refused;
    expectAnswers(load("public-granted", true, publicServer));
}

} // namespace
} // namespace quillar::testing
