// Real browsers loading pages from a loopback web server, as a user's browser loads a page that
// calls the service: Debian's Chromium and Firefox ESR, driven by tests/browser/drive.mjs
// (puppeteer-core). Chromium reads the certificate database of $HOME, Firefox the profile it is
// given.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace quillar::testing {

// A page loaded in a tab of its own beside the first while that one still runs, once the file
// `after` exists (e.g. the transcript of a dialog the first page brought up).
struct PageTab {
    std::string page;            // path and query below the served folder
    std::string click;           // a selector clicked once the page has loaded
    bool otherOrigin = false;    // from PageBrowser::otherOrigin() in place of origin()
    std::filesystem::path after; // empty: at once
};

// One page load: which browser, which page, what the user allowed, what to press, what to read.
struct PageLoad {
    std::string browser = "chromium"; // or "firefox"
    std::string name;                 // names the profile, the output and the screenshot
    std::string page;                 // path and query below the served folder
    std::string permission;           // the local-network permission: "", "granted", "denied"
    bool publicPage = false;          // the browser counts the page's server as a public address
    bool otherOrigin = false;         // from PageBrowser::otherOrigin() in place of origin()
    std::string click;                // a selector clicked once the page has loaded
    std::string until = "fields";     // "fields": the demo page's fields; "answers": #answers
    std::filesystem::path profile;    // empty: a new profile in the test's folder
    std::vector<PageTab> tabs;        // more tabs, opened in turn
};

// What serves the pages: a static server (python3 -m http.server), or the same with a site's login
// that checks the login tokens of the pages it serves (tests/browser/login_server.py).
enum class PageServer { plain, login };

class PageBrowser {
  public:
    static constexpr const char* chromium = "/usr/bin/chromium";
    static constexpr const char* firefox = "/usr/bin/firefox-esr";

    // Whether the browser, node with the driver's packages, and certutil are installed.
    static bool available(const std::string& browser = "chromium") {
        const std::filesystem::path driver(QUILLAR_BROWSER_DRIVER);
        return std::filesystem::exists(browser == "firefox" ? firefox : chromium) &&
               std::filesystem::exists(driver.parent_path() / "node_modules/puppeteer-core") &&
               platform::runShell("command -v node >/dev/null && command -v certutil "
                                  ">/dev/null") == 0;
    }

    // Serves the folder from a web server on 127.0.0.1; its output and the browsers' files go to
    // the test's folder. Both servers print http.server's first line, which names the port.
    PageBrowser(std::filesystem::path folder, std::filesystem::path served,
                PageServer kind = PageServer::plain)
        : folder_(std::move(folder)) {
        const std::filesystem::path serverOut =
            folder_ / (kind == PageServer::login ? "login-pages.out" : "pages.out");
        if (kind == PageServer::login)
            server_ = platform::spawnHidden(
                {"/bin/sh", "-c",
                 "exec /usr/bin/python3 -u \"$0\" --bind 127.0.0.1 --directory \"$1\" --record "
                 "\"$2\" 0 > \"$3\" 2>/dev/null",
                 (std::filesystem::path(QUILLAR_BROWSER_DRIVER).parent_path() / "login_server.py")
                     .string(),
                 served.string(), loginRecord().string(), serverOut.string()});
        else
            server_ = platform::spawnHidden({"/bin/sh", "-c",
                                             "exec /usr/bin/python3 -u -m http.server 0 --bind "
                                             "127.0.0.1 --directory \"$0\" > \"$1\" 2>/dev/null",
                                             served.string(), serverOut.string()});
        if (!server_)
            throw std::runtime_error("the page server did not start");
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
    }
    ~PageBrowser() {
        if (server_) {
            server_->kill();
            server_->wait();
        }
    }
    PageBrowser(const PageBrowser&) = delete;
    PageBrowser& operator=(const PageBrowser&) = delete;

    // The page server's port; empty when it did not start.
    const std::string& port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + port_; }
    // The same server under the name localhost: a page of another origin.
    std::string otherOrigin() const { return "http://localhost:" + port_; }
    // The login server's record: a line "nonce: <nonce>" for each nonce it handed out and
    // "signature: <Base64>" for each token signature it checked.
    std::filesystem::path loginRecord() const { return folder_ / "login-record.txt"; }

    // Loads the page and gives what it showed as "name: text" lines (or the #answers text), and
    // "elapsedMs: <n>" from the click to the end; the screenshot lands in /tmp. With tabs, each
    // tab's lines start with "tab <n> " (the first page is tab 1), and "ended: <n>" lines follow
    // in the order the tabs' pages ended.
    std::string load(const PageLoad& load) const {
        const std::filesystem::path profile =
            load.profile.empty() ? folder_ / ("profile-" + load.name) : load.profile;
        const std::filesystem::path out = folder_ / ("browser-" + load.name + ".out");
        std::string options =
            "{\"browser\":" + quoted(load.browser) + ",\"profile\":" + quoted(profile.string()) +
            ",\"url\":" + quoted((load.otherOrigin ? otherOrigin() : origin()) + "/" + load.page) +
            ",\"until\":" + quoted(load.until) +
            ",\"screenshot\":" + quoted("/tmp/quillar-browser-" + load.name + ".png");
        if (!load.permission.empty())
            options += ",\"permission\":" + quoted(load.permission);
        if (load.publicPage)
            options += ",\"publicPage\":" + quoted("127.0.0.1:" + port_);
        if (!load.click.empty())
            options += ",\"click\":" + quoted(load.click);
        if (!load.tabs.empty()) {
            options += ",\"tabs\":[";
            for (const PageTab& tab : load.tabs) {
                options += std::string(&tab == &load.tabs.front() ? "" : ",") + "{\"url\":" +
                           quoted((tab.otherOrigin ? otherOrigin() : origin()) + "/" + tab.page);
                if (!tab.click.empty())
                    options += ",\"click\":" + quoted(tab.click);
                if (!tab.after.empty())
                    options += ",\"after\":" + quoted(tab.after.string());
                options += "}";
            }
            options += "]";
        }
        options += "}";
        platform::runShell("node '" + std::string(QUILLAR_BROWSER_DRIVER) + "' '" + options +
                           "' > '" + out.string() + "' 2>&1");
        return readAll(out);
    }

    // The milliseconds the page's "elapsedMs" line gives; -1 without one.
    static long elapsedMs(const std::string& shown) {
        const std::size_t at = shown.find("elapsedMs: ");
        return at == std::string::npos ? -1 : std::stol(shown.substr(at + 11));
    }

  private:
    // A JSON string of a text without quotes or backslashes (names, paths, selectors).
    static std::string quoted(const std::string& text) {
        if (text.find_first_of("\"\\'") != std::string::npos)
            throw std::invalid_argument("a driver option holds a quote: " + text);
        return "\"" + text + "\"";
    }
    static std::string readAll(const std::filesystem::path& path) {
        std::ifstream stream(path);
        std::stringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    std::filesystem::path folder_;
    std::unique_ptr<platform::ChildProcess> server_;
    std::string port_;
};

} // namespace quillar::testing
