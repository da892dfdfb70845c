// The folders the programs use, driven by the environment of a fake user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/crypto/random.h"
#include "platform/files/folders.h"

namespace fs = std::filesystem;
using namespace quillar::platform;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
  public:
    // The old value is saved only at the first call for a name, so setting HOME twice still
    // restores the value from before the test. A nullopt removes the variable, which is not the
    // same as setting it to empty.
    void set(const char* name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // Copied into a string at once, because the pointer from getenv may not survive the
            // setenv below.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

  private:
    // Value of each touched variable before its first change; nullopt means it was not set and has
    // to be unset again.
    std::map<std::string, std::optional<std::string>> saved_;
};

fs::path freshFolder() {
    unsigned char bytes[8];
    EXPECT_TRUE(systemRandom(bytes, sizeof bytes));
    std::string name = "quillar-folders-";
    // The low four bits of each byte pick one digit, so 0xA7 gives "7" and eight bytes give eight
    // digits.
    for (const unsigned char b : bytes)
        name += "0123456789abcdef"[b & 15];
    const fs::path folder = fs::temp_directory_path() / name;
    fs::create_directories(folder);
    return folder;
}

// The mask keeps the set-id and sticky bits, so a folder with one of them does not compare equal
// to owner_all either.
fs::perms modeOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

class platformFolders : public ::testing::Test {
  protected:
    // HOME points into the test's folder and the other variables are cleared, so each test starts
    // from the defaults whatever the user's session has set.
    void SetUp() override {
        root = freshFolder();
        home = root / "home";
        fs::create_directories(home);
        env.set("HOME", home.string());
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                 "XDG_CONFIG_HOME", "QUILLAR_DATA_DIR"})
            env.set(name, std::nullopt);
    }
    void TearDown() override { fs::remove_all(root); }

    // Destroyed with the fixture, after TearDown, so the real environment comes back once the
    // folders are gone.
    ScopedEnvironment env;
    fs::path root, home;
};

TEST_F(platformFolders, PrivateFoldersFollowTheEnvironmentAndAreMode0700) {
    // These calls also create the folders, which is why their modes can be read two lines further
    // down.
    EXPECT_EQ(copyPath("KORVENTAQuillar"), (home / ".local/share/KORVENTAQuillar").string());
    EXPECT_EQ(privateStatePath(), (home / ".local/state/KORVENTAQuillar").string());
    EXPECT_EQ(modeOf(home / ".local/share/KORVENTAQuillar"), fs::perms::owner_all);
    EXPECT_EQ(modeOf(home / ".local/state/KORVENTAQuillar"), fs::perms::owner_all);

    // The new values count from the next call on, so the paths must not be remembered between
    // calls. The slash at the end of "state/" must not appear twice in the result.
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_STATE_HOME", (root / "state/").string());
    env.set("XDG_RUNTIME_DIR", (root / "run").string());
    fs::create_directories(root / "run");
    EXPECT_EQ(copyPath("KORVENTAQuillar"), (root / "data/KORVENTAQuillar").string());
    EXPECT_EQ(copyPath(""), (root / "data").string());
    EXPECT_EQ(privateStatePath(), (root / "state/KORVENTAQuillar").string());
    EXPECT_EQ(userTempPath(), (root / "run").string() + "/");
    EXPECT_EQ(ipcBasePath(), (root / "run/KORVENTAQuillar").string());
    EXPECT_EQ(modeOf(root / "run/KORVENTAQuillar"), fs::perms::owner_all);

    env.set("QUILLAR_DATA_DIR", (root / "own-data").string());
    // QUILLAR_DATA_DIR wins over XDG_DATA_HOME, which is still set, and is taken as it stands,
    // without the name appended.
    EXPECT_EQ(copyPath("KORVENTAQuillar"), (root / "own-data").string());
    EXPECT_EQ(modeOf(root / "own-data"), fs::perms::owner_all);
}

TEST_F(platformFolders, DesktopComesFromUserDirsWithHomeExpanded) {
    EXPECT_EQ(desktopPath(), (home / "Desktop").string());
    fs::create_directories(home / ".config");
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // desktopPath reads it. Neither desktop folder exists here; only the path is asked for.
    std::ofstream(home / ".config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(desktopPath(), (home / "Schreibtisch").string());
}

TEST_F(platformFolders, TmpFallbackRefusesAFolderOthersMayEnter) {
    // Lies in the real /tmp, not under root, so other processes of the same user may share it.
    const fs::path fallback = "/tmp/KORVENTAQuillar-" + std::to_string(::geteuid());
    ASSERT_EQ(userTempPath(), fallback.string() + "/");
    ASSERT_EQ(modeOf(fallback), fs::perms::owner_all);

    fs::permissions(fallback, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    // Both answers are kept and the mode is put back before they are checked. An empty string is
    // the refusal, and the same folder is accepted again as soon as it is private.
    const std::string refused = userTempPath();
    const std::string refusedBase = ipcBasePath();
    fs::permissions(fallback, fs::perms::owner_all);
    EXPECT_EQ(refused, "");
    EXPECT_EQ(refusedBase, "");
    EXPECT_EQ(userTempPath(), fallback.string() + "/");
}

} // namespace
