// Sends the log calls of a test into a private folder and reads back what was written.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"
#include "log/testing.h"
#include "test_environment.h"

namespace quillar::testing {

// Points the process-wide log at a private folder while an object lives and reads back what landed
// there. The constructor writes the ini before initLog reads it, and the destructor resets the log
// before deleting the folder. As the log state is shared, lifetimes must not overlap.
class LogCapture {
  public:
    LogCapture() {
        folder_ = makeUniqueTestFolder("toolbox-log");
        const std::filesystem::path ini = folder_ / "log.ini";
        std::ofstream(ini) << "[KORVENTAQuillar]\nLog File=" << (folder_ / "capture.log").string()
                           << "\nLog Level=5\n";
        // Clears what an earlier test configured, so that initLog starts from this object's ini.
        resetLogStateForTesting();
        initLog(ini.string().c_str());
        logEnabled = true;
    }
    ~LogCapture() {
        resetLogStateForTesting();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far, in file-name order.
    std::string text() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            // The prefix keeps log.ini out of the result.
            if (entry.path().filename().string().starts_with("capture")) {
                std::ifstream file(entry.path());
                std::ostringstream content;
                content << file.rdbuf();
                all += content.str();
            }
        }
        return all;
    }

  private:
    std::filesystem::path folder_;
};

} // namespace quillar::testing
