// The TLS credentials: priorities, the certificate file and the key in protected memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "credentials.h"
#include "log_capture.h"
#include "platform/crypto/secure_memory.h"
#include "platform/process/process.h"

namespace quillar::service {
namespace {

namespace fs = std::filesystem;

class Credentials : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = fs::temp_directory_path() /
                  ("gate-credentials-" + std::to_string(platform::processId()) + "-" + test);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    void writeKey(const std::string& text, fs::perms mode) {
        std::ofstream(folder_ / "data.key") << text;
        fs::permissions(folder_ / "data.key", mode, fs::perm_options::replace);
    }
    fs::path folder_;
};

TEST_F(Credentials, PriorityText) {
    EXPECT_EQ(buildPriorityText(), "NORMAL:!VERS-TLS-ALL:!SHA1:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:"
                                   "-SIGN-DSA-SHA1:+VERS-TLS1.2:+VERS-TLS1.3");
}

TEST_F(Credentials, CertificateLinesAreJoined) {
    testing::LogCapture capture;
    std::ofstream(folder_ / "data.dat", std::ios::binary)
        << "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n";
    EXPECT_EQ(readCertificate(folder_.string()).value_or("<none>"),
              "-----BEGIN CERTIFICATE-----AAAA-----END CERTIFICATE-----");
    EXPECT_NE(capture.text().find("Cert filepath: " + (folder_ / "data.dat").string()),
              std::string::npos);
    fs::remove(folder_ / "data.dat");
    EXPECT_FALSE(readCertificate(folder_.string()).has_value());
}

TEST_F(Credentials, KeyLivesInProtectedMemoryUntilWiped) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
    writeKey(pem, fs::perms::owner_read | fs::perms::owner_write);
    const bool before = platform::processDumpable();
    {
        KeyText key = getKey(folder_.string());
        ASSERT_TRUE(key);
        EXPECT_EQ(std::string(key.get()), pem);
        EXPECT_FALSE(platform::processDumpable());
        // One key text at a time.
        EXPECT_EQ(getTavoWhiteboxResult((folder_ / "data.key").c_str()), nullptr);
        key.wipe();
        EXPECT_FALSE(key);
        EXPECT_EQ(platform::processDumpable(), before);
    }
    char* raw = getTavoWhiteboxResult((folder_ / "data.key").c_str());
    ASSERT_NE(raw, nullptr);
    TavoWhiteBoxResultFinal(&raw);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(Credentials, KeyFileRefusedUnlessPrivateRegularFile) {
    testing::LogCapture capture;
    const struct {
        const char* name;
        void (*prepare)(const fs::path&);
        const char* reason;
    } cases[] = {
        {"group readable",
         [](const fs::path& f) {
             fs::permissions(f / "data.key", fs::perms::group_read, fs::perm_options::add);
         },
         "readable or writable by others"},
        {"others writable",
         [](const fs::path& f) {
             fs::permissions(f / "data.key", fs::perms::others_write, fs::perm_options::add);
         },
         "readable or writable by others"},
        {"symbolic link",
         [](const fs::path& f) {
             fs::rename(f / "data.key", f / "real");
             fs::create_symlink(f / "real", f / "data.key");
         },
         "not a regular file"},
        {"folder",
         [](const fs::path& f) {
             fs::remove(f / "data.key");
             fs::create_directory(f / "data.key", f);
             fs::permissions(f / "data.key", fs::perms::owner_all, fs::perm_options::replace);
         },
         "not a regular file"},
        {"missing", [](const fs::path& f) { fs::remove(f / "data.key"); }, "missing"},
        {"empty", [](const fs::path& f) { std::ofstream(f / "data.key", std::ios::trunc); },
         "empty"},
        {"too large",
         [](const fs::path& f) { std::ofstream(f / "data.key") << std::string(70000, 'k'); },
         "too large"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(folder_ / "data.key");
        fs::remove_all(folder_ / "real");
        writeKey("-----BEGIN PRIVATE KEY-----\n", fs::perms::owner_read | fs::perms::owner_write);
        item.prepare(folder_);
        EXPECT_FALSE(getKey(folder_.string()));
        EXPECT_NE(capture.text().find(std::string("Key file refused: ") + item.reason),
                  std::string::npos);
    }
}

} // namespace
} // namespace quillar::service
