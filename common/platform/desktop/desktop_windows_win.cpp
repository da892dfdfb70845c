// The desktop's windows on Windows: the visible top-level windows in the system's order
// (EnumWindows), the process of each (GetWindowThreadProcessId), their titles, and "topmost"
// (SetWindowPos with HWND_TOPMOST, neither moved, sized nor activated).
//
// A window handle is kept as its low 32 bits: the system keeps window handles within them, so
// that 32-bit and 64-bit programs can pass them to each other, and sign-extends them back.
#include "platform/desktop/desktop_windows.h"

#include <windows.h>

#include <cstdint>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {

namespace {

// How long reading the title of one of this process's own windows may wait for the thread that
// owns it (another process's title is read without asking its thread).
constexpr UINT ownTitleTimeoutMs = 1000;

HWND handleOf(WindowId window) {
    return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(window)));
}

WindowId idOf(HWND window) {
    return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(window));
}

BOOL CALLBACK addWindow(HWND window, LPARAM list) {
    if (!::IsWindowVisible(window))
        return TRUE;
    TopLevelWindow listed{idOf(window), std::nullopt};
    DWORD process = 0;
    if (::GetWindowThreadProcessId(window, &process) != 0 && process != 0)
        listed.processId = process;
    reinterpret_cast<std::vector<TopLevelWindow>*>(list)->push_back(listed);
    return TRUE;
}

// The first maxCharacters characters of UTF-16 text (a surrogate pair is one).
std::wstring firstCharacters(std::wstring text, std::size_t maxCharacters) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0xDC00 && text[i] <= 0xDFFF && i > 0 && text[i - 1] >= 0xD800 &&
            text[i - 1] <= 0xDBFF)
            continue;
        if (characters == maxCharacters) {
            text.resize(i);
            break;
        }
        ++characters;
    }
    return text;
}

} // namespace

struct DesktopWindows::Connection {};

DesktopWindows::DesktopWindows(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

DesktopWindows::~DesktopWindows() = default;

std::unique_ptr<DesktopWindows> DesktopWindows::open() {
    // A service's window station has no display: none of its windows is ever seen.
    if (!win::interactiveWindowStation())
        return nullptr;
    return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::make_unique<Connection>()));
}

std::vector<TopLevelWindow> DesktopWindows::topLevelWindows() {
    std::vector<TopLevelWindow> windows;
    // The windows of this thread's desktop, topmost first; an error leaves the list as it got.
    ::EnumWindows(addWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::optional<std::string> DesktopWindows::title(WindowId window, std::size_t maxCharacters) {
    const HWND handle = handleOf(window);
    DWORD process = 0;
    if (!::IsWindow(handle) || ::GetWindowThreadProcessId(handle, &process) == 0)
        return std::nullopt;
    // Two units for each character hold any of them; one more for the end.
    const std::size_t units = std::min<std::size_t>(maxCharacters, 1u << 20) * 2 + 1;
    std::wstring text(units, L'\0');
    std::size_t length = 0;
    if (process == ::GetCurrentProcessId()) {
        // Asked of the window's own thread, which may be busy: waited for a moment only.
        DWORD_PTR copied = 0;
        if (!::SendMessageTimeoutW(handle, WM_GETTEXT, units, reinterpret_cast<LPARAM>(text.data()),
                                   SMTO_ABORTIFHUNG | SMTO_BLOCK, ownTitleTimeoutMs, &copied))
            return std::nullopt;
        length = copied;
    } else {
        const int copied = ::GetWindowTextW(handle, text.data(), static_cast<int>(units));
        if (copied == 0 && !::IsWindow(handle))
            return std::nullopt;
        length = static_cast<std::size_t>(copied);
    }
    text.resize(std::min(length, units - 1));
    return win::toUtf8(firstCharacters(std::move(text), maxCharacters));
}

bool DesktopWindows::keepAbove(WindowId window) {
    // Posted to the window's thread when that is another one, so a busy owner never holds up
    // the caller.
    return ::SetWindowPos(handleOf(window), HWND_TOPMOST, 0, 0, 0, 0,
                          SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS) != FALSE;
}

} // namespace quillar::platform
