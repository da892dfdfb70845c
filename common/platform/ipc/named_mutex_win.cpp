// Named mutexes as Windows mutex objects "<user>_<name>" in the session's own namespace, made
// with an access list that lets the user alone in.
#include "platform/ipc/named_mutex.h"

#include <windows.h>

#include <mutex>
#include <set>
#include <utility>

#include "platform/files/folders.h"
#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

// The mutexes this process holds, by holding thread and kernel name. Windows lets a thread take
// a mutex it holds once more (and counts); here, as on the other systems, a held mutex is
// refused to every other taker, the holder included.
std::mutex heldGuard;
std::set<std::pair<DWORD, std::wstring>>& heldHere() {
    static auto* held = new std::set<std::pair<DWORD, std::wstring>>; // locks may outlive exit
    return *held;
}

class KernelMutex final : public NamedMutex {
  public:
    KernelMutex(HANDLE mutex, std::wstring name)
        : mutex_(mutex), holder_(::GetCurrentThreadId(), std::move(name)) {
        std::lock_guard lock(heldGuard);
        heldHere().insert(holder_);
    }
    // Released on the thread that took it, which is the thread that drops it.
    ~KernelMutex() override {
        {
            std::lock_guard lock(heldGuard);
            heldHere().erase(holder_);
        }
        ::ReleaseMutex(mutex_.get());
    }

  private:
    win::UniqueHandle mutex_;
    std::pair<DWORD, std::wstring> holder_;
};

bool heldByThisThread(const std::wstring& name) {
    std::lock_guard lock(heldGuard);
    return heldHere().count({::GetCurrentThreadId(), name}) != 0;
}

// "\" would name another namespace and is not allowed in the name itself; "%" is escaped too,
// so that two names never meet.
std::string kernelName(const std::string& name) {
    std::string encoded;
    for (const char c : name)
        if (c == '\\')
            encoded += "%5C";
        else if (c == '%')
            encoded += "%25";
        else
            encoded += c;
    return encoded;
}

} // namespace

std::unique_ptr<NamedMutex> takeNamedMutex(const std::string& name, int timeoutMs,
                                           MutexRefusal* why) {
    MutexRefusal ignored;
    MutexRefusal& refusal = why ? *why : ignored;
    refusal = MutexRefusal::failed;
    const std::string user = userName();
    if (user.empty())
        return nullptr;
    const std::optional<std::wstring> wide = win::widePath(kernelName(user + "_" + name));
    if (!wide)
        return nullptr;
    win::PrivateSecurity security(win::PrivateSecurity::Kind::kernelObject);
    if (security.attributes() == nullptr)
        return nullptr;
    // Made if missing, else opened; one made by someone else that we may not open fails.
    win::UniqueHandle mutex(::CreateMutexW(security.attributes(), FALSE, wide->c_str()));
    if (!mutex)
        return nullptr;
    const DWORD waited = ::WaitForSingleObject(
        mutex.get(), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (waited == WAIT_OBJECT_0 && heldByThisThread(*wide)) {
        // Taken again by its own holder: given back, and refused as held once the time is up
        // (no wait could end otherwise; without a limit it is refused at once).
        ::ReleaseMutex(mutex.get());
        if (timeoutMs > 0)
            ::Sleep(static_cast<DWORD>(timeoutMs));
        refusal = MutexRefusal::held;
        return nullptr;
    }
    if (waited == WAIT_OBJECT_0) {
        refusal = MutexRefusal::none;
        return std::make_unique<KernelMutex>(mutex.release(), *wide);
    }
    if (waited == WAIT_ABANDONED) {
        // Its holder died holding it: this counts as held once (the wait made it ours, so it
        // is given back).
        ::ReleaseMutex(mutex.get());
        refusal = MutexRefusal::held;
        return nullptr;
    }
    if (waited == WAIT_TIMEOUT)
        refusal = MutexRefusal::held;
    return nullptr;
}

} // namespace quillar::platform
