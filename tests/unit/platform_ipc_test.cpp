// Named mutexes, lock files, the locked append and the debug-mode event within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/ipc/debug_event.h"
#include "platform/ipc/lock_file.h"
#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"
#include "test_environment.h"

namespace fs = std::filesystem;
using namespace quillar::platform;

namespace {

// Every test gets its own runtime folder, so nothing meets another run's mutexes or events.
class platformIpc : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = quillar::testing::makePrivateTestFolder(
            fs::temp_directory_path() /
            ("quillar-ipc-" + std::to_string(processId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        environment.set("XDG_RUNTIME_DIR", runtime.string());
    }
    void TearDown() override {
        environment.restore();
        fs::remove_all(runtime);
    }
    quillar::testing::ScopedEnvironment environment;
    fs::path runtime;
};

TEST_F(platformIpc, NamedMutexIsRefusedWhileHeldEvenInTheSameProcess) {
    auto first = takeNamedMutex("Single", 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(takeNamedMutex("Single", 0), nullptr);
    EXPECT_EQ(takeNamedMutex("Single", 30), nullptr);
    EXPECT_NE(takeNamedMutex("Other", 0), nullptr);
    first.reset();

    // A waiter with a time-out gets it once the holder lets go. (The holder is a thread that
    // takes and drops it itself: on Windows only the thread that took a mutex may drop it.)
    std::promise<bool> taken;
    std::thread holder([&] {
        auto held = takeNamedMutex("Single", 0);
        taken.set_value(held != nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_TRUE(taken.get_future().get());
    EXPECT_NE(takeNamedMutex("Single", 5000), nullptr);
    holder.join();
    EXPECT_NE(takeNamedMutex("Single", -1), nullptr);
}

TEST_F(platformIpc, NamedMutexNamesStayInsideTheMutexFolder) {
    for (const std::string name : {"../../escape", "a/b", "..", "/abs", "a%2Fb"}) {
        auto held = takeNamedMutex(name, 0);
        ASSERT_NE(held, nullptr) << name;
        EXPECT_EQ(takeNamedMutex(name, 0), nullptr) << name;
    }
    // "a/b" and "a%2Fb" are different names and must not share a file.
    auto slash = takeNamedMutex("a/b", 0);
    EXPECT_NE(takeNamedMutex("a%2Fb", 0), nullptr);
#ifndef _WIN32
    // Windows' mutexes are kernel objects, with no file in any folder.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(runtime)) {
        if (entry.is_regular_file()) {
            ++files;
            EXPECT_EQ(entry.path().parent_path(), runtime / "KORVENTAQuillar/mutex")
                << entry.path();
        }
    }
    EXPECT_EQ(files, 5u);
#endif
}

// Two opens of one lock file exclude each other within one process (as two copies of a library
// do); one object locks and unlocks as often as it likes, and a waiter gets the lock once the
// holder lets go or goes.
TEST_F(platformIpc, LockFilesExcludeEachOtherEvenInTheSameProcess) {
    const std::string path = (runtime / "turns.lock").string();
    auto first = openLockFile(path);
    auto second = openLockFile(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(first->lock(std::chrono::milliseconds(0)));
    EXPECT_FALSE(second->lock(std::chrono::milliseconds(30)));
    first->unlock();
    ASSERT_TRUE(second->lock(std::chrono::milliseconds(0)));
    EXPECT_FALSE(first->lock(std::chrono::milliseconds(0)));

    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        second.reset();
    });
    EXPECT_TRUE(first->lock(std::chrono::milliseconds(5000)));
    letGo.join();
    first->unlock();
#ifndef _WIN32
    // Windows keeps no mode bits: the lock file's access list is checked from Windows' side in
    // tests/windows/platform.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif

    // A missing folder opens nothing, and a symbolic link is not followed.
    EXPECT_EQ(openLockFile((runtime / "missing" / "x.lock").string()), nullptr);
    if (!quillar::testing::makeSymlink(path, runtime / "link.lock"))
        GTEST_SKIP() << "the link: " << quillar::testing::noSymlinksHere;
    EXPECT_EQ(openLockFile((runtime / "link.lock").string()), nullptr);
}

TEST_F(platformIpc, AppendWaitsForTheHolderOfTheFileLockAndTestsTheSizeUnderIt) {
#ifdef _WIN32
    GTEST_SKIP() << "the other writer holds Linux's lock (flock) here; Windows' byte-range lock "
                    "between two writers is tested from Windows' side in tests/windows/platform";
#else
    const std::string file = (runtime / "log.txt").string();
    ASSERT_EQ(appendLocked(file, "first\n", 0), AppendResult::written);

    // Another writer (here: a plain flock on its own open of the file) holds the lock.
    const int holder = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::atomic<bool> written{false};
    std::thread other([&] {
        // Near its size limit a writer waits for the lock before it measures the file.
        EXPECT_EQ(appendLocked(file, "second\n", 1000), AppendResult::written);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written);
    // The holder's own line goes in before the waiting one, and it pushes the file over 10 bytes.
    ASSERT_EQ(::write(holder, "holder\n", 7), 7);
    ::close(holder);
    other.join();
    EXPECT_TRUE(written);

    std::ostringstream contents;
    contents << std::ifstream(file).rdbuf();
    const std::string text = contents.str();
    EXPECT_EQ(text, "first\nholder\nsecond\n");
    EXPECT_EQ(appendLocked(file, "third\n", 10), AppendResult::overLimit);
    EXPECT_EQ(appendLocked(file, "third\n", static_cast<std::int64_t>(text.size())),
              AppendResult::written);
    EXPECT_EQ(appendLocked((runtime / "missing" / "x.txt").string(), "x\n", 0),
              AppendResult::failed);
#endif
}

TEST_F(platformIpc, DebugEventKeepsEveryPulse) {
    int error = 0;
    EXPECT_EQ(openNamedEvent("Event", false, error), nullptr);
#ifdef _WIN32
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
#else
    EXPECT_EQ(error, ENOENT);
#endif

    auto creator = openNamedEvent("Event", true, error);
    ASSERT_NE(creator, nullptr);
    auto waiter = openNamedEvent("Event", false, error);
    ASSERT_NE(waiter, nullptr);
    EXPECT_FALSE(waiter->wait(0));

    // Pulses sent before the wait, while the waiter was busy, are each delivered once.
    ASSERT_TRUE(creator->pulse());
    ASSERT_TRUE(creator->pulse());
    EXPECT_TRUE(waiter->wait(0));
    EXPECT_TRUE(waiter->wait(0));
    EXPECT_FALSE(waiter->wait(20));

    // A pulse during the wait ends it early.
    std::thread pulser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        creator->pulse();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waiter->wait(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    pulser.join();

#ifndef _WIN32
    // The event is removed and made again: the waiter still hears it. (Windows' event is a
    // kernel object that lasts while it is open: nothing can remove it under its waiter.)
    fs::remove(runtime / "KORVENTAQuillar/Event");
    EXPECT_FALSE(creator->pulse());
    auto again = openNamedEvent("Event", true, error);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->pulse());
    EXPECT_TRUE(waiter->wait(1000));
#endif
}

} // namespace
