// The exception handler and the crash-dump callback.
#include "crash_dump.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/crash/crash_dump.h"
#include "platform/files/files.h"

namespace quillar::forensic {

namespace {

// Runs registered callbacks when the process crashes, and writes dump files named by prefix and
// time. ExceptionHandler publishes itself in a static pointer, through which the static filter
// finds it, and the pending count lets each round of callbacks run once. CrashDumpCallBack
// allocates its name buffers when constructed, so that at crash time it can list the folder,
// delete old dumps and then create the new one without growing anything. newestDump later finds
// the latest file by the same naming rule.
constexpr unsigned defaultTimeLimitSeconds = 30;

} // namespace

std::atomic<ExceptionHandler*> ExceptionHandler::current_{nullptr};

ExceptionHandler::ExceptionHandler() {
    // Published before the handlers are installed, so that a crash straight after installation
    // already finds this object.
    current_.store(this);
    installed_ = platform::installCrashHandlers(&ExceptionHandler::filter, defaultTimeLimitSeconds);
}

ExceptionHandler::~ExceptionHandler() {
    // From here on filter returns at once instead of reaching into an object whose members are
    // about to be destroyed.
    current_.store(nullptr);
    pending_.store(0);
}

void ExceptionHandler::add(std::unique_ptr<IExceptionCallBack> callback) {
    if (!callback)
        return;
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(callback));
    // Stored after the push, so the count never includes a callback that is not yet in the queue.
    // The mutex orders concurrent calls of add; filter does not take it.
    pending_.store(queue_.size());
}

void ExceptionHandler::setTimeLimit(unsigned seconds) noexcept {
    platform::setCrashTimeLimit(seconds);
}

void ExceptionHandler::filter(const platform::CrashContext& context) {
    ExceptionHandler* handler = current_.load();
    if (handler == nullptr)
        return;
    // Taking the count empties the queue for any crash that follows.
    for (std::size_t left = handler->pending_.exchange(0); left > 0; --left)
        (*handler->queue_[left - 1])(&context);
}

// The buffers are sized here for the whole life of the object. The last one has room for the
// prefix and 32 more characters, against at most 19 digits, ".dmp" and a terminator. It measures
// the member prefix_, as the parameter has been moved from.
CrashDumpCallBack::CrashDumpCallBack(std::string folder, std::string prefix, unsigned keep,
                                     std::string keepLibrariesUnder, Linear retry)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), keep_(keep),
      keepLibrariesUnder_(std::move(keepLibrariesUnder)), retry_(retry),
      names_(new char[maxNames * nameCapacity]), found_(maxNames),
      dumpName_(prefix_.size() + 32, '\0') {
#ifdef _WIN32
    // Either separator; a drive's root keeps its own ("C:\").
    while (folder_.size() > 1 && (folder_.back() == '/' || folder_.back() == '\\') &&
           folder_[folder_.size() - 2] != ':')
        folder_.pop_back();
    // The dump library is loaded now, so that a crash loads nothing.
    platform::crash::loadMinidumpWriter();
#else
    // "/var/dumps//" becomes "/var/dumps", while the root "/" stays as it is.
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
#endif
}

bool CrashDumpCallBack::isDumpName(const char* name) const noexcept {
    const std::size_t length = std::strlen(name);
    // 14 is ten digits plus the four characters of the ending: with a prefix of 4 characters only
    // names of 18 pass. The length test also keeps the reads below inside the name.
    if (length != prefix_.size() + 14 || std::strncmp(name, prefix_.c_str(), prefix_.size()) != 0)
        return false;
    const char* digits = name + prefix_.size();
    for (int i = 0; i < 10; ++i)
        if (digits[i] < '0' || digits[i] > '9')
            return false;
    return std::strcmp(digits + 11, "dmp") == 0;
}

void CrashDumpCallBack::collect(const char* name, void* self) {
    auto& callback = *static_cast<CrashDumpCallBack*>(self);
    const std::size_t length = std::strlen(name);
    // Names beyond the fixed table, or too long for a slot, are left out; such files are neither
    // counted nor deleted.
    if (callback.foundCount_ == maxNames || length >= nameCapacity)
        return;
    char* slot = callback.names_.get() + callback.foundCount_ * nameCapacity;
    std::memcpy(slot, name, length + 1);
    callback.found_[callback.foundCount_++] = slot;
}

bool CrashDumpCallBack::removeWithRetry(platform::crash::FileHandle folder,
                                        const char* name) const noexcept {
    return retry_.run([&] { return platform::crash::removeFile(folder, name); },
                      [](unsigned pause) { platform::crash::pauseMilliseconds(pause); });
}

// Makes room for one more dump. False means only that an old dump could not be removed; a folder
// that cannot be listed gives true, so the new dump is still attempted.
bool CrashDumpCallBack::removeOldDumps(platform::crash::FileHandle folder) noexcept {
    foundCount_ = 0;
    if (!platform::crash::forEachRegularFile(folder, &CrashDumpCallBack::collect, this))
        return true;
    // The dumps first, in name order (the seconds make it the order of their making).
    const auto begin = found_.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(foundCount_);
    // Neither partition nor sort allocates (a stable partition would), so both may run here.
    const auto dumpsEnd = std::partition(
        begin, end, [this](const char* name) { return isDumpName(name); });
    std::sort(begin, dumpsEnd, [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    const std::size_t dumps = static_cast<std::size_t>(dumpsEnd - begin);
    if (dumps < keep_)
        return true;
    // One more than the surplus goes, to leave a place for the new dump: with 5 found and 3 to
    // keep, 5 - 3 + 1 = 3 are deleted and 2 stay. When keep_ is 0 the sum would exceed the dumps
    // there are, and the minimum limits it to all of them.
    const std::size_t removed = std::min(dumps, dumps - keep_ + 1);
    for (std::size_t i = 0; i < removed; ++i) {
        const char* dump = found_[i];
        if (!removeWithRetry(folder, dump))
            return false;
        // The libraries kept for it: "<dump>.<n>.<file name>".
        const std::size_t length = std::strlen(dump);
        // Only the names behind dumpsEnd are searched. The dot after the dump's name is required
        // so that a longer name with the same start is not taken, and a library that cannot be
        // removed does not stop the work.
        for (auto other = dumpsEnd; other != end; ++other)
            if (std::strncmp(*other, dump, length) == 0 && (*other)[length] == '.')
                removeWithRetry(folder, *other);
    }
    return true;
}

void CrashDumpCallBack::operator()(const platform::CrashContext* context) noexcept {
    namespace crash = platform::crash;
    // error_ is set ahead of each step to what its failure would mean, so an early return leaves
    // the right text; it becomes null only once the dump is written.
    error_ = "No dump folder";
    const crash::FileHandle folder = crash::openPrivateFolder(folder_.c_str());
    if (folder < 0)
        return;
    if (!removeOldDumps(folder)) {
        error_ = "Retry timeout";
        crash::writeMessage(error_);
        crash::closeFile(folder);
        return;
    }

    // "<prefix><seconds>.dmp"
    char digits[24];
    std::size_t count = 0;
    // The digits come out lowest first and are put in reverse below. The count test makes a time
    // of 0 give one "0"; 24 places are ample for a 64-bit number.
    for (std::int64_t seconds = std::max<std::int64_t>(crash::secondsSinceEpoch(), 0);
         count == 0 || seconds > 0; seconds /= 10)
        digits[count++] = static_cast<char>('0' + seconds % 10);
    std::size_t at = 0;
    std::memcpy(dumpName_.data(), prefix_.data(), prefix_.size());
    at = prefix_.size();
    while (count > 0)
        dumpName_[at++] = digits[--count];
    // Five bytes, so that the terminator is copied too; the buffer may still hold the end of an
    // earlier name.
    std::memcpy(dumpName_.data() + at, ".dmp", 5);

    error_ = "Dump file not created";
    const crash::FileHandle file = crash::createFile(folder, dumpName_.data());
    if (file >= 0) {
#ifdef _WIN32
        const platform::CrashContext none;
        error_ = crash::writeMinidump(file, context != nullptr ? *context : none)
                     ? nullptr
                     : "Dump not written";
#else
        crash::CoreOptions options;
        options.keepLibrariesUnder =
            keepLibrariesUnder_.empty() ? nullptr : keepLibrariesUnder_.c_str();
        options.folder = folder;
        options.folderPath = folder_.c_str();
        options.dumpName = dumpName_.data();
        const platform::CrashContext none;
        error_ = crash::writeCoreFile(file, context != nullptr ? *context : none, options)
                     ? nullptr
                     : "Dump not written";
#endif
        crash::closeFile(file);
    }
    crash::closeFile(folder);
}

// The names are UTF-8, also where the library's narrow paths are in another code page.
std::string newestDump(const std::string& folder, const std::string& prefix) {
    // Built only for its name test. The keep count of 0 has no effect, since no dump is written or
    // removed through it.
    const CrashDumpCallBack names(folder, prefix, 0);
    const std::filesystem::path path = platform::pathFromUtf8(folder);
    std::string newest;
    std::error_code error;
    // If the folder cannot be opened, the error form gives an end iterator, the loop does not run
    // and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        const std::string name = platform::utf8FromPath(entry.path().filename());
        // Matching names share the prefix and have ten digits each, so the greater text is also
        // the later time.
        if (entry.is_regular_file(error) && names.isDumpName(name.c_str()) && name > newest)
            newest = name;
    }
    return newest.empty() ? newest
                          : platform::utf8FromPath(path / platform::pathFromUtf8(newest));
}

} // namespace quillar::forensic
