// Helpers of the map tests: reading what the log library wrote, building maps.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "json/jsonmap.h"

namespace quillar::testing {

// Configures the real log library once per process through an ini file in a private folder,
// switches the log calls on and hands out what was written since the last look.
class LogCapture {
  public:
    static LogCapture& get() {
        static LogCapture capture;
        logEnabled = true;
        return capture;
    }

    // Everything written since the previous call.
    std::string take() {
        std::string all;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            if (entry.path().filename() != "log.ini")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        std::string fresh = all.size() > seen_ ? all.substr(seen_) : std::string();
        seen_ = all.size();
        return fresh;
    }

    // The lines written since the previous call, each cut after the kind tag:
    // "[Normal] title" + text.
    std::vector<std::string> takeMessages() {
        std::vector<std::string> messages;
        std::istringstream lines(take());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            for (const char* kind : {"[Normal]", "[Warning]", "[Error]"}) {
                const std::size_t at = line.find(kind);
                if (at != std::string::npos) {
                    messages.push_back(line.substr(at));
                    break;
                }
            }
        }
        return messages;
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

  private:
    LogCapture() {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  ("quillar-json-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        const std::filesystem::path ini = folder_ / "log.ini";
        std::ofstream(ini) << "[KORVENTAQuillar]\nLog File=" << (folder_ / "json.txt").string()
                           << "\nLog Level=5\n";
        const int status = initLog(ini.string().c_str());
        EXPECT_TRUE(status == 0 || status == logAlreadyConfigured) << "initLog: " << status;
    }

    std::filesystem::path folder_;
    std::size_t seen_ = 0;
};

inline bool hasMessage(const std::vector<std::string>& messages, const std::string& wanted) {
    return std::find(messages.begin(), messages.end(), wanted) != messages.end();
}

inline bool anyMessageContains(const std::vector<std::string>& messages, const std::string& part) {
    return std::any_of(
        messages.begin(), messages.end(),
        [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

// A map built entry by entry, as the service builds its answers.
inline JsonMapPtr mapOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    JsonMapPtr map(newJsonMap());
    for (const auto& [key, value] : entries)
        EXPECT_EQ(setJsonMapValue(map.get(), key.c_str(), value.c_str()), 0);
    return map;
}

template <typename Bytes> std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const auto byte : bytes) {
        hex += digits[static_cast<unsigned char>(byte) >> 4];
        hex += digits[static_cast<unsigned char>(byte) & 15];
    }
    return hex;
}

inline std::vector<std::pair<std::string, std::string>> entriesOf(const JsonMap* map) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < map->count; ++i) {
        const QuillarJsonEntry& entry = map->entries[i];
        entries.emplace_back(entry.key, entry.value != nullptr ? entry.value : "<null>");
    }
    return entries;
}

} // namespace quillar::testing
