// The session layer's test fixture: a private copy path, the adapters of the build, requests
// sent through the real dispatcher.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch.h"
#include "platform/process/process.h"
#include "session_work.h"
#include "sessions.h"
#include "version.h"
#include "json/jsonmap.h"

namespace quillar::testing {

using Answer = std::map<std::string, std::string>;
using Request = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* pageOrigin = "https://localhost:3000";

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        copyPath_ = std::filesystem::temp_directory_path() /
                    ("sessions-" + std::to_string(platform::processId()));
        std::filesystem::remove_all(copyPath_);
        ASSERT_TRUE(service::initSessionArea(QUILLAR_PROGRAM_DIR, copyPath_.string()));
    }
    void TearDown() override {
        service::releaseAllSessions();
        std::filesystem::remove_all(copyPath_);
    }

    // Sends the request, as the gate would after decoding it, and returns the answer's entries.
    static Answer send(const Request& keys, const char* origin = pageOrigin) {
        std::string text = "{";
        for (const auto& [key, value] : keys)
            text += (text.size() > 1 ? ",\"" : "\"") + key + "\":\"" + escaped(value) + "\"";
        text += "}";
        JsonMapPtr request(parseJsonMap(text.c_str()));
        EXPECT_TRUE(request) << text;
        JsonMapPtr answer(service::dispatchRequest(1, request.get(), origin));
        EXPECT_TRUE(answer);
        Answer entries;
        for (int i = 0; answer && i < answer->count; ++i) {
            const QuillarJsonEntry& entry = answer->entries[i];
            entries[entry.key] = entry.value != nullptr ? entry.value : "<null>";
        }
        return entries;
    }

    static std::string escaped(const std::string& value) {
        std::string text;
        for (const char c : value) {
            if (c == '\n') {
                text += "\\n";
                continue;
            }
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        return text;
    }

    // A request to the demonstration adapter for the session id.
    static Request demo(const std::string& id, const std::string& function) {
        return {{"SessionId", id},
                {"FunctionName", function},
                {"LibDir", "QuillarDemo"},
                {"ComName", "QuillarDemo"},
                {"minServerVersion", service::serviceVersion}};
    }

    std::filesystem::path slotFolder(int index) const {
        return copyPath_ / "Tempfile" / ("Session_" + std::to_string(index));
    }

    // Library copies lying in the slot folders, once the adapters' ends that closes queued are
    // done.
    std::vector<std::filesystem::path> copies() const {
        EXPECT_TRUE(service::waitForIdleSessions(std::chrono::seconds(10)));
        std::vector<std::filesystem::path> found;
        for (int index = 0; index < service::sessionSlots; ++index)
            for (const auto& entry : std::filesystem::directory_iterator(slotFolder(index)))
                found.push_back(entry.path());
        return found;
    }

    std::filesystem::path copyPath_;
};

} // namespace quillar::testing
