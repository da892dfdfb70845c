// Files, folders and secret memory on Windows: what the platform layer creates lets the user
// alone in, what it reads privately must be the user's alone, and reparse points are never
// followed.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/crypto/secure_memory.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace quillar::platform;
using quillar::testing::fromUtf8;
using quillar::testing::ourSid;
using quillar::testing::securityOf;
using quillar::testing::setAccessList;
using quillar::testing::TemporaryFolder;
using quillar::testing::utf8;

namespace {

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets an environment variable for one test, and puts the old value back.
class ScopedVariable {
  public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t old[32768];
        const DWORD length = ::GetEnvironmentVariableW(name, old, 32768);
        if (length > 0 && length < 32768)
            old_ = std::wstring(old, length);
        ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// A symbolic link to the target, when the system makes real ones (wine 8 reports success and
// makes none).
bool makeLink(const fs::path& link, const fs::path& target) {
    ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// ---- files ----

TEST(platformWindowsFiles, FilesItCreatesLetTheUserAloneIn) {
    const TemporaryFolder folder;
    ASSERT_TRUE(writePrivateFile(utf8(folder / "written"), "one"));
    ASSERT_TRUE(appendToFile(utf8(folder / "appended"), "two"));
    ASSERT_EQ(appendLocked(utf8(folder / "locked"), "three", 0), AppendResult::written);
    // A replaced file is private whatever the old one let others do.
    writeFile(folder / "replaced", "old");
    ASSERT_TRUE(setAccessList(folder / "replaced", L"D:(A;;FA;;;" + ourSid() + L")(A;;FR;;;WD)"));
    ASSERT_FALSE(securityOf(folder / "replaced").privateToUs());
    ASSERT_TRUE(replacePrivateFile(utf8(folder / "replaced"), "four"));

    for (const char* name : {"written", "appended", "locked", "replaced"}) {
        SCOPED_TRACE(name);
        const quillar::testing::Security security = securityOf(folder / name);
        EXPECT_TRUE(security.privateToUs());
        EXPECT_NE(std::find(security.granted.begin(), security.granted.end(), ourSid()),
                  security.granted.end());
    }
    EXPECT_EQ(contentOf(folder / "replaced"), "four");
    // Nothing of the replacement is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 4);

    // An existing file keeps its access list; writing it replaces the contents.
    ASSERT_TRUE(writePrivateFile(utf8(folder / "written"), "1"));
    EXPECT_EQ(contentOf(folder / "written"), "1");
    ASSERT_TRUE(appendToFile(utf8(folder / "appended"), "2"));
    EXPECT_EQ(contentOf(folder / "appended"), "two2");
}

TEST(platformWindowsFiles, AppendLockedKeepsLinesWholeAndStopsAtTheLimit) {
    const TemporaryFolder folder;
    const std::string file = utf8(folder / "log.txt");
    EXPECT_EQ(appendLocked(file, "x", 0, false), AppendResult::missing);
    EXPECT_FALSE(fs::exists(folder / "log.txt"));

    // Writers in four threads, each with its own handle, close to a limit that stops them: the
    // size test and the write are one step under the lock, so the file ends at most one line
    // past the limit, and no line is torn.
    constexpr std::int64_t limit = 20000;
    const std::string line(99, 'a');
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int writer = 0; writer < 4; ++writer)
        writers.emplace_back([&, writer] {
            const std::string text = std::string(1, static_cast<char>('0' + writer)) + line + "\n";
            for (int i = 0; i < 100; ++i)
                if (appendLocked(file, text, limit) == AppendResult::overLimit)
                    ++refused;
        });
    for (std::thread& writer : writers)
        writer.join();
    const std::string written = contentOf(folder / "log.txt");
    EXPECT_GT(static_cast<std::int64_t>(written.size()), limit);
    EXPECT_LE(static_cast<std::int64_t>(written.size()), limit + 101);
    EXPECT_EQ(written.size() % 101, 0u);
    for (std::size_t at = 0; at + 101 <= written.size(); at += 101)
        ASSERT_EQ(written.substr(at + 1, 100), line + "\n") << "torn line at " << at;
    EXPECT_EQ(refused.load(), 400 - static_cast<int>(written.size() / 101));
    EXPECT_EQ(fileSize(file), static_cast<std::int64_t>(written.size()));
    // Far below a limit (and without one) the lines go in without the lock.
    EXPECT_EQ(appendLocked(utf8(folder / "other.txt"), "x\n", 1 << 30), AppendResult::written);
}

TEST(platformWindowsFiles, ReadsRenamesRemovesAndFlushes) {
    const TemporaryFolder folder;
    writeFile(folder / "data", "0123456789");
    EXPECT_EQ(readFileStart(utf8(folder / "data"), 4), "0123");
    EXPECT_EQ(readFileStart(utf8(folder / "data"), 100), "0123456789");
    fs::create_directory(folder / "folder");
    EXPECT_EQ(readFileStart(utf8(folder / "folder"), 4), std::nullopt);
    EXPECT_EQ(readFileStart(utf8(folder / "missing"), 4), std::nullopt);
    EXPECT_FALSE(writePrivateFile(utf8(folder / "folder"), "x"));
    EXPECT_EQ(fileSize(utf8(folder / "data")), 10);
    EXPECT_EQ(fileSize(utf8(folder / "missing")), std::nullopt);

    writeFile(folder / "new", "new");
    EXPECT_TRUE(renameFile(utf8(folder / "new"), utf8(folder / "data")));
    EXPECT_EQ(contentOf(folder / "data"), "new");
    EXPECT_FALSE(renameFile(utf8(folder / "new"), utf8(folder / "data")));
    EXPECT_TRUE(flushToDisk(utf8(folder / "data")));
    EXPECT_TRUE(flushToDisk(utf8(folder.path())));
    EXPECT_TRUE(removeFile(utf8(folder / "data")));
    EXPECT_FALSE(removeFile(utf8(folder / "data")));

    // Names in UTF-8 reach the system as the same characters; invalid UTF-8 and a zero byte
    // name no file at all.
    const std::string unicode = utf8(folder.path()) + "\\Gr\xC3\xBC\xC3\x9F"
                                                      "e-\xE4\xB8\xAD.txt";
    ASSERT_TRUE(writePrivateFile(unicode, "u"));
    EXPECT_TRUE(fs::exists(folder.path() / L"Gr\u00FC\u00DFe-\u4E2D.txt"));
    EXPECT_FALSE(writePrivateFile(utf8(folder.path()) + "\\bad-\xFF", "x"));
    EXPECT_FALSE(writePrivateFile(utf8(folder / "cut") + std::string("\0.txt", 5), "x"));
    EXPECT_FALSE(fs::exists(folder / "cut"));
}

TEST(platformWindowsFiles, SymbolicLinksAreNeverFollowed) {
    const TemporaryFolder folder;
    writeFile(folder / "victim", "victim");
    if (!makeLink(folder / "link", folder / "victim"))
        GTEST_SKIP() << "this system makes no symbolic links (wine 8 reports success and makes "
                        "none)";
    EXPECT_FALSE(writePrivateFile(utf8(folder / "link"), "x"));
    EXPECT_FALSE(appendToFile(utf8(folder / "link"), "x"));
    EXPECT_EQ(appendLocked(utf8(folder / "link"), "x", 0), AppendResult::failed);
    EXPECT_EQ(contentOf(folder / "victim"), "victim");
    EXPECT_EQ(readFileStart(utf8(folder / "link"), 10), std::nullopt);
    EXPECT_EQ(readFileStart(utf8(folder / "link"), 10, true), "victim");
    EXPECT_EQ(readPrivateFile(utf8(folder / "link"), 100).status, PrivateReadStatus::notRegular);
    // Replacing puts a file in the link's place; removing takes the link, not its target.
    EXPECT_TRUE(replacePrivateFile(utf8(folder / "link"), "own"));
    EXPECT_EQ(contentOf(folder / "victim"), "victim");
    EXPECT_TRUE(removeFile(utf8(folder / "link")));
    EXPECT_TRUE(fs::exists(folder / "victim"));
}

// ---- folders ----

TEST(platformWindowsFolders, DataAndStateFoldersArePrivateUnderLocalAppData) {
    const ScopedVariable noOverride(L"QUILLAR_DATA_DIR", L"");
    const std::string localAppData = copyPath("");
    ASSERT_FALSE(localAppData.empty());
    const std::string data = copyPath("KORVENTAQuillar");
    EXPECT_EQ(data, localAppData + "\\KORVENTAQuillar");
    EXPECT_EQ(privateStatePath(), data + "\\State");
    for (const std::string& folder : {data, privateStatePath()}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_directory(fromUtf8(folder)));
    }

    // The override names the data folder itself, made for the user alone.
    const TemporaryFolder parent;
    const ScopedVariable moved(L"QUILLAR_DATA_DIR", (parent / "own-data").wstring());
    EXPECT_EQ(fromUtf8(copyPath("KORVENTAQuillar")), parent / "own-data");
    EXPECT_TRUE(securityOf(parent / "own-data").privateToUs());
}

TEST(platformWindowsFolders, WhatIsMadeInAPrivateFolderIsPrivateToo) {
    if (quillar::testing::underWine())
        GTEST_SKIP() << "wine gives a new file the modes of its umask, not the access list its "
                        "folder passes on";
    const TemporaryFolder parent;
    ASSERT_TRUE(makePrivateFolder(utf8(parent / "private")));
    writeFile(parent / "private" / "inside.txt", "x");
    fs::create_directory(parent / "private" / "sub");
    EXPECT_TRUE(securityOf(parent / "private" / "inside.txt").privateToUs());
    EXPECT_TRUE(securityOf(parent / "private" / "sub").privateToUs());
}

TEST(platformWindowsFolders, MakePrivateFolderMakesEveryMissingFolder) {
    const TemporaryFolder folder;
    const fs::path deep = folder / "a" / "b" / "c";
    EXPECT_TRUE(makePrivateFolder(utf8(deep)));
    for (const fs::path& made : {folder / "a", folder / "a" / "b", deep}) {
        SCOPED_TRACE(utf8(made));
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_TRUE(securityOf(made).privateToUs());
    }
    EXPECT_TRUE(makePrivateFolder(utf8(deep)));
    EXPECT_TRUE(makePrivateFolder(utf8(folder / "d/e")));
    EXPECT_TRUE(fs::is_directory(folder / "d" / "e"));
    writeFile(folder / "file", "x");
    EXPECT_FALSE(makePrivateFolder(utf8(folder / "file")));
    EXPECT_FALSE(makePrivateFolder(""));
}

TEST(platformWindowsFolders, TheOtherFoldersAreWindowsOwn) {
    const std::string temp = userTempPath();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '\\');
    EXPECT_TRUE(fs::is_directory(fromUtf8(temp)));
    EXPECT_EQ(ipcBasePath(), temp + "KORVENTAQuillar");
    EXPECT_TRUE(fs::is_directory(fromUtf8(ipcBasePath())));

    wchar_t windows[MAX_PATH];
    const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
    EXPECT_EQ(fromUtf8(systemConfigPath()), fs::path(std::wstring(windows, length)));
    {
        const ScopedVariable drive(L"HOMEDRIVE", L"D:");
        const ScopedVariable path(L"HOMEPATH", L"\\Users\\Someone\\");
        EXPECT_EQ(homePath(), "D:\\Users\\Someone");
    }
    {
        const ScopedVariable drive(L"HOMEDRIVE", L"");
        EXPECT_TRUE(fs::is_directory(fromUtf8(homePath())));
    }
    EXPECT_FALSE(desktopPath().empty());
    EXPECT_FALSE(userName().empty());
    EXPECT_EQ(pathSeparator, '\\');
}

// ---- secret memory ----

TEST(platformWindowsSecrets, SecureBlockIsZeroedLockedAndKeepsMemoryOutOfDumps) {
    EXPECT_TRUE(processDumpable());
    {
        auto block = SecureBlock::create(100);
        ASSERT_NE(block, nullptr);
        EXPECT_GE(block->size(), 100u);
        EXPECT_EQ(block->size() % 4096, 0u);
        EXPECT_TRUE(block->locked());
        EXPECT_EQ(std::count(block->data(), block->data() + block->size(), 0),
                  static_cast<std::ptrdiff_t>(block->size()));
        EXPECT_FALSE(processDumpable());
        std::memset(block->data(), 'k', block->size());
        block->wipe();
        EXPECT_LT(std::count(block->data(), block->data() + block->size(), 'k'), 64);
        auto second = SecureBlock::create(1);
        second.reset();
        EXPECT_FALSE(processDumpable()) << "the first block still lives";
    }
    EXPECT_TRUE(processDumpable());
    EXPECT_EQ(SecureBlock::create(0), nullptr);
}

TEST(platformWindowsSecrets, ReadPrivateFileTakesOnlyTheUsersOwnFiles) {
    const TemporaryFolder folder;
    const std::wstring us = ourSid();
    const std::string key = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
    ASSERT_TRUE(writePrivateFile(utf8(folder / "key"), key));
    const PrivateRead read = readPrivateFile(utf8(folder / "key"), 4096);
    ASSERT_EQ(read.status, PrivateReadStatus::ok);
    EXPECT_EQ(read.length, key.size());
    EXPECT_EQ(std::string(read.block->data()), key);

    // A file made the ordinary way is the user's alone only where its folder says so (not
    // under wine, whose files others may read).
    writeFile(folder / "plain", key);
    EXPECT_EQ(readPrivateFile(utf8(folder / "plain"), 4096).status,
              securityOf(folder / "plain").privateToUs() ? PrivateReadStatus::ok
                                                         : PrivateReadStatus::openToOthers);

    fs::create_directory(folder / "folder");
    EXPECT_EQ(readPrivateFile(utf8(folder / "folder"), 4096).status, PrivateReadStatus::notRegular);
    EXPECT_EQ(readPrivateFile(utf8(folder / "missing"), 4096).status, PrivateReadStatus::missing);
    EXPECT_EQ(readPrivateFile(utf8(folder / "key"), 10).status, PrivateReadStatus::tooLarge);
    EXPECT_EQ(readPrivateFile("NUL", 10).status, PrivateReadStatus::notRegular);
    // The whole file up to the limit: exactly maxSize bytes still fit.
    const PrivateRead exact = readPrivateFile(utf8(folder / "key"), key.size());
    EXPECT_EQ(exact.status, PrivateReadStatus::ok);
    EXPECT_EQ(exact.length, key.size());
}

TEST(platformWindowsSecrets, ReadPrivateFileJudgesEachEntryOfTheAccessList) {
    if (quillar::testing::underWine())
        GTEST_SKIP() << "wine keeps a file's access list as its Unix modes and drops what they "
                        "cannot say";
    const TemporaryFolder folder;
    const std::wstring us = ourSid();
    const struct {
        const char* what;
        std::wstring accessList;
        PrivateReadStatus expected;
    } cases[] = {
        {"the user alone", L"D:P(A;;FA;;;" + us + L")", PrivateReadStatus::ok},
        {"SYSTEM and the Administrators too", L"D:P(A;;FA;;;" + us + L")(A;;FA;;;SY)(A;;FA;;;BA)",
         PrivateReadStatus::ok},
        {"others only denied", L"D:P(D;;FA;;;WD)(A;;FA;;;" + us + L")", PrivateReadStatus::ok},
        {"for what is made inside only", L"D:P(A;;FA;;;" + us + L")(A;OIIO;FA;;;WD)",
         PrivateReadStatus::ok},
        {"everyone may read it", L"D:P(A;;FA;;;" + us + L")(A;;FR;;;WD)",
         PrivateReadStatus::openToOthers},
        {"the users may write it", L"D:P(A;;FA;;;" + us + L")(A;;FW;;;BU)",
         PrivateReadStatus::openToOthers},
        {"no access list at all", L"D:NO_ACCESS_CONTROL", PrivateReadStatus::openToOthers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writePrivateFile(utf8(folder / "key"), "secret"));
        ASSERT_TRUE(setAccessList(folder / "key", c.accessList));
        EXPECT_EQ(readPrivateFile(utf8(folder / "key"), 100).status, c.expected);
        ASSERT_TRUE(setAccessList(folder / "key", L"D:P(A;;FA;;;" + us + L")"));
        ASSERT_TRUE(removeFile(utf8(folder / "key")));
    }
}

TEST(platformWindowsSecrets, ReadPrivateFileRefusesAFileOfAnotherOwner) {
    const TemporaryFolder folder;
    ASSERT_TRUE(writePrivateFile(utf8(folder / "key"), "secret"));
    PSID administrators = nullptr;
    ASSERT_TRUE(
        ::ConvertStringSidToSidW(quillar::testing::administrators.c_str(), &administrators));
    std::wstring name = (folder / "key").wstring();
    ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, administrators,
                            nullptr, nullptr, nullptr);
    ::LocalFree(administrators);
    if (securityOf(folder / "key").owner != quillar::testing::administrators)
        GTEST_SKIP() << "the file kept its owner: giving it to the Administrators needs rights "
                        "this user lacks (and wine keeps no owners)";
    EXPECT_EQ(readPrivateFile(utf8(folder / "key"), 100).status, PrivateReadStatus::notOwner);
}

} // namespace
