/*
 * Brings a window of another process to the front over an X connection opened just for this call.
 * It searches the window tree for a window whose _NET_WM_PID property equals the process id, asks
 * the window manager to activate it and raises it directly as well. The result tells whether a
 * window was found, not whether it really came to the front.
 */
#include "System/Platform/WindowFront.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <mutex>

namespace Vantrell::Platform {

namespace {

// A window may vanish while it is looked at: its errors are ignored, not fatal.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

bool HasPid(Display* display, Window window, Atom pidAtom, int32_t pid)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                         &after, &data) == Success;
    // Xlib delivers format 32 items as unsigned long, even where that type has 64 bits, hence the
    // cast before narrowing.
    const bool match = read && data && type == XA_CARDINAL && format == 32 && count == 1 &&
                       int32_t(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data)
        XFree(data);
    return match;
}

// The first window with the pid among the root's children and, for window managers that
// frame their clients, the children of those.
Window FindWindow(Display* display, Window parent, Atom pidAtom, int32_t pid, int depth)
{
    Window rootReturn = 0;
    Window parentReturn = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &rootReturn, &parentReturn, &children, &count))
        return 0;
    Window found = 0;
    // Every child of this level is tested before the search goes deeper, so an outer window wins
    // over one nested in a sibling.
    for (unsigned int i = 0; i < count && !found; ++i) {
        if (HasPid(display, children[i], pidAtom, pid))
            found = children[i];
    }
    for (unsigned int i = 0; i < count && !found && depth > 0; ++i)
        found = FindWindow(display, children[i], pidAtom, pid, depth - 1);
    if (children)
        XFree(children);
    return found;
}

} // namespace

bool RaiseWindowOfProcess(int32_t pid)
{
    if (pid < 1)
        return false;
    // The X error handler belongs to the whole process, so calls take turns at replacing and
    // restoring it.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XErrorHandler previous = XSetErrorHandler(IgnoreError);
    const Window root = DefaultRootWindow(display);
    // True means the atom is not created: if it does not exist yet, no window can carry the
    // property and the search is left out.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    const Window window = pidAtom != None ? FindWindow(display, root, pidAtom, pid, 2) : 0;
    if (window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // from a pager or tool: the request is the user's
        event.xclient.data.l[1] = CurrentTime;
        // Activation requests go to the root window with these two masks, which is where a window
        // manager listens for them.
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XRaiseWindow(display, window);
        // Waits until the server has handled the requests, so that errors from a window that has
        // just vanished still reach IgnoreError.
        XSync(display, False);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return window != 0;
}

} // namespace Vantrell::Platform
