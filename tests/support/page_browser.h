// Headless Chromium loading the test pages from a loopback web server, as a user's browser loads
// a page that calls the service. Chromium reads the certificate database of $HOME.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process.h"

namespace quillar::testing {

class PageBrowser {
  public:
    static constexpr const char* chromium = "/usr/bin/chromium";

    // Whether Chromium, node (which drives it) and certutil are installed.
    static bool available() {
        return std::filesystem::exists(chromium) &&
               platform::runShell("command -v node >/dev/null && command -v certutil "
                                  ">/dev/null") == 0;
    }

    // Serves the pages from a web server on 127.0.0.1; its output and the browser's files go to
    // the folder.
    explicit PageBrowser(std::filesystem::path folder) : folder_(std::move(folder)) {
        const std::filesystem::path serverOut = folder_ / "pages.out";
        server_ = platform::spawnHidden({"/bin/sh", "-c",
                                         "exec /usr/bin/python3 -u -m http.server 0 --bind "
                                         "127.0.0.1 --directory \"$0\" > \"$1\" 2>/dev/null",
                                         QUILLAR_PAGES, serverOut.string()});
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

    // Loads the page (a path with its query, below the pages folder) in a new profile, optionally
    // after granting the local-network permission, and gives the page's answer lines as the
    // browser showed them; the screenshot lands in /tmp.
    std::string load(const std::string& name, const std::string& page, bool grant,
                     const std::string& flags = "") const {
        const std::filesystem::path profile = folder_ / ("profile-" + name);
        const std::filesystem::path out = folder_ / ("browser-" + name + ".out");
        const std::string shot = "/tmp/quillar-browser-" + name + ".png";
        platform::runShell("node '" + std::string(QUILLAR_PAGES) + "/drive_chromium.js' " +
                           chromium + " '" + profile.string() + "' 'http://127.0.0.1:" + port_ +
                           "/" + page + "' '" + shot + "' " + (grant ? "1" : "0") + " " + flags +
                           " > '" + out.string() + "' 2>&1");
        return readAll(out);
    }

  private:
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
