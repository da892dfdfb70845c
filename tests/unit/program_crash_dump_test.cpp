// The crash handler and the crash dump in processes of the test's own: the callbacks run once,
// newest first, and the process still ends with its crash's signal, also when a callback
// crashes or hangs; the dump lands only in a private folder, replaces a file of its name
// without writing through it, and gives up with "Retry timeout" when an old dump stays. On
// Windows the crashes themselves are made by the crash helper of tests/windows/platform; the
// dump callback is tested here on both systems.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <dbghelp.h>

#include "../windows/platform/windows_fixture.h"
#include "platform/files/folders.h"
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/crash/crash_dump.h"
#include "platform/process/process.h"
#include "program/crash_dump.h"
#include "test_environment.h"

namespace quillar::forensic {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::fileMode;
using testing::makeUniqueTestFolder;
using testing::readAll;
using testing::utf8Path;
using testing::writeAll;

#ifndef _WIN32
int* volatile nowhere = nullptr;
volatile int zero = 0;

// The undefined-behaviour checker of test builds would end the process its own way first.
[[gnu::no_sanitize("undefined")]] void writeToNowhere() {
    *nowhere = 1;
}

[[gnu::no_sanitize("undefined")]] void divideByZero() {
    zero = 1000 / zero;
}

// Runs body in a child process; its wait status, or nothing when it ran longer than the limit
// (it is killed then).
std::optional<int> inChild(const std::function<void()>& body, int limitMs = 20000) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// A callback that writes its letter into a pipe.
class Mark : public IExceptionCallBack {
  public:
    Mark(int pipe, char letter) : pipe_(pipe), letter_(letter) {}
    void operator()(const platform::CrashContext*) noexcept override {
        [[maybe_unused]] const ssize_t written = ::write(pipe_, &letter_, 1);
    }

  private:
    int pipe_;
    char letter_;
};

class Crashing : public IExceptionCallBack {
  public:
    void operator()(const platform::CrashContext*) noexcept override { writeToNowhere(); }
};

class Hanging : public IExceptionCallBack {
  public:
    void operator()(const platform::CrashContext*) noexcept override {
        for (;;)
            ::pause();
    }
};

std::string drain(int pipe) {
    std::string text;
    char buffer[64];
    ::fcntl(pipe, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = ::read(pipe, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

bool systemDumpsOnlyDumpable() {
    return readAll("/proc/sys/fs/suid_dumpable").rfind('0', 0) == 0;
}
#endif

#ifdef _WIN32
constexpr const char* crashesInAHelper =
    "the crash is made in a child process of the test's own (fork); on Windows "
    "platformWindowsCrash crashes its helper program for that";
#endif

TEST(CrashHandler, CallbacksRunOnceNewestFirstAndTheProcessEndsWithItsCrashsSignal) {
#ifdef _WIN32
    GTEST_SKIP() << crashesInAHelper;
#else
    struct Case {
        const char* name;
        int signal;
        void (*crash)();
    };
    const Case cases[] = {
        {"null pointer", SIGSEGV, writeToNowhere},
        {"abort", SIGABRT, [] { std::abort(); }},
        {"division by zero", SIGFPE, divideByZero},
        {"trap", SIGILL, [] { __builtin_trap(); }},
        {"sent by another process", SIGBUS, [] { ::kill(::getpid(), SIGBUS); }},
    };
    const fs::path folder = makeUniqueTestFolder("crash-handler");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const std::optional<int> status = inChild([&] {
            // The system's own core file would land here, were it still allowed.
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_CORE, &unlimited);
            [[maybe_unused]] const int moved = ::chdir(folder.c_str());
            auto& handler = Singleton<ExceptionHandler>::instance();
            handler.add(std::make_unique<Mark>(pipe[1], 'A'));
            handler.add(std::make_unique<Mark>(pipe[1], 'B'));
            test.crash();
        });
        ::close(pipe[1]);
        ASSERT_TRUE(status.has_value()) << "the crashed process did not end";
        ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
        EXPECT_EQ(WTERMSIG(*status), test.signal);
        EXPECT_EQ(drain(pipe[0]), "BA");
        ::close(pipe[0]);
        if (!systemDumpsOnlyDumpable())
            continue;
        EXPECT_FALSE(WCOREDUMP(*status)) << "the system wrote a core file of its own";
    }
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
#endif
}

TEST(CrashHandler, ACallbackThatCrashesOrHangsStillEndsTheProcess) {
#ifdef _WIN32
    GTEST_SKIP() << crashesInAHelper;
#else
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // The crash inside the newest callback ends the process; the older one never runs.
    std::optional<int> status = inChild([&] {
        auto& handler = Singleton<ExceptionHandler>::instance();
        handler.add(std::make_unique<Mark>(pipe[1], 'A'));
        handler.add(std::make_unique<Crashing>());
        std::abort();
    });
    ASSERT_TRUE(status.has_value()) << "a crash inside the crash handling did not end";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);

    // A callback that never returns is cut short at the time limit, with the crash's signal.
    const auto start = std::chrono::steady_clock::now();
    status = inChild([&] {
        auto& handler = Singleton<ExceptionHandler>::instance();
        handler.setTimeLimit(1);
        handler.add(std::make_unique<Mark>(pipe[1], 'C'));
        handler.add(std::make_unique<Hanging>());
        writeToNowhere();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status.has_value()) << "a hanging callback kept the process alive";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
    EXPECT_LT(took, std::chrono::seconds(10));
    ::close(pipe[1]);
    EXPECT_EQ(drain(pipe[0]), "");
    ::close(pipe[0]);
#endif
}

#ifdef _WIN32
// The ids of the threads in the minidump's thread list; empty when it has none.
std::vector<std::uint32_t> threadsOfMinidump(const fs::path& file) {
    const std::string dump = readAll(file);
    const auto read = [&](std::size_t at, auto& to) {
        if (at > dump.size() || dump.size() - at < sizeof to)
            return false;
        std::memcpy(&to, dump.data() + at, sizeof to);
        return true;
    };
    std::vector<std::uint32_t> ids;
    MINIDUMP_HEADER header{};
    if (!read(0, header) || dump.compare(0, 4, "MDMP") != 0)
        return ids;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry{};
        ULONG32 count = 0;
        if (!read(header.StreamDirectoryRva + i * sizeof entry, entry) ||
            entry.StreamType != ThreadListStream || !read(entry.Location.Rva, count))
            continue;
        for (ULONG32 n = 0; n < count; ++n) {
            MINIDUMP_THREAD thread{};
            if (read(entry.Location.Rva + sizeof count + n * sizeof thread, thread))
                ids.push_back(thread.ThreadId);
        }
    }
    return ids;
}
#endif

// A folder only its user may open, below root.
fs::path privateFolder(const fs::path& root, const std::string& name) {
    const fs::path folder = root / name;
#ifdef _WIN32
    EXPECT_TRUE(platform::makePrivateFolder(utf8Path(folder)));
#else
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
#endif
    return folder;
}

std::string prefixOf(const std::string& name) {
    return name.substr(0, name.size() - 14);
}

TEST(CrashDumpCallBack, WritesNothingWithoutAPrivateFolderOfItsUser) {
    const fs::path root = makeUniqueTestFolder("crash-folder");
    const fs::path shared = root / "shared";
    fs::create_directory(shared);
#ifdef _WIN32
    // The user's right to everything and everyone's right to read.
    ASSERT_TRUE(testing::setAccessList(shared, L"D:P(A;OICI;FA;;;" + testing::ourSid() +
                                                   L")(A;OICI;FR;;;WD)"));
#else
    fs::permissions(shared,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
#endif
    const fs::path own = privateFolder(root, "own");
    std::vector<fs::path> folders = {root / "missing", shared};
    if (testing::makeSymlink(own, root / "link"))
        folders.push_back(root / "link");
    else
        std::cout << "Without the link to a private folder: " << testing::noSymlinksHere << "\n";

    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder.string());
        CrashDumpCallBack dump(utf8Path(folder), "Test", 3);
        dump(nullptr);
        EXPECT_NE(dump.error(), nullptr);
    }
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_TRUE(fs::is_empty(shared));
    EXPECT_TRUE(fs::is_empty(own));
    fs::remove_all(root);
}

TEST(CrashDumpCallBack, ADumpOfTheSameSecondReplacesTheFileWithoutWritingThroughIt) {
    const fs::path root = makeUniqueTestFolder("crash-same-second");
    const fs::path folder = privateFolder(root, "dumps");
    writeAll(root / "other", "another file");
    // Every name the dump may take in the next seconds is a second name of another file.
    const std::int64_t now = platform::crash::secondsSinceEpoch();
    for (std::int64_t second = now; second < now + 5; ++second)
        fs::create_hard_link(root / "other", folder / ("Test" + std::to_string(second) + ".dmp"));

    CrashDumpCallBack dump(utf8Path(folder), "Test", 10);
    dump(nullptr);
    ASSERT_EQ(dump.error(), nullptr);
    EXPECT_EQ(readAll(root / "other"), "another file");
    const std::string written = readAll(folder / dump.lastDump());
    ASSERT_GT(written.size(), 64u);
#ifdef _WIN32
    EXPECT_EQ(written.substr(0, 4), "MDMP");
    EXPECT_TRUE(testing::securityOf(folder / dump.lastDump()).privateToUs());
#else
    EXPECT_EQ(written.substr(0, 4), "\x7f"
                                    "ELF");
    EXPECT_EQ(written[16], 4) << "not a core file"; // e_type ET_CORE
    EXPECT_EQ(fileMode(folder / dump.lastDump()), 0600u);
#endif
    EXPECT_EQ(prefixOf(dump.lastDump()), "Test");
    fs::remove_all(root);
}

// A dump made while the process goes on: every thread is in it, and the others run on after it.
TEST(CrashDumpCallBack, OtherThreadsAreInTheDumpAndGoOnAfterIt) {
    const fs::path root = makeUniqueTestFolder("crash-threads");
#ifdef _WIN32
    // The folder's access list must let the user alone in.
    const fs::path folder = privateFolder(root, "dumps");
#else
    const fs::path& folder = root;
#endif
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::atomic<std::uint32_t> workerThread{0};
    std::thread worker([&] {
        workerThread.store(platform::threadId());
        while (!stop.load()) {
            rounds.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (rounds.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    CrashDumpCallBack dump(utf8Path(folder), "Test", 3);
    dump(nullptr);
    ASSERT_EQ(dump.error(), nullptr);
    const long after = rounds.load();
    EXPECT_TRUE(testing::waitUntil([&] { return rounds.load() > after + 5; }, 5000, 5))
        << "the other thread stays stopped after the dump";
    stop.store(true);
    worker.join();

#ifdef _WIN32
    const std::vector<std::uint32_t> threads = threadsOfMinidump(folder / dump.lastDump());
    EXPECT_THAT(threads, Contains(platform::threadId()));
    EXPECT_THAT(threads, Contains(workerThread.load()));
#else
    const std::string threads = testing::commandOutput(
        "gdb -batch -nx -iex 'set debuginfod enabled off' -ex 'info threads' '" +
        fs::read_symlink("/proc/self/exe").string() + "' '" + (root / dump.lastDump()).string() +
        "'");
    EXPECT_NE(threads.find("* 1 "), std::string::npos) << threads;
    EXPECT_NE(threads.find("  2 "), std::string::npos) << threads;
#endif
    fs::remove_all(root);
}

TEST(CrashDumpCallBack, KnowsItsDumpsByTheWholeName) {
    const CrashDumpCallBack dump("/nowhere", "KORVENTAQuillar", 3);
    const std::pair<const char*, bool> cases[] = {
        {"KORVENTAQuillar1765850000.dmp", true},
        {"KORVENTAQuillar1765850000xdmp", true}, // any one character before "dmp"
        {"KORVENTAQuillar176585000.dmp", false},
        {"KORVENTAQuillar17658500000.dmp", false},
        {"KORVENTAQuillar1765850000.dmp.1.Crash.so", false},
        {"Other1765850000.dmp", false},
        {"xKORVENTAQuillar1765850000.dmp", false},
        {"KORVENTAQuillar17658a0000.dmp", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(dump.isDumpName(name), expected) << name;
}

// An old dump that stays (a mount point cannot be removed, not even by root; on Windows a file
// that another handle holds open without sharing its deletion) ends the call after the retries:
// "Retry timeout", and no new dump.
TEST(CrashDumpCallBack, AnOldDumpThatStaysEndsTheCallWithRetryTimeout) {
    const fs::path root = makeUniqueTestFolder("crash-retry");
    const fs::path folder = privateFolder(root, "dumps");
    writeAll(folder / "Test1700000001.dmp", "old");
#ifdef _WIN32
    const HANDLE held = ::CreateFileW((folder / "Test1700000001.dmp").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CrashDumpCallBack dump(utf8Path(folder), "Test", 1, {}, Linear(DelayPolicy{2, 10}));
    dump(nullptr);
    ::CloseHandle(held);
    EXPECT_STREQ(dump.error(), "Retry timeout");
#else
    writeAll(root / "cover", "cover");
    constexpr int skipped = 77;
    const std::optional<int> status = inChild([&] {
        const uid_t user = ::geteuid();
        const gid_t group = ::getegid();
        if (user != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                ::_exit(skipped);
            writeAll("/proc/self/setgroups", "deny");
            writeAll("/proc/self/uid_map", "0 " + std::to_string(user) + " 1");
            writeAll("/proc/self/gid_map", "0 " + std::to_string(group) + " 1");
        } else if (::unshare(CLONE_NEWNS) != 0) {
            ::_exit(skipped);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((root / "cover").c_str(), (folder / "Test1700000001.dmp").c_str(), nullptr,
                    MS_BIND, nullptr) != 0)
            ::_exit(skipped);
        CrashDumpCallBack dump(folder.string(), "Test", 1, {}, Linear(DelayPolicy{2, 10}));
        dump(nullptr);
        const bool timedOut =
            dump.error() != nullptr && std::strcmp(dump.error(), "Retry timeout") == 0;
        ::_exit(timedOut ? 0 : 1);
    });
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    if (WEXITSTATUS(*status) == skipped)
        GTEST_SKIP() << "no mount namespace for the test";
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "the call did not end with \"Retry timeout\"";
#endif
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Test1700000001.dmp"});
    fs::remove_all(root);
}

} // namespace
} // namespace quillar::forensic
