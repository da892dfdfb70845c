// Message windows as Win32 message-only windows (HWND_MESSAGE) registered under the class name
// itself. Message-only windows are seen only from the desktop of the session that made them;
// within it, a window counts as this user's only when its process runs as this user, and one
// window per user and class is kept by a kernel object "<user SID>_window_<class>" that exists
// while its window lives (made with an access list that lets the user alone in, it dies with the
// process, so a dead process leaves nothing stale behind).
//
// A copy-data message names its sender by its wParam (the sender's window): the receiver reads
// that window's process and compares the user of its token with ours, and drops the block of a
// sender it cannot name or of another user. The sender chooses its wParam, so this keeps out a
// sender that names itself truthfully; a program of another user that shares this desktop can
// still name a window of ours, and the signed record inside the block is what it cannot make.
#include "platform/ipc/message_window.h"

#include <windows.h>

#include <wtsapi32.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Finding a window asks it for an empty message; posts of copy-data blocks (which the system
// copies only for a sent message) are sent with this limit.
constexpr UINT probeLimitMs = 2000;
// "No limit" for a sent message: about 24 days.
constexpr UINT unlimitedMs = 0x7FFFFFFF;
// Window classes take at most 256 characters.
constexpr std::size_t maxClassName = 256;

const wchar_t* const senderClass = L"KORVENTAQuillarSender";

std::optional<std::wstring> windowClassName(const std::string& className) {
    const auto wide = win::widePath(className);
    if (!wide || wide->size() > maxClassName)
        return std::nullopt;
    return wide;
}

// The kernel name of the lock of this user's window of that class: "\" would name another
// namespace and "%" is escaped too, so that two class names never meet.
std::optional<std::wstring> lockName(const std::wstring& className) {
    const std::wstring& sid = win::userSidText();
    if (sid.empty())
        return std::nullopt;
    std::wstring name = sid + L"_window_";
    for (const wchar_t c : className)
        if (c == L'\\')
            name += L"%5C";
        else if (c == L'%')
            name += L"%25";
        else
            name += c;
    if (name.size() >= MAX_PATH)
        return std::nullopt;
    return name;
}

// The user of the process that owns the window; empty when it cannot be named.
std::vector<unsigned char> windowUser(HWND window) {
    DWORD processId = 0;
    if (window == nullptr || ::GetWindowThreadProcessId(window, &processId) == 0)
        return {};
    return win::processUserSid(processId);
}

bool ofThisUser(const std::vector<unsigned char>& sid) {
    const PSID user = win::userSid();
    return !sid.empty() && user != nullptr &&
           ::EqualSid(const_cast<unsigned char*>(sid.data()), user);
}

// The live window of this user with that class name: every message-only window of the class
// on this desktop is looked at, and the first of this user that answers an empty message is it.
HWND findWindow(const std::string& className) {
    const auto wide = windowClassName(className);
    if (!wide)
        return nullptr;
    for (HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, wide->c_str(), nullptr);
         window != nullptr;
         window = ::FindWindowExW(HWND_MESSAGE, window, wide->c_str(), nullptr)) {
        if (!ofThisUser(windowUser(window)))
            continue;
        DWORD_PTR ignored = 0;
        if (::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, probeLimitMs,
                                  &ignored) != 0)
            return window;
    }
    return nullptr;
}

// A message-only window that names the sending thread in the wParam of its copy-data
// messages, destroyed when the send is done.
class SenderWindow {
  public:
    SenderWindow() {
        static std::once_flag registered;
        std::call_once(registered, [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = ::DefWindowProcW;
            windowClass.hInstance = ::GetModuleHandleW(nullptr);
            windowClass.lpszClassName = senderClass;
            ::RegisterClassExW(&windowClass);
        });
        window_ = ::CreateWindowExW(0, senderClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    }
    ~SenderWindow() {
        if (window_ != nullptr)
            ::DestroyWindow(window_);
    }
    SenderWindow(const SenderWindow&) = delete;
    SenderWindow& operator=(const SenderWindow&) = delete;

    HWND get() const { return window_; }

  private:
    HWND window_ = nullptr;
};

// Sends and waits for the receiver's procedure. A copy-data message carries the block with
// its wParam as the block's dwData and the sender's window as the message's wParam; other
// messages carry wParam and lParam as they are.
bool sendOnce(HWND target, const WindowMessage& message, UINT limitMs) {
    DWORD_PTR result = 0;
    if (message.message != wmCopyData)
        return ::SendMessageTimeoutW(target, message.message, message.wParam, message.lParam,
                                     SMTO_NORMAL, limitMs, &result) != 0;
    const SenderWindow sender;
    if (sender.get() == nullptr)
        return false;
    COPYDATASTRUCT block{};
    block.dwData = message.wParam;
    block.cbData = static_cast<DWORD>(message.data.size());
    block.lpData = message.data.empty() ? nullptr : const_cast<char*>(message.data.data());
    return ::SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(sender.get()),
                                 reinterpret_cast<LPARAM>(&block), SMTO_NORMAL, limitMs,
                                 &result) != 0;
}

// A send also counts as done when the receiver ended while it handled the message (a
// procedure may end its program), but not when the time ran out.
bool sendTo(HWND target, const WindowMessage& message, UINT limitMs) {
    if (sendOnce(target, message, limitMs))
        return true;
    return ::GetLastError() != ERROR_TIMEOUT && !::IsWindow(target);
}

class Win32Window final : public MessageWindow {
  public:
    Win32Window(WindowProcedure procedure, RefusedPeer refused, std::wstring className,
                win::UniqueHandle lock)
        : procedure_(std::move(procedure)), refused_(std::move(refused)),
          className_(std::move(className)), lock_(std::move(lock)) {}

    ~Win32Window() override {
        if (window_ != nullptr) {
            if (watchingSession_)
                ::WTSUnRegisterSessionNotification(window_);
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            ::DestroyWindow(window_);
        }
        ::UnregisterClassW(className_.c_str(), ::GetModuleHandleW(nullptr));
        // The lock goes last: a new window of the class may be made only once this one is gone.
    }

    // Registers the class and makes the window on the calling thread, which pumps it.
    bool create() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Win32Window::windowProcedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = className_.c_str();
        // A class left registered in this process by an earlier window is used again.
        if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return false;
        window_ = ::CreateWindowExW(0, className_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, ::GetModuleHandleW(nullptr), this);
        return window_ != nullptr;
    }

    bool pump(int timeoutMs) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            const std::uint64_t before = handled_;
            MSG message{};
            // Sent messages reach the window procedure inside PeekMessageW; posted ones are
            // dispatched here.
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) {
                    ::PostQuitMessage(static_cast<int>(message.wParam)); // for an outer loop
                    return false;
                }
                ::DispatchMessageW(&message);
            }
            if (!::IsWindow(window_))
                return false;
            if (handled_ != before)
                return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return true;
            const DWORD waited = ::MsgWaitForMultipleObjectsEx(
                0, nullptr, static_cast<DWORD>(std::min<long long>(left.count(), INT_MAX)),
                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            if (waited == WAIT_FAILED)
                return false;
        }
    }

    bool watchSessionEvents() override {
        if (!watchingSession_)
            watchingSession_ = ::WTSRegisterSessionNotification(window_, NOTIFY_FOR_THIS_SESSION);
        return watchingSession_;
    }

  private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr) {
            if (const auto handled = self->handle(message, wParam, lParam))
                return *handled;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // The answer to a message the window handles; nothing for the default procedure's.
    std::optional<LRESULT> handle(UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_COPYDATA)
            return copyData(reinterpret_cast<HWND>(wParam),
                            reinterpret_cast<const COPYDATASTRUCT*>(lParam));
        if (message == WM_WTSSESSION_CHANGE) {
            deliver({wmSessionChange, wParam, 0, {}});
            return 0;
        }
        if (message == WM_COMMAND || message >= WM_USER) {
            deliver({message, wParam, lParam, {}});
            return 0;
        }
        return std::nullopt;
    }

    LRESULT copyData(HWND sender, const COPYDATASTRUCT* block) {
        const std::vector<unsigned char> user = windowUser(sender);
        if (!ofThisUser(user)) {
            ++handled_;
            if (refused_)
                refused_(user.empty()
                             ? std::nullopt
                             : win::lastSubAuthority(const_cast<unsigned char*>(user.data())));
            return FALSE;
        }
        if (block == nullptr || block->cbData > maxMessageData ||
            (block->cbData > 0 && block->lpData == nullptr))
            return FALSE;
        WindowMessage message{wmCopyData, block->dwData, 0, {}};
        if (block->cbData > 0)
            message.data.assign(static_cast<const char*>(block->lpData), block->cbData);
        deliver(message);
        return TRUE;
    }

    void deliver(const WindowMessage& message) {
        ++handled_;
        if (procedure_)
            procedure_(message);
    }

    WindowProcedure procedure_;
    RefusedPeer refused_;
    std::wstring className_;
    win::UniqueHandle lock_;
    HWND window_ = nullptr;
    bool watchingSession_ = false;
    std::uint64_t handled_ = 0;
};

} // namespace

std::unique_ptr<MessageWindow> createMessageWindow(const std::string& className,
                                                   WindowProcedure procedure, RefusedPeer refused) {
    const auto wide = windowClassName(className);
    if (!wide)
        return nullptr;
    const auto name = lockName(*wide);
    if (!name)
        return nullptr;
    win::PrivateSecurity security(win::PrivateSecurity::Kind::kernelObject);
    if (security.attributes() == nullptr)
        return nullptr;
    // The lock exists exactly while a window of the class lives: one that is there already
    // (or that somebody else made under our name) means another window has it.
    win::UniqueHandle lock(::CreateMutexW(security.attributes(), FALSE, name->c_str()));
    if (!lock || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return nullptr;
    auto window = std::make_unique<Win32Window>(std::move(procedure), std::move(refused), *wide,
                                                std::move(lock));
    if (!window->create())
        return nullptr;
    return window;
}

bool findMessageWindow(const std::string& className) {
    return findWindow(className) != nullptr;
}

bool sendWindowMessage(const std::string& className, const WindowMessage& message, int timeoutMs) {
    if (message.data.size() > maxMessageData)
        return false;
    const HWND target = findWindow(className);
    if (target == nullptr)
        return false;
    return sendTo(target, message,
                  timeoutMs < 0 ? unlimitedMs : static_cast<UINT>(std::max(timeoutMs, 1)));
}

bool postWindowMessage(const std::string& className, const WindowMessage& message) {
    if (message.data.size() > maxMessageData)
        return false;
    const HWND target = findWindow(className);
    if (target == nullptr)
        return false;
    // The system copies a block only for a sent message: a copy-data post is sent with a limit.
    if (message.message == wmCopyData)
        return sendTo(target, message, probeLimitMs);
    return ::PostMessageW(target, message.message, message.wParam, message.lParam) != 0;
}

} // namespace quillar::platform
