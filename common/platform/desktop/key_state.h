// Whether a key is held down right now, for the keys the monitor watches (the print-screen keys).
#pragma once

namespace quillar::platform {

enum class KeyStateSource {
    available, // the display answers
    noDisplay, // no X display to ask (no DISPLAY, or it cannot be opened)
};

// Whether the key with the Windows virtual-key code is down. Only the print keys are known
// (0x2A print, 0x2C print screen); any other code reads as up.
bool isKeyDown(int virtualKey);

// Whether isKeyDown can see the keyboard at all (asked once; the display is opened once).
KeyStateSource keyStateSource();

} // namespace quillar::platform
