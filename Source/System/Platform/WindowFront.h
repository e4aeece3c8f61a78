#pragma once
// Bringing a program's window to the front through the X server named by DISPLAY.
#include <cstdint>

namespace Vantrell::Platform {

// Finds a top-level window whose _NET_WM_PID is the process, asks the window manager to
// activate it (_NET_ACTIVE_WINDOW) and raises it. False without a display or without such a
// window.
bool RaiseWindowOfProcess(int32_t pid);

} // namespace Vantrell::Platform
