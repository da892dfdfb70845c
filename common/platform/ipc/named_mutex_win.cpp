// Named mutexes as Windows mutex objects "<user>_<name>" in the session's own namespace, made
// with an access list that lets the user alone in.
#include "platform/ipc/named_mutex.h"

#include <windows.h>

#include "platform/files/folders.h"
#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

class KernelMutex final : public NamedMutex {
  public:
    explicit KernelMutex(HANDLE mutex) : mutex_(mutex) {}
    // Released on the thread that took it, which is the thread that drops it.
    ~KernelMutex() override { ::ReleaseMutex(mutex_.get()); }

  private:
    win::UniqueHandle mutex_;
};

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
    if (waited == WAIT_OBJECT_0) {
        refusal = MutexRefusal::none;
        return std::make_unique<KernelMutex>(mutex.release());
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
