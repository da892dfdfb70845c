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

#include "platform/process.h"
#include "service_harness.h"
#include "version.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

const char* const chromium = "/usr/bin/chromium";

std::string readAll(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

class BrowserRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(chromium) ||
            platform::runShell("command -v node >/dev/null && command -v certutil "
                               ">/dev/null") != 0)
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

        const fs::path serverOut = harness_.folder() / "pages.out";
        server_ =
            platform::spawnHidden({"/bin/sh", "-c",
                                   "exec /usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 "
                                   "--directory \"$0\" > \"$1\" 2>/dev/null",
                                   QUILLAR_PAGES, serverOut.string()});
        ASSERT_TRUE(server_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (port_.empty() && std::chrono::steady_clock::now() < deadline) {
            const std::string text = readAll(serverOut);
            if (const std::size_t at = text.find(" port "); at != std::string::npos) {
                const std::size_t end = text.find(' ', at + 6);
                if (end != std::string::npos)
                    port_ = text.substr(at + 6, end - at - 6);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(port_.empty()) << "the page server did not start";
    }
    void TearDown() override {
        if (server_) {
            server_->kill();
            server_->wait();
        }
    }

    // The page's answer lines as the browser showed them; the screenshot lands in /tmp.
    std::string load(const std::string& name, bool grant, const std::string& flags = "") {
        const fs::path profile = harness_.folder() / ("profile-" + name);
        const fs::path out = harness_.folder() / ("browser-" + name + ".out");
        const std::string shot = "/tmp/quillar-browser-" + name + ".png";
        platform::runShell("node '" + std::string(QUILLAR_PAGES) + "/drive_chromium.js' " +
                           chromium + " '" + profile.string() + "' 'http://127.0.0.1:" + port_ +
                           "/echo.html' '" + shot + "' " + (grant ? "1" : "0") + " " + flags +
                           " > '" + out.string() + "' 2>&1");
        return readAll(out);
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
    std::unique_ptr<platform::ChildProcess> server_;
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
