// Components a page may not have, adapters that fail, the version checks and the folders the
// adapters are loaded from.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_endings.h"
#include "path_table.h"
#include "platform/files/folders.h"
#include "session_fixture.h"
#include "version.h"

namespace quillar::testing {
namespace {

// Drives the session service with adapters that are missing, broken or too old, and checks the
// answer together with what stays behind: table entries and copied libraries. A request starts
// from the fixture's demo request in most tests, withKeys swaps in the keys under test, and send
// returns the answer as a map that can be compared whole. Further tests cover how a component is
// found, the text-only entry point, a copy that cannot be replaced, folders beyond ASCII and the
// cleaning of names.
struct Refusal {
    const char* name;
    Request extra; // replaces the demo request's keys of the same name
    Answer expected;
};

// Takes the base by value, so the caller's request stays unchanged. A matching key is overwritten
// where it stands and a new one goes to the end, which keeps the order of the keys. Keys match
// exactly, letter case included.
Request withKeys(Request base, const Request& extra) {
    for (const auto& [key, value] : extra) {
        bool replaced = false;
        for (auto& entry : base) {
            if (entry.first == key) {
                entry.second = value;
                replaced = true;
            }
        }
        // Without the flag a replaced key would be in the request twice, once in its old place and
        // once at the end.
        if (!replaced)
            base.emplace_back(key, value);
    }
    return base;
}

TEST_F(SessionTest, RefusedComponentsAndFailingAdaptersLeaveNoSession) {
    const std::string longId(10 * 1024, 'A');
    const Refusal cases[] = {
        {"parent steps in ComName", {{"ComName", "../QuillarDemo"}}, {{"result", "61009"}}},
        {"backslash steps", {{"ComName", "..\\..\\evil"}}, {{"result", "61009"}}},
        {"LibDir ..", {{"LibDir", ".."}}, {{"result", "61009"}}},
        {"empty LibDir", {{"LibDir", ""}}, {{"result", "61009"}}},
        {"absolute LibDir", {{"LibDir", "/usr/lib"}}, {{"result", "61009"}}},
        {"unknown path id",
         {{"PathID", "00000000000000000000000000000000"}},
         {{"result", "61009"}}},
        {"10 KiB path id", {{"PathID", longId}}, {{"result", "61009"}}},
        {"no entry point",
         {{"LibDir", "QuillarTest"}, {"ComName", "NoEntry"}},
         {{"result", "61906"}}},
        {"unlock refused",
         {{"LibDir", "QuillarTest"}, {"ComName", "UnlockRefused"}},
         {{"result", "Unlock refused"}}},
        {"empty version", {{"LibDir", "QuillarTest"}, {"ComName", "EmptyVersion"}}, {}},
        {"version 61234",
         {{"LibDir", "QuillarTest"}, {"ComName", "VersionError"}},
         {{"result", "61234"}}},
        {"service too old", {{"minServerVersion", "3.0.23.0722"}}, {{"result", "61203"}}},
        {"short server version", {{"minServerVersion", "3.0.23"}}, {{"result", "61203"}}},
        {"no server version", {{"minServerVersion", ""}}, {{"result", "61203"}}},
        {"adapter too old", {{"minLibVersion", "1,0,0,2"}}, {{"result", "61204"}}},
    };
    // The cases share one session id, so a session left by one case would still be there for the
    // next.
    for (const Refusal& refusal : cases) {
        const Request request = withKeys(demo("Refused", "Echo"), refusal.extra);
        EXPECT_EQ(send(request), refusal.expected) << refusal.name;
        EXPECT_EQ(service::findSession(pageOrigin, "Refused"), -1) << refusal.name;
        // Some cases fail only after the adapter has been asked something, such as its version, so
        // a copy made for loading has to be gone again too.
        EXPECT_TRUE(copies().empty()) << refusal.name;
    }
    // A refusal after a generated id still answers only the result.
    EXPECT_EQ(send(withKeys(demo("", "Echo"), {{"LibDir", ".."}})), (Answer{{"result", "61009"}}));
}

TEST_F(SessionTest, ComponentFoundByPathIdInAnyCaseOrByNamesInAnyCase) {
    // Names neither LibDir nor ComName, so the path id alone has to lead to the component.
    Request byId = {{"SessionId", "ById"},
                    {"FunctionName", "DemoCount"},
                    {"PathID", "7e3a1c5b9d2f4e60a8b1c3d5e7f90214"},
                    {"minServerVersion", service::serviceVersion},
                    {"minLibVersion", "1.0.0.1"}};
    EXPECT_EQ(send(byId).at("result"), "1");
    EXPECT_EQ(send(withKeys(demo("ByName", "DemoCount"),
                            {{"LibDir", "quillardemo"}, {"ComName", "QUILLARDEMO"}}))
                  .at("result"),
              "1");
}

TEST_F(SessionTest, AdapterWithOnlyTheTextEntryPointGetsRequestsAsText) {
    const Request request =
        withKeys(demo("Text", "Echo"), {{"LibDir", "QuillarTest"}, {"ComName", "OnlyCallMethod"}});
    EXPECT_EQ(send(request).at("LibVersion"), "2.0.0.0");
    // Leaves out the component keys because the session already has its adapter. The adapter
    // returns the text it was given, which shows compact JSON with the keys in the order sent.
    const Answer answer = send({{"SessionId", "Text"}, {"FunctionName", "Sign"}});
    EXPECT_EQ(answer.at("result"), R"(text:{"SessionId":"Text","FunctionName":"Sign"})");
}

TEST_F(SessionTest, LeftoverCopyMakesTheSessionUseTheInstalledLibrary) {
    const std::string library = std::string("QuillarDemo") + librarySuffix;
    const std::string installed = std::string(QUILLAR_PROGRAM_DIR) + platform::pathSeparator +
                                  "QuillarDemo" + platform::pathSeparator + library;
    // Occupies the name that the first session's copy would take in slot 0. The temporary stream
    // closes at the end of the statement, so the file is complete before the request is sent.
    std::ofstream(slotFolder(0) / library) << "not a library";
    EXPECT_EQ(send(demo("Leftover", "DemoCount")).at("result"), "1");
    EXPECT_EQ(
        service::sessionSlot(service::findSession(pageOrigin, "Leftover")).adapter->libraryPath(),
        installed);
    send(demo("Leftover", "QuillarClose"));
    // Closing deletes a session's copy, but here the adapter's path is the installed file itself,
    // which must survive.
    EXPECT_TRUE(std::filesystem::exists(installed));
}

// The service's paths are UTF-8 text: a program folder and a data folder with letters beyond
// ASCII (a user "Zoë" has them in every folder below the profile) load, delete and clean up
// the copies like any other.
TEST_F(SessionTest, FoldersBeyondAsciiWorkLikeAnyOther) {
    namespace fs = std::filesystem;
    // In C++20 u8string yields char8_t, so the bytes are copied one by one into the std::string
    // the service takes. path::string() would use the platform's narrow encoding, which need not
    // be UTF-8.
    const auto utf8 = [](const fs::path& path) {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    };
    const auto libraries = [&](const fs::path& folder) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().extension() == librarySuffix)
                found.push_back(entry.path());
        return found;
    };
    const fs::path programs = copyPath_ / fs::path(u8"Programme Zo\u00eb");
    const fs::path data = copyPath_ / fs::path(u8"Daten Zo\u00eb");
    fs::create_directories(programs);
    fs::copy(fs::path(QUILLAR_PROGRAM_DIR) / "QuillarDemo", programs / "QuillarDemo",
             fs::copy_options::recursive);
    const std::string loose = std::string("Loose") + librarySuffix;
    // Has to exist before initSessionArea runs, since that call is what clears it.
    fs::create_directories(data / "Tempfile" / "Session_3");
    std::ofstream(data / "Tempfile" / "Session_3" / loose) << "left over";

    ASSERT_TRUE(service::initSessionArea(utf8(programs), utf8(data)));
    EXPECT_TRUE(libraries(data).empty()) << "the copies of an earlier run are gone";
    EXPECT_EQ(send(demo("Zoe", "DemoCount")).at("result"), "1");
    EXPECT_EQ(libraries(data).size(), 1u);
    EXPECT_EQ(send(demo("Zoe", "QuillarClose")), Answer{});
    ASSERT_TRUE(service::waitForIdleSessions(std::chrono::seconds(10)));
    EXPECT_TRUE(libraries(data).empty()) << "the session's copy is deleted with it";

    // Lies directly in the data folder, outside the session folders, and is removed by
    // releaseAllSessions.
    std::ofstream(data / loose) << "left by an older version";
    service::releaseAllSessions();
    EXPECT_FALSE(fs::exists(data / loose));
}

// Separators and shell characters are dropped while dots and spaces stay. Only a name that is
// exactly two dots becomes empty: "../.." loses its slash and remains as four dots, which no
// longer step up a folder.
TEST(PathTable, NameCleanUp) {
    const std::pair<const char*, const char*> cases[] = {
        {"..\\..\\evil", "....evil"},
        {"..", ""},
        {"../..", "...."},
        {"a<>:\"/\\|?*;&$`'b", "ab"},
        {"Quillar Demo", "Quillar Demo"},
    };
    for (const auto& [input, cleaned] : cases)
        EXPECT_EQ(service::cleanName(input), cleaned) << input;
}

} // namespace
} // namespace quillar::testing
