// Folders and files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "log_capture.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "test_environment.h"
#include "toolbox/files.h"

namespace quillar {
namespace {

namespace fs = std::filesystem;

class toolboxFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ =
            fs::temp_directory_path() / ("toolbox-files-" + std::to_string(platform::processId()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(folder_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(folder_, ignored);
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
    }

    std::string read(const std::string& name) const {
        std::ifstream file(folder_ / name, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }

    fs::path folder_;
};

// Sets an environment variable for one test and restores it afterwards.
class EnvOverride {
  public:
    EnvOverride(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
#ifdef _WIN32
        ::_putenv_s(name, value.c_str());
#else
        ::setenv(name, value.c_str(), 1);
#endif
    }
    ~EnvOverride() {
#ifdef _WIN32
        ::_putenv_s(name_, old_ ? old_->c_str() : "");
#else
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
#endif
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(toolboxFiles, fileExistsIsTrueForFilesAndForPathsItMayNotLookAt) {
    write("file", "x");
    fs::create_directory(folder_ / "folder");
    const bool linked = testing::makeSymlink(folder_ / "nothing", folder_ / "dangling");
    struct Case {
        std::string path;
        bool exists;
    };
    std::vector<Case> cases = {
        {path("file"), true},
        {path("folder"), false},
        {path("missing"), false},
        {path("file/below"), false}, // a file where a folder should be
    };
    if (linked)
        cases.push_back({path("dangling"), false});
    for (const Case& c : cases)
        EXPECT_EQ(fileExists(c.path.c_str()), c.exists) << c.path;
    EXPECT_FALSE(fileExists(nullptr));
    if (!linked)
        GTEST_SKIP() << "the dangling link: " << testing::noSymlinksHere;
}

TEST_F(toolboxFiles, fileExistsIsTrueWhenTheLookIsRefused) {
    fs::create_directory(folder_ / "locked");
    write("locked/file", "x");
    fs::permissions(folder_ / "locked", fs::perms::none);
    std::error_code error;
    const fs::file_status probe = fs::status(folder_ / "locked" / "file", error);
    static_cast<void>(probe);
    if (!error)
        GTEST_SKIP() << "this user is never refused a look (running as root, or on Windows, "
                        "where the permissions set no more than the read-only mark)";
    EXPECT_TRUE(fileExists(path("locked/file").c_str()));
    EXPECT_TRUE(fileExists(path("locked/missing").c_str()));
}

TEST_F(toolboxFiles, readTextFileReadsCrLfAsLf) {
    write("crlf", "one\r\ntwo\r\nlone\rcr\r\n");
    write("empty", "");
    EXPECT_EQ(readTextFile(path("crlf").c_str()), "one\ntwo\nlone\rcr\n");
    EXPECT_EQ(readTextFile(path("empty").c_str()), std::nullopt);

    const std::string big(100000, 'z');
    write("big", big);
    EXPECT_EQ(readTextFile(path("big").c_str()), big);

    testing::LogCapture log;
    EXPECT_EQ(readTextFile(path("missing").c_str()), std::nullopt);
    EXPECT_EQ(readTextFile(folder_.string().c_str()), std::nullopt);
    EXPECT_EQ(readTextFile(nullptr), std::nullopt);
    const std::string text = log.text();
    EXPECT_NE(text.find("[Warning] Read file pointer is null\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Warning] inputPath is null\n"), std::string::npos) << text;
}

TEST_F(toolboxFiles, copyFileRefusesAnExistingTargetAndKeepsTheMode) {
    write("source", "certificate bytes");
    fs::permissions(folder_ / "source",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    write("target", "keep me");

    testing::LogCapture log;
    EXPECT_TRUE(copyFile(path("source").c_str(), path("copy").c_str()));
    EXPECT_EQ(read("copy"), "certificate bytes");
    EXPECT_EQ(fs::status(folder_ / "copy").permissions(),
              fs::status(folder_ / "source").permissions());

    EXPECT_FALSE(copyFile(path("source").c_str(), path("target").c_str()));
    EXPECT_EQ(read("target"), "keep me");
    EXPECT_FALSE(copyFile(path("missing").c_str(), path("other").c_str()));
    EXPECT_FALSE(fs::exists(folder_ / "other"));
    EXPECT_FALSE(copyFile(nullptr, path("other").c_str()));

    const std::string text = log.text();
    EXPECT_NE(text.find("[Error] Copyfile failed: File exists\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Error] Copyfile failed: No such file or directory\n"), std::string::npos)
        << text;
}

TEST_F(toolboxFiles, writeTextFileCreatesPrivateFilesTruncatesAndRefusesLinks) {
    ASSERT_TRUE(writeTextFile(path("settings").c_str(), "first, longer text\n"));
    EXPECT_EQ(read("settings"), "first, longer text\n");
#ifndef _WIN32
    // Windows keeps no mode bits; the file's access list for the user alone is checked from
    // Windows' side in tests/windows/platform.
    EXPECT_EQ(fs::status(folder_ / "settings").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    ASSERT_TRUE(writeTextFile(path("settings").c_str(), "short"));
    EXPECT_EQ(read("settings"), "short");

    EXPECT_FALSE(writeTextFile("", "x"));
    EXPECT_FALSE(writeTextFile(nullptr, "x"));
    EXPECT_FALSE(writeTextFile(path("never").c_str(), nullptr));
    EXPECT_FALSE(writeTextFile(path("no/such/folder").c_str(), "x"));
    EXPECT_FALSE(fs::exists(folder_ / "never"));

    write("victim", "untouched");
    if (!testing::makeSymlink(folder_ / "victim", folder_ / "link"))
        GTEST_SKIP() << "the links: " << testing::noSymlinksHere;
    testing::makeSymlink(folder_ / "nowhere", folder_ / "dangling");
    EXPECT_FALSE(writeTextFile(path("link").c_str(), "evil"));
    EXPECT_FALSE(writeTextFile(path("dangling").c_str(), "evil"));
    EXPECT_EQ(read("victim"), "untouched");
    EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

TEST_F(toolboxFiles, readCertTextJoinsLinesAndNeverLogsAKey) {
    write("cert.pem", "-----BEGIN CERTIFICATE-----\r\nMIIB\nAQAB\n-----END CERTIFICATE-----\n");
    write("data.dat", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
                      "-----BEGIN PRIVATE KEY-----\nSECRETKEYBYTES\n-----END PRIVATE KEY-----\n");
    testing::LogCapture log;
    bool ok = false;
    EXPECT_EQ(readCertText(path("cert.pem").c_str(), ok),
              "-----BEGIN CERTIFICATE-----MIIBAQAB-----END CERTIFICATE-----");
    EXPECT_TRUE(ok);
    const std::string withKey = readCertText(path("data.dat").c_str(), ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(withKey.find("SECRETKEYBYTES"), std::string::npos);
    EXPECT_EQ(readCertText(path("missing").c_str(), ok), "");
    EXPECT_FALSE(ok);

    const std::string text = log.text();
    EXPECT_NE(
        text.find("[Normal] QuillarParseCert cert: -----BEGIN CERTIFICATE-----MIIBAQAB-----END "
                  "CERTIFICATE-----\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("SECRETKEYBYTES"), std::string::npos) << text;
}

TEST_F(toolboxFiles, appendCertHeaderAppendsInTheCurrentFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(folder_);
    const bool first = appendCertHeader("const char* a;\n");
    const bool second = appendCertHeader("const char* b;\n");
    const bool missing = appendCertHeader(nullptr);
    fs::current_path(before);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(missing);
    EXPECT_EQ(read("Cert.h"), "const char* a;\nconst char* b;\n");
}

// A user's folders carry the user's name, in any script ("Zoë" puts one in every path below the
// profile): each file call takes the UTF-8 name and finds the file that name means.
TEST_F(toolboxFiles, namesBeyondAsciiNameTheirFiles) {
    const fs::path folder = folder_ / fs::path(u8"Zoë-日本");
    fs::create_directory(folder);
    const std::string source = testing::utf8Path(folder / u8"zertifikat-ä.pem");
    const std::string copy = testing::utf8Path(folder / u8"コピー.pem");
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

    testing::LogCapture log;
    ASSERT_TRUE(writeTextFile(source.c_str(), pem.c_str()));
    EXPECT_TRUE(fileExists(source.c_str()));
    EXPECT_FALSE(fileExists(testing::utf8Path(folder / u8"ß-missing").c_str()));
    EXPECT_EQ(readTextFile(source.c_str()), pem);
    ASSERT_TRUE(copyFile(source.c_str(), copy.c_str())) << log.text();
    EXPECT_EQ(testing::readAll(folder / u8"コピー.pem"), pem);
    bool ok = false;
    EXPECT_EQ(readCertText(copy.c_str(), ok),
              "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----");
    EXPECT_TRUE(ok);
}

TEST_F(toolboxFiles, foldersComeFromThePlatformAndAFailureIsReported) {
#ifdef _WIN32
    // The C runtime's own record of the program's file; the temporary folder is GetTempPathW's,
    // which TMP names first.
    ASSERT_NE(_pgmptr, nullptr);
    const fs::path program = fs::canonical(_pgmptr);
    const char* temporaryFolder = "TMP";
#else
    const fs::path program = fs::canonical("/proc/self/exe");
    const char* temporaryFolder = "XDG_RUNTIME_DIR";
#endif
    EXPECT_EQ(getProgramFolder(), program.parent_path().string());

    {
        const EnvOverride runtime(temporaryFolder, path("runtime"));
        EXPECT_EQ(getUserTempPath(), path("runtime") + platform::pathSeparator);
    }
    {
        const EnvOverride data("QUILLAR_DATA_DIR", path("data"));
        EXPECT_EQ(getCopyPath("KORVENTAQuillar"), path("data"));
        EXPECT_TRUE(fs::is_directory(folder_ / "data"));
    }
    write("plain", "a file, not a folder");
    const EnvOverride data("QUILLAR_DATA_DIR", path("plain/data"));
    testing::LogCapture log;
    EXPECT_EQ(getCopyPath("KORVENTAQuillar"), "");
    EXPECT_NE(log.text().find("[Error] Get copy path: Fail\n"), std::string::npos) << log.text();
}

} // namespace
} // namespace quillar
