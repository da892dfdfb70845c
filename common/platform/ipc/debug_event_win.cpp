// The debug-mode event as two kernel objects of the session's own namespace ("Local\"), named
// after the user's security identifier and made with an access list that lets the user alone
// in: a section that holds the count of pulses so far, and a manual-reset event that wakes the
// waiters. Every waiter keeps the count it has seen, so pulses sent while it was busy are
// neither lost nor merged; the event only makes a wait end early. A waiter that finds no new
// pulse resets the event before it waits again, which can swallow the wake-up of another waiter
// that was about to wait: each wait therefore looks at the count again at least every
// recheckMs.
#include "platform/ipc/debug_event.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

constexpr DWORD recheckMs = 50;

// "Local\<user SID>_event_<name>", with "\" and "%" escaped as in the names of named mutexes.
std::optional<std::wstring> kernelName(const std::string& name, const wchar_t* part) {
    const auto wide = win::widePath(name);
    const std::wstring& sid = win::userSidText();
    if (!wide || sid.empty())
        return std::nullopt;
    std::wstring kernel = L"Local\\" + sid + L"_event" + part + L"_";
    for (const wchar_t c : *wide)
        if (c == L'\\')
            kernel += L"%5C";
        else if (c == L'%')
            kernel += L"%25";
        else
            kernel += c;
    if (kernel.size() >= MAX_PATH)
        return std::nullopt;
    return kernel;
}

class KernelEvent final : public DebugEvent {
  public:
    KernelEvent(win::UniqueHandle event, win::UniqueHandle section, volatile LONG64* count)
        : event_(std::move(event)), section_(std::move(section)), count_(count), seen_(current()) {}
    ~KernelEvent() override { ::UnmapViewOfFile(const_cast<LONG64*>(count_)); }

    bool pulse() override {
        ::InterlockedIncrement64(count_);
        return ::SetEvent(event_.get()) != 0;
    }

    bool wait(int timeoutMs) override {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            if (takeOne())
                return true;
            ::ResetEvent(event_.get());
            if (takeOne()) // a pulse between the look and the reset
                return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            const auto step = static_cast<DWORD>(std::min<long long>(left.count(), recheckMs));
            if (::WaitForSingleObject(event_.get(), step) == WAIT_FAILED)
                return false;
        }
    }

  private:
    LONG64 current() const { return ::InterlockedCompareExchange64(count_, 0, 0); }

    bool takeOne() {
        if (current() == seen_)
            return false;
        ++seen_;
        return true;
    }

    win::UniqueHandle event_;
    win::UniqueHandle section_;
    volatile LONG64* count_;
    LONG64 seen_;
};

} // namespace

std::unique_ptr<DebugEvent> openNamedEvent(const std::string& name, bool create, int& errorNumber) {
    errorNumber = 0;
    const auto eventName = kernelName(name, L"");
    const auto sectionName = kernelName(name, L"count");
    if (!eventName || !sectionName) {
        errorNumber = ERROR_INVALID_NAME;
        return nullptr;
    }
    const auto failed = [&errorNumber] {
        errorNumber = static_cast<int>(::GetLastError());
        if (errorNumber == 0)
            errorNumber = ERROR_ACCESS_DENIED;
        return nullptr;
    };
    win::UniqueHandle event;
    win::UniqueHandle section;
    if (create) {
        win::PrivateSecurity security(win::PrivateSecurity::Kind::kernelObject);
        if (security.attributes() == nullptr)
            return failed();
        // The count first: whoever finds the event finds the count too.
        section.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, security.attributes(),
                                           PAGE_READWRITE, 0, sizeof(LONG64),
                                           sectionName->c_str()));
        if (!section)
            return failed();
        event.reset(::CreateEventW(security.attributes(), TRUE, FALSE, eventName->c_str()));
        if (!event)
            return failed();
    } else {
        event.reset(::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL, FALSE,
                                 eventName->c_str()));
        if (!event)
            return failed();
        section.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE,
                                         sectionName->c_str()));
        if (!section)
            return failed();
    }
    // Objects under our name that somebody else made first are not ours to trust (the opens
    // ask for READ_CONTROL so that the owner can be read).
    if (!win::kernelObjectOwnedByUser(event.get()) ||
        !win::kernelObjectOwnedByUser(section.get())) {
        errorNumber = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    void* view =
        ::MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONG64));
    if (view == nullptr)
        return failed();
    return std::make_unique<KernelEvent>(std::move(event), std::move(section),
                                         static_cast<volatile LONG64*>(view));
}

} // namespace quillar::platform
