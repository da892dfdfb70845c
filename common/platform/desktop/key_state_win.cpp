// Key state on Windows: GetAsyncKeyState, which sees the keyboard of the desktop the process
// runs on.
#include "platform/desktop/key_state.h"

#include <windows.h>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {

bool isKeyDown(int virtualKey) {
    // The codes the header names are Windows' own: VK_PRINT and VK_SNAPSHOT.
    if (virtualKey != VK_PRINT && virtualKey != VK_SNAPSHOT)
        return false;
    return (static_cast<unsigned short>(::GetAsyncKeyState(virtualKey)) & 0x8000u) != 0;
}

KeyStateSource keyStateSource() {
    static const bool interactive = win::interactiveWindowStation();
    return interactive ? KeyStateSource::available : KeyStateSource::noDisplay;
}

} // namespace quillar::platform
