// The crash handler and the dump writer in a program that crashes on purpose (crash_helper.cpp):
// the callbacks run newest first, the process ends with its exception code also when a callback
// hangs or crashes, a minidump lands in a private folder and only the newest three stay, and a
// folder others may open gets none.
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "windows_fixture.h"

namespace {

namespace fs = std::filesystem;
using quillar::platform::BoundedOutput;
using quillar::platform::executePath;
using quillar::platform::makePrivateFolder;
using quillar::platform::runBounded;
using quillar::testing::ourSid;
using quillar::testing::securityOf;
using quillar::testing::setAccessList;
using quillar::testing::TemporaryFolder;
using quillar::testing::utf8;

// Runs the crash helper on the folder; cut short after a minute (wine's dump library takes
// seconds of processor time for a dump, which a busy machine stretches).
BoundedOutput crash(const fs::path& folder, const std::string& how) {
    return runBounded({executePath() + "\\quillar_crash_helper.exe", utf8(folder), how}, 60000, {});
}

// The crash helper's dumps in the folder, by name.
std::vector<std::string> dumpsIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = utf8(entry.path().filename());
        if (name.starts_with("Crash") && name.ends_with(".dmp"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string firstBytes(const fs::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The exception code the minidump names (its exception stream); nothing when it names none.
std::optional<DWORD> exceptionCodeIn(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto read = [&](std::size_t at, auto& to) {
        if (at > dump.size() || dump.size() - at < sizeof to)
            return false;
        std::memcpy(&to, dump.data() + at, sizeof to);
        return true;
    };
    MINIDUMP_HEADER header{};
    if (!read(0, header) || dump.compare(0, 4, "MDMP") != 0)
        return std::nullopt;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry{};
        MINIDUMP_EXCEPTION_STREAM exception{};
        if (read(header.StreamDirectoryRva + i * sizeof entry, entry) &&
            entry.StreamType == ExceptionStream && read(entry.Location.Rva, exception))
            return exception.ExceptionRecord.ExceptionCode;
    }
    return std::nullopt;
}

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

TEST(platformWindowsCrash, TheProcessEndsWithItsExceptionCodeAfterTheCallbacks) {
    const struct {
        const char* how;
        DWORD code;
        const char* marks; // what the callbacks before the dump wrote
        bool dumped;
    } cases[] = {
        {"null", EXCEPTION_ACCESS_VIOLATION, "A", true},
        {"overflow", EXCEPTION_STACK_OVERFLOW, "A", true},
        {"abort", 0x40000015, "A", true}, // STATUS_FATAL_APP_EXIT
        // The newest callback never returns: the time limit ends the process, and the older
        // callbacks never run.
        {"hanging-callback", EXCEPTION_ACCESS_VIOLATION, "", false},
        // An exception inside the callbacks ends the process at once, with its own code.
        {"crashing-callback", EXCEPTION_ACCESS_VIOLATION, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const TemporaryFolder root;
        ASSERT_TRUE(makePrivateFolder(utf8(root / "dumps")));
        const BoundedOutput run = crash(root / "dumps", c.how);
        ASSERT_FALSE(run.cutShort) << "the crashed process did not end";
        EXPECT_EQ(run.run.exitCode, static_cast<int>(c.code));
        EXPECT_EQ(run.run.output, c.marks);
        const std::vector<std::string> dumps = dumpsIn(root / "dumps");
        ASSERT_EQ(dumps.size(), c.dumped ? 1u : 0u);
        if (!c.dumped)
            continue;
        EXPECT_EQ(dumps[0].size(), std::string("Crash1700000000.dmp").size()) << dumps[0];
        EXPECT_EQ(firstBytes(root / "dumps" / dumps[0], 4), "MDMP");
        EXPECT_EQ(exceptionCodeIn(root / "dumps" / dumps[0]), c.code);
        EXPECT_TRUE(securityOf(root / "dumps" / dumps[0]).privateToUs());
    }
}

TEST(platformWindowsCrash, OnlyTheNewestThreeDumpsStay) {
    const TemporaryFolder root;
    const fs::path folder = root / "dumps";
    ASSERT_TRUE(makePrivateFolder(utf8(folder)));
    // Three dumps of earlier crashes, and files that are not the helper's dumps.
    for (const char* old : {"Crash1700000001.dmp", "Crash1700000002.dmp", "Crash1700000003.dmp"})
        writeFile(folder / old, "old");
    writeFile(folder / "Other1600000000.dmp", "other");
    writeFile(folder / "notes.txt", "notes");

    const BoundedOutput run = crash(folder, "null");
    ASSERT_FALSE(run.cutShort);
    EXPECT_EQ(run.run.exitCode, static_cast<int>(EXCEPTION_ACCESS_VIOLATION));
    const std::vector<std::string> dumps = dumpsIn(folder);
    ASSERT_EQ(dumps.size(), 3u);
    EXPECT_EQ(dumps[0], "Crash1700000002.dmp");
    EXPECT_EQ(dumps[1], "Crash1700000003.dmp");
    EXPECT_EQ(firstBytes(folder / dumps[2], 4), "MDMP");
    EXPECT_TRUE(fs::exists(folder / "Other1600000000.dmp"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST(platformWindowsCrash, AFolderOthersMayOpenOrNoFolderGetsNoDump) {
    const TemporaryFolder root;
    fs::create_directory(root / "shared");
    ASSERT_TRUE(
        setAccessList(root / "shared", L"D:P(A;OICI;FA;;;" + ourSid() + L")(A;OICI;FR;;;WD)"));
    ASSERT_FALSE(securityOf(root / "shared").privateToUs());
    for (const fs::path& folder : {root / "shared", root / "missing"}) {
        SCOPED_TRACE(utf8(folder));
        const BoundedOutput run = crash(folder, "null");
        ASSERT_FALSE(run.cutShort);
        EXPECT_EQ(run.run.exitCode, static_cast<int>(EXCEPTION_ACCESS_VIOLATION));
    }
    EXPECT_TRUE(fs::is_empty(root / "shared"));
    EXPECT_FALSE(fs::exists(root / "missing"));
}

} // namespace
