// The desktop's top-level windows and the key state, seen through windows of the test's own:
// a shown window is listed with this process, its title read and cut by characters, and kept
// above the others without moving; a hidden or closed one is not listed.
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/desktop_windows.h"
#include "platform/desktop/key_state.h"
#include "windows_fixture.h"

namespace {

using quillar::platform::DesktopWindows;
using quillar::platform::TopLevelWindow;
using quillar::platform::WindowId;

// A top-level window of this thread, closed with the object.
class TestWindow {
  public:
    TestWindow(const wchar_t* title, bool shown) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ::DefWindowProcW;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QuillarDesktopTest";
        ::RegisterClassW(&windowClass); // fails harmlessly once registered
        window_ = ::CreateWindowExW(0, L"QuillarDesktopTest", title, WS_OVERLAPPEDWINDOW, 40, 50,
                                    300, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
        if (window_ != nullptr && shown)
            ::ShowWindow(window_, SW_SHOWNOACTIVATE);
    }
    ~TestWindow() { close(); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND handle() const { return window_; }
    WindowId id() const { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(window_)); }
    void close() {
        if (window_ != nullptr)
            ::DestroyWindow(window_);
        window_ = nullptr;
    }

  private:
    HWND window_ = nullptr;
};

std::optional<TopLevelWindow> listed(DesktopWindows& desktop, WindowId id) {
    for (const TopLevelWindow& window : desktop.topLevelWindows())
        if (window.id == id)
            return window;
    return std::nullopt;
}

bool noDisplayUnderWine() {
    const char* display = std::getenv("DISPLAY");
    return quillar::testing::underWine() && (display == nullptr || *display == '\0');
}

TEST(platformWindowsDesktop, AShownWindowIsListedWithItsProcessAndKeptAboveWhereItIs) {
    if (noDisplayUnderWine())
        GTEST_SKIP() << "wine shows windows only on an X display, and DISPLAY is not set";
    const std::unique_ptr<DesktopWindows> desktop = DesktopWindows::open();
    ASSERT_NE(desktop, nullptr);
    // Beyond the Basic Multilingual Plane too: a surrogate pair is one character.
    TestWindow shown(L"Fenster \u00e4\u20ac\U0001D11E!", true);
    const TestWindow hidden(L"hidden", false);
    ASSERT_NE(shown.handle(), nullptr);
    ASSERT_NE(hidden.handle(), nullptr);

    const std::optional<TopLevelWindow> window = listed(*desktop, shown.id());
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->processId, ::GetCurrentProcessId());
    EXPECT_FALSE(listed(*desktop, hidden.id()).has_value());

    EXPECT_EQ(desktop->title(shown.id(), 100), "Fenster \xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E!");
    EXPECT_EQ(desktop->title(shown.id(), 11), "Fenster \xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E");
    EXPECT_EQ(desktop->title(shown.id(), 10), "Fenster \xC3\xA4\xE2\x82\xAC");

    RECT before{};
    ::GetWindowRect(shown.handle(), &before);
    ASSERT_EQ(::GetWindowLongW(shown.handle(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_TRUE(desktop->keepAbove(shown.id()));
    EXPECT_NE(::GetWindowLongW(shown.handle(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    RECT after{};
    ::GetWindowRect(shown.handle(), &after);
    EXPECT_TRUE(::EqualRect(&before, &after));

    const WindowId closed = shown.id();
    shown.close();
    EXPECT_FALSE(desktop->title(closed, 100).has_value());
    EXPECT_FALSE(listed(*desktop, closed).has_value());
}

// Presses (down) or lets go of a key as the keyboard would; false when the system took none.
bool sendKey(WORD key, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    return ::SendInput(1, &input, sizeof input) == 1;
}

TEST(platformWindowsDesktop, OnlyThePrintKeysAreWatchedAndReadAsDownWhileHeld) {
    using quillar::platform::isKeyDown;
    EXPECT_EQ(quillar::platform::keyStateSource(), quillar::platform::KeyStateSource::available);
    // Nobody presses keys during the tests.
    EXPECT_FALSE(isKeyDown(VK_SNAPSHOT));
    EXPECT_FALSE(isKeyDown(VK_PRINT));
    if (noDisplayUnderWine())
        GTEST_SKIP() << "wine takes key presses only with an X display, and DISPLAY is not set";
    // The old print key (print screen itself would make the system take a picture), and a key
    // that is not watched.
    ASSERT_TRUE(sendKey(VK_PRINT, true));
    ASSERT_TRUE(sendKey(VK_SHIFT, true));
    EXPECT_TRUE(isKeyDown(VK_PRINT));
    EXPECT_FALSE(isKeyDown(VK_SHIFT));
    ASSERT_TRUE(sendKey(VK_SHIFT, false));
    ASSERT_TRUE(sendKey(VK_PRINT, false));
    EXPECT_FALSE(isKeyDown(VK_PRINT));
}

} // namespace
