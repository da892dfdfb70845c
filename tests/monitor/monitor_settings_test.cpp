// The settings file: defaults, the order its keys are read and rewritten in, large and hostile
// files; and the text of the debug-mode log ini file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "settings.h"
#include "test_environment.h"

namespace quillar::monitor {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the file after a rewrite, so the order of the keys and the final
// line end matter here as much as the values.
const std::string defaultsText = "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n";

using testing::readAll;
using testing::writeAll;

// Bytes of every value, NUL included, the same on every run.
std::string junk(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        // The unsigned 32-bit state wraps on overflow, which is well defined. The byte is taken
        // from the top eight bits because the low bits of such a generator repeat quickly: the
        // lowest one merely alternates.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A plain copy of the three flags, each loaded on its own, that EXPECT_EQ can compare and print.
struct Values {
    bool isScreenShot;
    bool silentmode;
    bool autocheckupdate;
    bool operator==(const Values&) const = default;
};

Values valuesOf(const MonitorSettings& settings) {
    return {settings.isScreenShot.load(), settings.silentmode.load(),
            settings.autocheckupdate.load()};
}

// Settings that differ from the defaults everywhere, so that a value the loader forgets shows.
void setOpposite(MonitorSettings& settings) {
    settings.isScreenShot = true;
    settings.silentmode = true;
    settings.autocheckupdate = false;
}

std::ostream& operator<<(std::ostream& out, const Values& v) {
    // Prints the flags as digits, so the defaults show as 001 in a failure message.
    return out << v.isScreenShot << v.silentmode << v.autocheckupdate;
}

class monitorSettings : public ::testing::Test {
  protected:
    void SetUp() override { folder = testing::makeUniqueTestFolder("monitor-settings"); }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
    // Built from the folder at each call, so it is of use only once SetUp has run.
    fs::path file() const { return folder / settingsFileName; }
};

TEST_F(monitorSettings, MissingOrEmptyFileGetsTheDefaults) {
    for (const bool exists : {false, true}) {
        // Clears what the previous round left; removing a file that does not exist is no error.
        fs::remove(file());
        if (exists) {
            writeAll(file(), "");
            // Group and others may read the old file, so the check further down proves that the
            // rewrite narrows the permissions instead of keeping them.
            fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
        }
        MonitorSettings settings;
        setOpposite(settings);
        loadSettings(settings, file().string());
        EXPECT_EQ(valuesOf(settings), (Values{false, false, true})) << exists;
        EXPECT_EQ(readAll(file()), defaultsText) << exists;
        EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << exists;
    }
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(monitorSettings, KeysAreReadInOrderAndAMissingKeyRewritesTheFileAtOnce) {
    // With silentmode=true and autocheckupdate=false alone in the file, the first key is missing,
    // so the file is rewritten with false, false, true. The other two keys are still taken from
    // the text read before the rewrite, which leaves false, true, false in memory. The case with
    // NUL bytes needs its explicit length of 55 (17 + 1 + 15 + 1 + 21), or the string would end at
    // the first NUL.
    const struct {
        std::string content;
        Values expected;
        std::optional<std::string> rewritten; // nothing: the file stays as it was
    } cases[] = {
        {"isScreenShot=true\nsilentmode=true\nautocheckupdate=false\n", {true, true, false}, {}},
        {"isScreenShot=true\r\nsilentmode=false\r\nautocheckupdate=true\r\n",
         {true, false, true},
         {}},
        // Plain substring search, in any order, "=false" first.
        {"autocheckupdate=true silentmode=true;isScreenShot=true", {true, true, true}, {}},
        {"isScreenShot=true\nisScreenShot=false\nsilentmode=true\nautocheckupdate=true",
         {false, true, true},
         {}},
        {"xisScreenShot=falsex silentmode=trueish autocheckupdate=false", {false, true, false}, {}},
        // The rewrite holds the keys read so far and the defaults of the others, so a key read
        // after it stays in memory only.
        {"autocheckupdate=false", {false, false, false}, defaultsText},
        {"silentmode=true\nautocheckupdate=false\n", {false, true, false}, defaultsText},
        {"isScreenShot=true\n",
         {true, false, true},
         "isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n"},
        {"isScreenShot=true\nsilentmode=true\n",
         {true, true, true},
         "isScreenShot=true\nsilentmode=true\nautocheckupdate=true\n"},
        // Letter case counts and no blanks are allowed around "=".
        {"IsScreenShot=true\nsilentmode = true\nautocheckupdate=TRUE\n",
         {false, false, true},
         defaultsText},
        {std::string("isScreenShot=true\0silentmode=true\0autocheckupdate=false", 55),
         {true, true, false},
         {}},
    };
    for (const auto& c : cases) {
        writeAll(file(), c.content);
        MonitorSettings settings;
        setOpposite(settings);
        loadSettings(settings, file().string());
        EXPECT_EQ(valuesOf(settings), c.expected) << c.content;
        // Without a rewritten text the file must still hold the very bytes written above, carriage
        // returns included.
        EXPECT_EQ(readAll(file()), c.rewritten.value_or(c.content)) << c.content;
    }
}

TEST_F(monitorSettings, OnlyTheStartOfALargeOrBinaryFileIsRead) {
    const std::string key = "isScreenShot=true";
    const std::size_t large = 10 * 1024 * 1024;
    const struct {
        std::size_t keyEnd; // where the key's last byte ends
        bool found;
    } cases[] = {
        {settingsFileLimit, true},
        {settingsFileLimit + 1, false},
        {large / 2, false},
    };
    for (const auto& c : cases) {
        const std::string head = "silentmode=true\nautocheckupdate=false\n";
        // The key has 17 bytes and the head 38, so this much filler makes the key's last byte the
        // file's byte number keyEnd. At the limit the whole key is read; one byte further its
        // final "e" is cut off and the key counts as missing. The limit must be at least 55, or
        // the unsigned subtraction wraps.
        std::string content = head + junk(c.keyEnd - key.size() - head.size()) + key;
        content += junk(large - content.size());
        writeAll(file(), content);
        MonitorSettings settings;
        loadSettings(settings, file().string());
        // The other two keys stand in the head, so they are read even when the first is not found
        // and the file has been rewritten.
        EXPECT_EQ(valuesOf(settings), (Values{c.found, true, false})) << c.keyEnd;
        // With the three keys found nothing is rewritten, and the size is enough to show it. One
        // missing key replaces the 10 MiB by the three default lines.
        if (c.found)
            EXPECT_EQ(fs::file_size(file()), large);
        else
            EXPECT_EQ(readAll(file()), defaultsText);
    }

    writeAll(file(), junk(large));
    MonitorSettings settings;
    loadSettings(settings, file().string());
    EXPECT_EQ(valuesOf(settings), (Values{false, false, true}));
    EXPECT_EQ(readAll(file()), defaultsText);
}

TEST_F(monitorSettings, FilesThatCannotBeReadOrWrittenLeaveTheDefaults) {
    // A link in the file's place is neither read nor written through.
    writeAll(folder / "target", "isScreenShot=true\nsilentmode=true\nautocheckupdate=false\n");
    // The target holds the same values that setOpposite gives, so reading through the link would
    // fail the check just as a forgotten reset would.
    fs::create_symlink(folder / "target", file());
    fs::create_directories(folder / "folder");
    // In turn a link, a directory, and a file whose parent folder does not exist.
    for (const fs::path& path : {file(), folder / "folder", folder / "missing" / "file"}) {
        MonitorSettings settings;
        setOpposite(settings);
        loadSettings(settings, path.string());
        EXPECT_EQ(valuesOf(settings), (Values{false, false, true})) << path;
    }
    EXPECT_EQ(readAll(folder / "target"),
              "isScreenShot=true\nsilentmode=true\nautocheckupdate=false\n");
    EXPECT_TRUE(fs::is_directory(folder / "folder"));
}

TEST_F(monitorSettings, SaveWritesEveryValueAndReplacesTheOldText) {
    // The new text has 56 bytes, so writing it over the old one without truncation would leave 944
    // of the old bytes behind.
    writeAll(file(), std::string(1000, 'x'));
    MonitorSettings settings;
    setOpposite(settings);
    saveSettings(settings, file().string());
    EXPECT_EQ(readAll(file()), "isScreenShot=true\nsilentmode=true\nautocheckupdate=false\n");

    MonitorSettings loaded;
    loadSettings(loaded, file().string());
    EXPECT_EQ(valuesOf(loaded), valuesOf(settings));
}

TEST(monitorLogIni, NamesTheDesktopOrTheStateFolderWithinItsRoom) {
    const std::string head = "[KORVENTAQuillar]\nLog File=";
    const std::string tail = "/QuillarLog/KORVENTAQuillar.txt\nLog Level=5";
    // The head has 27 bytes and the tail 43, which leaves 441 for the folder: "fits" gives a text
    // of exactly 511 bytes, "tooLong" would give 512. Bytes count here, not characters.
    const std::size_t widest = 511 - head.size() - tail.size(); // longest folder that fits
    const std::string fits = "/" + std::string(widest - 1, 'd');
    const std::string tooLong = fits + "d";
    const std::string state = "/home/u/.local/state/quillar";
    const struct {
        std::string desktop;
        std::string state;
        std::string folder; // empty: no text
    } cases[] = {
        {"/home/u/Desktop", state, "/home/u/Desktop"},
        {"/home/u/桌面", state, "/home/u/桌面"},
        {"", state, state},
        {fits, state, fits},
        {tooLong, state, state},
        {tooLong, tooLong, ""},
        {"", "", ""},
        {"", tooLong, ""},
        // A line end would start a line of its own in the ini.
        {"/home/u/Desktop\nLog Level=0", state, state},
        {"/home/u/Desktop", "/x\r", "/home/u/Desktop"},
        {"", "/x\r", ""},
    };
    // The desktop comes first, then the state folder, and if neither will do the text is empty. A
    // folder that is too long is passed over, not shortened, and an unusable state folder does not
    // matter while the desktop is usable.
    for (const auto& c : cases) {
        const std::string text = logIniText(c.desktop, c.state);
        EXPECT_EQ(text, c.folder.empty() ? "" : head + c.folder + tail) << c.desktop.size();
        EXPECT_LE(text.size(), 511u);
    }
}

} // namespace
} // namespace quillar::monitor
