// The signing adapter's consent list: lookups and additions through several ConsentList objects
// on one file, letter case, the file's mode, lines that are kept, and files that are broken,
// huge, linked, shared or of the wrong kind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sign/consent.h"

namespace quillar::sign {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// Bytes this process has read so far (all read calls, whatever they read from).
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

std::string origins(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "https://host" + std::to_string(i) + ".example\n";
    return text;
}

class ConsentFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/quillar-sign-consent-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        file_ = folder_ / "consent.txt";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The names in the folder: no temporary file is ever left there.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder_))
            found.push_back(entry.path().filename().string());
        return found;
    }

    fs::path folder_;
    fs::path file_;
};

TEST_F(ConsentFile, MissingFileApprovesNothing) {
    const ConsentLookup lookup = ConsentList(file_).lookup("https://a.example");
    EXPECT_EQ(lookup.state, ConsentState::notApproved);
    EXPECT_EQ(lookup.problem, "");
    EXPECT_EQ(ConsentList(folder_ / "no" / "such" / "folder" / "consent.txt")
                  .lookup("https://a.example")
                  .state,
              ConsentState::notApproved);
}

TEST_F(ConsentFile, AddedInOneListIsSeenByAnother) {
    ConsentList first(file_);
    ConsentList second(file_);
    std::string problem;
    ASSERT_TRUE(first.add("https://a.example", problem)) << problem;
    EXPECT_EQ(problem, "");
    EXPECT_EQ(second.lookup("https://a.example").state, ConsentState::approved);
    ASSERT_TRUE(second.add("https://b.example:8443", problem)) << problem;
    EXPECT_EQ(first.lookup("https://a.example").state, ConsentState::approved);
    EXPECT_EQ(first.lookup("https://b.example:8443").state, ConsentState::approved);
    EXPECT_EQ(first.lookup("https://b.example").state, ConsentState::notApproved);
    EXPECT_EQ(first.lookup("https://c.example").state, ConsentState::notApproved);
    EXPECT_EQ(first.lookup("").state, ConsentState::notApproved);
    EXPECT_EQ(contentOf(file_), "https://a.example\nhttps://b.example:8443\n");
    EXPECT_EQ(names(), std::vector<std::string>{"consent.txt"});
}

TEST_F(ConsentFile, OriginsCompareWithoutLetterCase) {
    ConsentList list(file_);
    std::string problem;
    ASSERT_TRUE(list.add("https://Shop.Example:8443", problem)) << problem;
    EXPECT_EQ(list.lookup("HTTPS://SHOP.EXAMPLE:8443").state, ConsentState::approved);
    EXPECT_EQ(list.lookup("https://shop.example:8443").state, ConsentState::approved);
    // Already there, whatever its case: the file is left as it is.
    ASSERT_TRUE(list.add("https://SHOP.example:8443", problem)) << problem;
    EXPECT_EQ(contentOf(file_), "https://Shop.Example:8443\n");
}

TEST_F(ConsentFile, NewFileIsPrivateWhateverTheUmask) {
    const mode_t before = umask(0);
    std::string problem;
    const bool added = ConsentList(file_).add("https://a.example", problem);
    umask(before);
    ASSERT_TRUE(added) << problem;
    EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(ConsentFile, ReplacedFileIsPrivate) {
    writeFile(file_, "https://a.example\n", fs::perms(0644));
    std::string problem;
    ASSERT_TRUE(ConsentList(file_).add("https://b.example", problem)) << problem;
    EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(ConsentFile, MissingFoldersAreMadePrivate) {
    const fs::path deep = folder_ / "data" / "KORVENTAQuillar" / "consent.txt";
    std::string problem;
    ASSERT_TRUE(ConsentList(deep).add("https://a.example", problem)) << problem;
    EXPECT_EQ(modeOf(folder_ / "data"), 0700u);
    EXPECT_EQ(modeOf(deep.parent_path()), 0700u);
    EXPECT_EQ(modeOf(deep), 0600u);
    EXPECT_EQ(ConsentList(deep).lookup("https://a.example").state, ConsentState::approved);
}

TEST_F(ConsentFile, AddKeepsEveryOtherLine) {
    const std::string before = "\xEF\xBB\xBF# Origins allowed always\r\n"
                               "\r\n"
                               "  https://a.example  \r\n"
                               "\t# K\xC3\xA4se: a note\n"
                               "https://b.example";
    writeFile(file_, before);
    ConsentList list(file_);
    EXPECT_EQ(list.lookup("https://a.example").state, ConsentState::approved);
    EXPECT_EQ(list.lookup("https://b.example").state, ConsentState::approved);
    std::string problem;
    ASSERT_TRUE(list.add("https://c.example", problem)) << problem;
    EXPECT_EQ(contentOf(file_), before + "\nhttps://c.example\n");
    for (const char* origin : {"https://a.example", "https://b.example", "https://c.example"})
        EXPECT_EQ(list.lookup(origin).state, ConsentState::approved) << origin;
}

TEST_F(ConsentFile, AddRefusesWhatIsNoOrigin) {
    ConsentList list(file_);
    for (const std::string& origin : std::vector<std::string>{
             "", "example.com", "https://", "https://a.example/path", "https://a.example?x",
             "https://user@a.example", "https://a b.example", "https://:443", "1https://a",
             "https://a.example\nhttps://b.example", "https://a.example\r", "https://\xC3\xA4.de",
             "https://" + std::string(2048, 'a')}) {
        std::string problem;
        EXPECT_FALSE(list.add(origin, problem)) << origin;
        EXPECT_NE(problem, "") << origin;
    }
    EXPECT_FALSE(fs::exists(file_));
    // These are origins.
    std::string problem;
    for (const char* origin : {"https://a.example", "http://localhost:8080", "https://[::1]:56722",
                               "chrome-extension://abcdef", "https://xn--kse-qla.example"})
        EXPECT_TRUE(list.add(origin, problem)) << origin << ": " << problem;
}

// ---- Broken files ----------------------------------------------------------------------------

struct BrokenCase {
    const char* name;
    std::string text;
    const char* problem; // a piece of the problem text
};

std::string junk() {
    std::mt19937 random(7);
    std::string bytes(4096, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

class BrokenFile : public ConsentFile, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFile, IsUnusableAndLeftAsItIs) {
    writeFile(file_, GetParam().text);
    ConsentList list(file_);
    const ConsentLookup lookup = list.lookup("https://a.example");
    EXPECT_EQ(lookup.state, ConsentState::unusable);
    EXPECT_NE(lookup.problem.find(file_.string()), std::string::npos) << lookup.problem;
    EXPECT_NE(lookup.problem.find(GetParam().problem), std::string::npos) << lookup.problem;
    std::string problem;
    EXPECT_FALSE(list.add("https://b.example", problem));
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    EXPECT_EQ(contentOf(file_), GetParam().text);
    EXPECT_EQ(names(), std::vector<std::string>{"consent.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BrokenFile,
    ::testing::Values(
        BrokenCase{"BinaryJunk", junk(), "control byte"},
        BrokenCase{"ZeroByte", std::string("https://a.example\n\0\n", 20), "line 2"},
        BrokenCase{"LoneCarriageReturn", "https://a.example\rhttps://b.example\n", "control byte"},
        BrokenCase{"OverLongLine", "https://a.example\n# " + std::string(2047, 'x') + "\n",
                   "line 2 is longer than 2048 bytes"},
        BrokenCase{"OverLongOrigin", "https://" + std::string(2041, 'a') + "\n",
                   "longer than 2048 bytes"},
        BrokenCase{"TooManyEntries", origins(10001), "more than 10000 entries"},
        BrokenCase{"NotAnOrigin", "https://a.example\nexample.com\n", "line 2 is not an origin"},
        BrokenCase{"OriginWithPath", "https://a.example/login\n", "not an origin"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ConsentFile, LimitsThemselvesAreAllowed) {
    // A line of exactly 2048 bytes (CR LF aside) and exactly 10,000 entries.
    std::string text = "# " + std::string(2046, 'x') + "\r\n" + origins(10000);
    writeFile(file_, text);
    ConsentList list(file_);
    EXPECT_EQ(list.lookup("https://host9999.example").state, ConsentState::approved)
        << list.lookup("https://host9999.example").problem;
    std::string problem;
    EXPECT_FALSE(list.add("https://one-more.example", problem));
    EXPECT_NE(problem.find("full"), std::string::npos) << problem;
    EXPECT_TRUE(list.add("https://HOST0.example", problem)) << problem; // already there
    EXPECT_EQ(contentOf(file_), text);
}

TEST_F(ConsentFile, HugeFileIsRefusedUnread) {
    writeFile(file_, std::string(2 * 1024 * 1024, 'x'));
    ConsentList list(file_);
    const std::uint64_t before = bytesRead();
    const ConsentLookup lookup = list.lookup("https://a.example");
    const std::uint64_t read = bytesRead() - before;
    EXPECT_EQ(lookup.state, ConsentState::unusable);
    EXPECT_NE(lookup.problem.find("larger than"), std::string::npos) << lookup.problem;
    EXPECT_LT(read, 64u * 1024u) << "bytes read";
    std::string problem;
    EXPECT_FALSE(list.add("https://a.example", problem));
    EXPECT_EQ(fs::file_size(file_), 2u * 1024u * 1024u);
}

TEST_F(ConsentFile, ParserRefusesHugeText) {
    const ConsentListText list = parseConsentList(std::string(maxConsentFileBytes + 1, '#'));
    EXPECT_FALSE(list.usable);
    EXPECT_NE(list.problem, "");
}

// ---- Files of the wrong kind or owner ---------------------------------------------------------

TEST_F(ConsentFile, SymbolicLinkIsUnusableAndItsTargetUntouched) {
    const fs::path target = folder_ / "elsewhere.txt";
    writeFile(target, "https://a.example\n");
    fs::create_symlink(target, file_);
    ConsentList list(file_);
    const ConsentLookup lookup = list.lookup("https://a.example");
    EXPECT_EQ(lookup.state, ConsentState::unusable);
    EXPECT_NE(lookup.problem.find("symbolic link"), std::string::npos) << lookup.problem;
    std::string problem;
    EXPECT_FALSE(list.add("https://b.example", problem));
    EXPECT_NE(problem.find("symbolic link"), std::string::npos) << problem;
    EXPECT_EQ(contentOf(target), "https://a.example\n");
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(fs::read_symlink(file_), target);
}

TEST_F(ConsentFile, DanglingSymbolicLinkIsUnusableAndNothingIsMade) {
    const fs::path target = folder_ / "not-yet.txt";
    fs::create_symlink(target, file_);
    ConsentList list(file_);
    EXPECT_EQ(list.lookup("https://a.example").state, ConsentState::unusable);
    std::string problem;
    EXPECT_FALSE(list.add("https://a.example", problem));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(file_));
}

TEST_F(ConsentFile, FifoIsUnusableWithoutWaiting) {
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    const ConsentLookup lookup = ConsentList(file_).lookup("https://a.example");
    EXPECT_EQ(lookup.state, ConsentState::unusable);
    EXPECT_NE(lookup.problem.find("not a regular file"), std::string::npos) << lookup.problem;
}

TEST_F(ConsentFile, FolderIsUnusable) {
    fs::create_directory(file_);
    EXPECT_EQ(ConsentList(file_).lookup("https://a.example").state, ConsentState::unusable);
    std::string problem;
    EXPECT_FALSE(ConsentList(file_).add("https://a.example", problem));
}

TEST_F(ConsentFile, FileOthersMayChangeIsUnusable) {
    writeFile(file_, "https://a.example\n", fs::perms(0666));
    const ConsentLookup lookup = ConsentList(file_).lookup("https://a.example");
    EXPECT_EQ(lookup.state, ConsentState::unusable);
    EXPECT_NE(lookup.problem.find("0666"), std::string::npos) << lookup.problem;
}

TEST_F(ConsentFile, FileOfAnotherUserIsUnusable) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    writeFile(file_, "https://a.example\n");
    ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
    const ConsentLookup lookup = ConsentList(file_).lookup("https://a.example");
    EXPECT_EQ(lookup.state, ConsentState::unusable);
    EXPECT_NE(lookup.problem.find("another user"), std::string::npos) << lookup.problem;
}

// ---- Several writers ------------------------------------------------------------------------

TEST_F(ConsentFile, AddsFromSeveralThreadsAreAllKept) {
    constexpr int threads = 6;
    constexpr int each = 15;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([this, t] {
            ConsentList list(file_);
            for (int i = 0; i < each; ++i) {
                std::string problem;
                EXPECT_TRUE(
                    list.add("https://t" + std::to_string(t) + "-" + std::to_string(i) + ".example",
                             problem))
                    << problem;
            }
        });
    for (auto& writer : writers)
        writer.join();
    const ConsentListText list = parseConsentList(contentOf(file_));
    ASSERT_TRUE(list.usable) << list.problem;
    EXPECT_EQ(list.origins.size(), static_cast<std::size_t>(threads * each));
    EXPECT_EQ(names(), std::vector<std::string>{"consent.txt"});
}

// ---- The reader on its own --------------------------------------------------------------------

TEST(ConsentListText, ReadsOriginsInOrder) {
    const ConsentListText list = parseConsentList("\xEF\xBB\xBF# a comment\r\n"
                                                  "\n"
                                                  "   \t\n"
                                                  "\thttps://b.example \r\n"
                                                  "# https://commented.example\n"
                                                  "https://A.example:1");
    ASSERT_TRUE(list.usable) << list.problem;
    EXPECT_EQ(list.problem, "");
    EXPECT_EQ(list.origins, (std::vector<std::string>{"https://b.example", "https://A.example:1"}));
    EXPECT_TRUE(parseConsentList("").usable);
    EXPECT_TRUE(parseConsentList("\n\n").usable);
}

TEST(ConsentListText, NamesTheLineOfTheProblem) {
    const ConsentListText list = parseConsentList("https://a.example\n# ok\nnot an origin\n");
    EXPECT_FALSE(list.usable);
    EXPECT_TRUE(list.origins.empty());
    EXPECT_EQ(list.problem, "line 3 is not an origin (scheme://host[:port])");
}

} // namespace
} // namespace quillar::sign
