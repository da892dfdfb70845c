// The TLS credentials: priorities, the certificate file and the key in protected memory.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "credentials.h"
#include "log_capture.h"
#include "platform/crypto/secure_memory.h"
#include "platform/files/files.h"
#include "platform/process/process.h"

namespace quillar::service {
namespace {

namespace fs = std::filesystem;

// A path as the service takes it: UTF-8 text.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// Windows has no group or other bits: the file's access list grants everyone the right to read
// (for a read bit) or to write.
void grant(const fs::path& file, fs::perms bit) {
    const bool write =
        (bit & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
    unsigned char everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &current, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = write ? FILE_GENERIC_WRITE : FILE_GENERIC_READ;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL updated = nullptr;
    const DWORD made = ::SetEntriesInAclW(1, &entry, current, &updated);
    ::LocalFree(descriptor);
    ASSERT_EQ(made, static_cast<DWORD>(ERROR_SUCCESS));
    std::wstring name = file.wstring();
    const DWORD set = ::SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr);
    ::LocalFree(updated);
    ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
}

// A symbolic link, where this system lets the user make one.
void makeLink(const fs::path& target, const fs::path& name) {
    ::CreateSymbolicLinkW(name.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
}

bool isLink(const fs::path& name) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}
#else
void grant(const fs::path& file, fs::perms bit) {
    fs::permissions(file, bit, fs::perm_options::add);
}

void makeLink(const fs::path& target, const fs::path& name) {
    fs::create_symlink(target, name);
}
#endif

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
    // A key file only this user may touch (mode 0600; on Windows an access list of the user
    // alone).
    void writeKey(const std::string& text) {
#ifdef _WIN32
        ASSERT_TRUE(platform::writePrivateFile(utf8(folder_ / "data.key"), text));
#else
        std::ofstream(folder_ / "data.key") << text;
        fs::permissions(folder_ / "data.key", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
#endif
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
    EXPECT_EQ(readCertificate(utf8(folder_)).value_or("<none>"),
              "-----BEGIN CERTIFICATE-----AAAA-----END CERTIFICATE-----");
    EXPECT_NE(capture.text().find("Cert filepath: " + utf8(folder_ / "data.dat")),
              std::string::npos);
    fs::remove(folder_ / "data.dat");
    EXPECT_FALSE(readCertificate(utf8(folder_)).has_value());
}

TEST_F(Credentials, KeyLivesInProtectedMemoryUntilWiped) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
    writeKey(pem);
    const bool before = platform::processDumpable();
    {
        KeyText key = getKey(utf8(folder_));
        ASSERT_TRUE(key);
        EXPECT_EQ(std::string(key.get()), pem);
        EXPECT_FALSE(platform::processDumpable());
        // One key text at a time.
        EXPECT_EQ(getTavoWhiteboxResult(utf8(folder_ / "data.key").c_str()), nullptr);
        key.wipe();
        EXPECT_FALSE(key);
        EXPECT_EQ(platform::processDumpable(), before);
    }
    char* raw = getTavoWhiteboxResult(utf8(folder_ / "data.key").c_str());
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
        {"group readable", [](const fs::path& f) { grant(f / "data.key", fs::perms::group_read); },
         "readable or writable by others"},
        {"others writable",
         [](const fs::path& f) { grant(f / "data.key", fs::perms::others_write); },
         "readable or writable by others"},
        {"symbolic link",
         [](const fs::path& f) {
             fs::rename(f / "data.key", f / "real");
             makeLink(f / "real", f / "data.key");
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
        writeKey("-----BEGIN PRIVATE KEY-----\n");
        item.prepare(folder_);
#ifdef _WIN32
        // Windows makes links only for users with the right to, and wine says it made one and
        // makes none.
        if (std::string_view(item.name) == "symbolic link" && !isLink(folder_ / "data.key")) {
            std::printf("no symbolic link can be made here: its case is left out\n");
            continue;
        }
#endif
        // Each case refused for its own reason, in a line of its own.
        const std::size_t before = capture.text().size();
        EXPECT_FALSE(getKey(utf8(folder_)));
        EXPECT_NE(capture.text().find(std::string("Key file refused: ") + item.reason, before),
                  std::string::npos);
    }
}

} // namespace
} // namespace quillar::service
