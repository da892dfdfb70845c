// What the program does when it crashes: the process-wide exception handler with its queue of
// callbacks, and the callback that leaves a crash dump and keeps only the newest few.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/retry.h"
#include "base/singleton.h"
#include "platform/crash/crash_dump.h"
#include "platform/crash/crash_handler.h"

namespace quillar::forensic {

// One thing to do when the process crashes. The call runs inside the crash's signal handler:
// it may do only async-signal-safe work.
class IExceptionCallBack {
  public:
    virtual ~IExceptionCallBack() = default;
    virtual void operator()(const platform::CrashContext* context) noexcept = 0;
};

// Owns the crash handlers of the process and the callbacks they run. Made by
// Singleton<ExceptionHandler>::instance(), which installs the handlers.
class ExceptionHandler {
  public:
    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;

    // Takes the callback and puts it at the back of the queue.
    void add(std::unique_ptr<IExceptionCallBack> callback);

    // How long the callbacks of a crash may take before the process ends without them
    // (30 seconds unless changed).
    void setTimeLimit(unsigned seconds) noexcept;

    // False when the system refused a handler.
    bool installed() const noexcept { return installed_; }

  private:
    friend class Singleton<ExceptionHandler>;
    ExceptionHandler();
    ~ExceptionHandler();

    // On the crashing thread: the callbacks from the most recently added to the first, each
    // once. The queue is empty afterwards, so a crash that follows finds none. The callbacks
    // are not destroyed there: freeing memory is no work for a signal handler, and the process
    // is ending.
    static void filter(const platform::CrashContext& context);

    std::mutex mutex_;
    std::deque<std::unique_ptr<IExceptionCallBack>> queue_;
    std::atomic<std::size_t> pending_{0};
    bool installed_ = false;
    // The handler the filter reaches; null until it is made and after it is gone.
    static std::atomic<ExceptionHandler*> current_;
};

// Writes "<folder>/<prefix><seconds since 1970>.dmp", a core file of the crashing process that
// gdb or lldb opens beside the program, after removing the oldest dumps of the prefix so that
// at most `keep` remain with the new one. The folder must exist and be private to the user
// (mode 0700); it is never created here, and without it nothing is written. Libraries loaded
// from below keepLibrariesUnder (session copies the next start deletes) are kept beside the
// dump and removed with it. On Windows the dump is a minidump ("MDMP") that a Windows debugger
// opens, the folder's access list must let the user alone in, and no library is kept.
class CrashDumpCallBack : public IExceptionCallBack {
  public:
    CrashDumpCallBack(std::string folder, std::string prefix, unsigned keep,
                      std::string keepLibrariesUnder = {}, Linear retry = Linear());

    void operator()(const platform::CrashContext* context) noexcept override;

    // The outcome of the last call: nullptr when a dump was written, else a text such as
    // "Retry timeout".
    const char* error() const noexcept { return error_; }
    // The last dump's file name (in the folder), empty before the first.
    const char* lastDump() const noexcept { return dumpName_.data(); }

    // Whether a file name is one of this prefix's dumps: the prefix, ten digits, any one
    // character and "dmp".
    bool isDumpName(const char* name) const noexcept;

  private:
    static void collect(const char* name, void* self);
    bool removeOldDumps(platform::crash::FileHandle folder) noexcept;
    bool removeWithRetry(platform::crash::FileHandle folder, const char* name) const noexcept;

    std::string folder_;
    std::string prefix_;
    unsigned keep_;
    std::string keepLibrariesUnder_;
    Linear retry_;
    const char* error_ = nullptr;

    // Room for the names found in the folder, made before any crash and left unwritten until
    // then, so that its pages take no memory.
    static constexpr std::size_t nameCapacity = 256;
    static constexpr std::size_t maxNames = 1024;
    std::unique_ptr<char[]> names_;
    std::vector<const char*> found_;
    std::size_t foundCount_ = 0;
    std::vector<char> dumpName_;
};

// The newest dump of the prefix in the folder (its full path), empty when there is none. For the
// start after a crash, which names the dump in its log.
std::string newestDump(const std::string& folder, const std::string& prefix);

} // namespace quillar::forensic
